# cmake --install of the build into prefixes other than the configure's, with
# and without DESTDIR: exactly the expected files appear, all below the
# prefix (or DESTDIR), install_manifest.txt lists them all (by their final
# place, as cmake names them there), nothing appears under the
# configure's prefix or the final prefix of a staged install, the kelvravpn
# link is relative and reaches the program, the desktop entry's Exec names
# the installed program where it runs from and passes desktop-file-validate,
# and the grant of CAP_NET_ADMIN applies to the written file while naming
# the final one.
#   BUILD_DIR         the build to install
#   WORK_DIR          a folder for the installs (emptied first)
#   CONFIGURE_PREFIX  the prefix the build was configured with
#   BIN_DIR, LIBEXEC_DIR, DATA_DIR  the install's folders, relative to it
#   GRANT_SCRIPT      config/grant_net_admin.cmake
find_program(validate_program desktop-file-validate NO_CACHE)
if(NOT validate_program)
  message(FATAL_ERROR "desktop-file-validate not found (package desktop-file-utils)")
endif()
find_program(getcap_program getcap PATHS /usr/sbin /sbin NO_CACHE)
find_program(setpriv_program setpriv NO_CACHE)
execute_process(COMMAND id -u OUTPUT_VARIABLE user_id OUTPUT_STRIP_TRAILING_WHITESPACE)
set(as_root FALSE)
if(user_id STREQUAL "0")
  set(as_root TRUE)
endif()

set(expected_files
    "${BIN_DIR}/kelvravpn"
    "${DATA_DIR}/applications/kelvravpn.desktop"
    "${DATA_DIR}/icons/hicolor/256x256/apps/kelvravpn.png"
    "${LIBEXEC_DIR}/kelvravpn/app"
    "${LIBEXEC_DIR}/kelvravpn/app_icon.ico"
    "${LIBEXEC_DIR}/kelvravpn/libvarnel.so")
list(SORT expected_files)

