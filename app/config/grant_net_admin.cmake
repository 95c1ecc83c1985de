# Grants the installed program CAP_NET_ADMIN as a file capability, so that a
# normal user can open the tunnel adapter and set its address and routes
# (the engine passes the capability on to those commands alone). Run by
# `cmake --install` with VARNEL_GRANT_PROGRAM naming the installed program;
# without root it only prints the command that does it.
if(NOT VARNEL_GRANT_PROGRAM)
  message(FATAL_ERROR "VARNEL_GRANT_PROGRAM names no program")
endif()
set(grant_command "setcap cap_net_admin+ep ${VARNEL_GRANT_PROGRAM}")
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
execute_process(COMMAND ${setcap_program} cap_net_admin+ep ${VARNEL_GRANT_PROGRAM}
                RESULT_VARIABLE grant_result ERROR_VARIABLE grant_error ERROR_STRIP_TRAILING_WHITESPACE)
if(grant_result EQUAL 0)
  message(STATUS "Granted CAP_NET_ADMIN: ${VARNEL_GRANT_PROGRAM}")
else()
  message(WARNING "Could not grant CAP_NET_ADMIN (${grant_error}); run: ${grant_command}")
endif()
