# cmake --install of the build into a prefix of its own, as root: the
# installed program holds CAP_NET_ADMIN as a file capability and starts
# headless as a normal user (nobody); run by a normal user, the grant script
# only prints the command that grants it.
#   BUILD_DIR     the build to install
#   WORK_DIR      a folder for the prefix and the data (emptied first)
#   GRANT_SCRIPT  config/grant_net_admin.cmake
execute_process(COMMAND id -u OUTPUT_VARIABLE user_id OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(getcap_program getcap PATHS /usr/sbin /sbin NO_CACHE)
find_program(setpriv_program setpriv NO_CACHE)
if(NOT user_id STREQUAL "0" OR NOT getcap_program OR NOT setpriv_program)
  message("skipped: needs root, getcap (libcap2-bin) and setpriv")
  return()
endif()
set(nobody --reuid=65534 --regid=65534 --clear-groups --)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/data/runtime")
file(CHMOD "${WORK_DIR}/data/runtime" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND chown -R 65534:65534 "${WORK_DIR}/data")

# Runs the command; fails with the message unless it ends with 0 and its
# output matches the pattern.
function(expect_run message pattern)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 50)
  message("${output}")
  if(NOT result STREQUAL "0" OR NOT output MATCHES "${pattern}")
    message(FATAL_ERROR "${message} (${result})")
  endif()
endfunction()
function(expect_capabilities file pattern)
  execute_process(COMMAND ${getcap_program} "${file}" OUTPUT_VARIABLE capabilities)
  if(NOT capabilities MATCHES "${pattern}")
    message(FATAL_ERROR "${file} holds '${capabilities}'")
  endif()
endfunction()

set(program "${WORK_DIR}/prefix/libexec/kelvravpn/app")
expect_run("the install did not grant the program CAP_NET_ADMIN" "Granted CAP_NET_ADMIN: ${program}"
           ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
expect_capabilities("${program}" "cap_net_admin=ep")
expect_run("the installed program, run as nobody, did not start" ""
           ${CMAKE_COMMAND} -E env "XDG_DATA_HOME=${WORK_DIR}/data" "HOME=${WORK_DIR}/data"
           "XDG_RUNTIME_DIR=${WORK_DIR}/data/runtime"
           ${setpriv_program} ${nobody} "${program}" --headless --quit-after-start)

file(COPY_FILE "${CMAKE_COMMAND}" "${WORK_DIR}/plain")
string(REPLACE "+" "\\+" plain_pattern "sudo setcap cap_net_admin+ep ${WORK_DIR}/plain")
expect_run("without root the grant script did not print the command" "${plain_pattern}"
           ${setpriv_program} ${nobody} ${CMAKE_COMMAND} "-DVARNEL_GRANT_PROGRAM=${WORK_DIR}/plain"
           -P "${GRANT_SCRIPT}")
expect_capabilities("${WORK_DIR}/plain" "^$")
file(REMOVE_RECURSE "${WORK_DIR}")