# What exists of the expected files under a prefix.
function(existing_files prefix out)
  set(found)
  foreach(file IN LISTS expected_files)
    if(EXISTS "${prefix}/${file}" OR IS_SYMLINK "${prefix}/${file}")
      list(APPEND found "${file}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(fail case message)
  message(FATAL_ERROR "${case}: ${message}")
endfunction()

# One install. The case's final prefix is where the program runs from; the
# files land below DESTDIR when it is given (none: an empty text).
function(check_install case prefix destdir)
  set(root "${destdir}${prefix}")
  set(program "${prefix}/${LIBEXEC_DIR}/kelvravpn/app")
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  existing_files("${CONFIGURE_PREFIX}" configure_prefix_before)

  if(destdir)
    set(environment "DESTDIR=${destdir}")
  else()
    set(environment --unset=DESTDIR)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                          --prefix "${prefix}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 60)
  message("${output}")
  if(NOT result STREQUAL "0")
    fail("${case}" "the install ended with ${result}")
  endif()

  # Every file in the work folder is one of the expected ones below the root,
  # and so is every file the manifest lists.
  file(GLOB_RECURSE written LIST_DIRECTORIES false RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
  file(RELATIVE_PATH root_in_work "${WORK_DIR}" "${root}")
  set(expected_written)
  foreach(file IN LISTS expected_files)
    list(APPEND expected_written "${root_in_work}/${file}")
  endforeach()
  list(SORT written)
  if(NOT written STREQUAL expected_written)
    fail("${case}" "the install wrote\n  ${written}\nnot\n  ${expected_written}")
  endif()
  file(STRINGS "${BUILD_DIR}/install_manifest.txt" manifest)
  set(expected_manifest)
  foreach(file IN LISTS expected_files)
    list(APPEND expected_manifest "${prefix}/${file}")
  endforeach()
  list(SORT manifest)
  if(NOT manifest STREQUAL expected_manifest)
    fail("${case}" "install_manifest.txt lists\n  ${manifest}\nnot\n  ${expected_manifest}")
  endif()
  existing_files("${CONFIGURE_PREFIX}" configure_prefix_after)
  if(NOT configure_prefix_after STREQUAL configure_prefix_before)
    fail("${case}" "the install wrote under the configure's prefix ${CONFIGURE_PREFIX}: ${configure_prefix_after}")
  endif()
  if(destdir AND EXISTS "${prefix}")
    fail("${case}" "a staged install made its final prefix ${prefix}")
  endif()

  # The link, relative, reaches the program in the staged tree as it will at
  # the final place.
  file(READ_SYMLINK "${root}/${BIN_DIR}/kelvravpn" link_target)
  if(IS_ABSOLUTE "${link_target}")
    fail("${case}" "the kelvravpn link names an absolute path: ${link_target}")
  endif()
  get_filename_component(link_reaches "${root}/${BIN_DIR}/kelvravpn" REALPATH)
  if(NOT link_reaches STREQUAL "${root}/${LIBEXEC_DIR}/kelvravpn/app")
    fail("${case}" "the kelvravpn link (${link_target}) reaches ${link_reaches}")
  endif()

  # The entry's Exec names the program at the final place, and the entry is
  # valid and readable by every user.
  set(entry "${root}/${DATA_DIR}/applications/kelvravpn.desktop")
  file(STRINGS "${entry}" exec REGEX "^Exec=")
  set(expected_exec "Exec=${ARGN} %u")
  if(NOT exec STREQUAL expected_exec)
    fail("${case}" "the desktop entry says '${exec}', not '${expected_exec}'")
  endif()
  execute_process(COMMAND ${validate_program} "${entry}" RESULT_VARIABLE result OUTPUT_VARIABLE validation
                  ERROR_VARIABLE validation)
  if(NOT result STREQUAL "0" OR NOT validation STREQUAL "")
    fail("${case}" "desktop-file-validate (${result}): ${validation}")
  endif()
  execute_process(COMMAND stat -c %a "${entry}" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT mode STREQUAL "644")
    fail("${case}" "the desktop entry's mode is ${mode}")
  endif()

  # The capability goes to the written file; the command a normal user is
  # shown names the program's final place.
  if(as_root)
    string(FIND "${output}" "Granted CAP_NET_ADMIN: ${root}/${LIBEXEC_DIR}/kelvravpn/app\n" granted)
    execute_process(COMMAND ${getcap_program} "${root}/${LIBEXEC_DIR}/kelvravpn/app" OUTPUT_VARIABLE capabilities)
    if(granted EQUAL -1 OR NOT capabilities MATCHES "cap_net_admin=ep")
      fail("${case}" "the install did not grant the written program CAP_NET_ADMIN ('${capabilities}')")
    endif()
    if(destdir)
      string(FIND "${output}" "run at its install:\n  setcap cap_net_admin+ep ${program}\n" named)
      if(named EQUAL -1)
        fail("${case}" "the staged install did not name the final program in its command")
      endif()
    endif()
  else()
    set(shell_program "${program}")
    if(NOT program MATCHES "^[A-Za-z0-9_./:,+=@%-]+$")
      set(shell_program "'${program}'")
    endif()
    string(FIND "${output}" "sudo setcap cap_net_admin+ep ${shell_program}\n" named)
    if(named EQUAL -1)
      fail("${case}" "the install did not print the command for ${program}")
    endif()
  endif()
endfunction()

# The quoting of Exec (the desktop entry format) and of the printed command
# (a shell's) each have their case.
check_install("another prefix" "${WORK_DIR}/prefix" ""
              "${WORK_DIR}/prefix/${LIBEXEC_DIR}/kelvravpn/app")
check_install("staged under DESTDIR" "/opt/kelvravpn-staged-install-test" "${WORK_DIR}/stage"
              "/opt/kelvravpn-staged-install-test/${LIBEXEC_DIR}/kelvravpn/app")
check_install("a prefix with a blank, a dollar and a percent sign" "${WORK_DIR}/my apps $HOME 100%" ""
              "\"${WORK_DIR}/my apps \\\\$HOME 100%%/${LIBEXEC_DIR}/kelvravpn/app\"")

# Run by a normal user, the grant names the final program, quoted for the
# shell, and leaves the staged file alone.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(COPY_FILE "${CMAKE_COMMAND}" "${WORK_DIR}/staged")
set(final "/opt/kelvravpn test/it's/app")
set(grant ${CMAKE_COMMAND} "-DVARNEL_GRANT_FILE=${WORK_DIR}/staged" "-DVARNEL_GRANT_PROGRAM=${final}"
    -P "${GRANT_SCRIPT}")
if(as_root)
  if(NOT setpriv_program)
    message(FATAL_ERROR "setpriv not found")
  endif()
  set(grant ${setpriv_program} --reuid=65534 --regid=65534 --clear-groups -- ${grant})
endif()
execute_process(COMMAND ${grant} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
string(FIND "${output}" "\n  sudo setcap cap_net_admin+ep '/opt/kelvravpn test/it'\\''s/app'\n" named)
if(NOT result STREQUAL "0" OR named EQUAL -1)
  message(FATAL_ERROR "the grant as a normal user did not print the command for the final program (${result})")
endif()
if(getcap_program)
  execute_process(COMMAND ${getcap_program} "${WORK_DIR}/staged" OUTPUT_VARIABLE capabilities)
  if(NOT capabilities STREQUAL "")
    message(FATAL_ERROR "the grant as a normal user changed the staged file: ${capabilities}")
  endif()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
