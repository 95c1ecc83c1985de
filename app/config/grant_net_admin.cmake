# Grants the installed program CAP_NET_ADMIN as a file capability, so that a
# normal user can open the tunnel adapter and set its address and routes
# (the engine passes the capability on to those commands alone). Run by
# `cmake --install` (install_at_prefix.cmake) with
#   VARNEL_GRANT_PROGRAM  the installed program where it is run from
#   VARNEL_GRANT_FILE     the file written, when that is elsewhere: the staged
#                         copy of an install under DESTDIR
# Without root it only prints the command that does it, for the program.
if(NOT VARNEL_GRANT_PROGRAM)
  message(FATAL_ERROR "VARNEL_GRANT_PROGRAM names no program")
endif()
if(NOT VARNEL_GRANT_FILE)
  set(VARNEL_GRANT_FILE "${VARNEL_GRANT_PROGRAM}")
endif()
# The printed command is for a shell: a path of other characters than these
# is quoted.
set(grant_shell_path "${VARNEL_GRANT_PROGRAM}")
if(NOT grant_shell_path MATCHES "^[A-Za-z0-9_./:,+=@%-]+$")
  string(REPLACE "'" "'\\''" grant_shell_path "${grant_shell_path}")
  set(grant_shell_path "'${grant_shell_path}'")
endif()
set(grant_command "setcap cap_net_admin+ep ${grant_shell_path}")
execute_process(COMMAND id -u OUTPUT_VARIABLE user_id OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT user_id STREQUAL "0")
  message(STATUS "To connect as a normal user, grant the program CAP_NET_ADMIN:\n  sudo ${grant_command}")
  return()
endif()
find_program(setcap_program setcap PATHS /usr/sbin /sbin NO_CACHE)
if(NOT setcap_program)
  message(WARNING "setcap not found (package libcap2-bin): the program was not granted CAP_NET_ADMIN;\n"
                  "install it and run: ${grant_command}")
  return()
endif()
execute_process(COMMAND ${setcap_program} cap_net_admin+ep "${VARNEL_GRANT_FILE}"
                RESULT_VARIABLE grant_result ERROR_VARIABLE grant_error ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT grant_result EQUAL 0)
  message(WARNING "Could not grant CAP_NET_ADMIN (${grant_error}); run: ${grant_command}")
  return()
endif()
message(STATUS "Granted CAP_NET_ADMIN: ${VARNEL_GRANT_FILE}")
if(NOT VARNEL_GRANT_FILE STREQUAL VARNEL_GRANT_PROGRAM)
  # A file capability is an extended attribute of the file: an archive of
  # the staged tree keeps it only when made to.
  message(STATUS "The program is staged for ${VARNEL_GRANT_PROGRAM}: a package made from it keeps the "
                 "capability only if it carries file capabilities; otherwise run at its install:\n  ${grant_command}")
endif()
