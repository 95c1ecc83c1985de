# Starts the program headless once, in a data folder of its own, and checks
# that it exits with 0 and what it logs.
#   PROGRAM       the program
#   DATA_HOME     the base data folder to use (emptied first); the program
#                 keeps its files and its instance lock in its KelvraVPN
#                 folder below it, and its link channel in DATA_HOME/run, so
#                 starts of parallel tests do not meet
#   PROVISIONING  optional: a file deployed as provisioning.json beforehand
#   EXPECT        a pattern the output must match
#   FORBID        optional: a pattern the output must not match
file(REMOVE_RECURSE "${DATA_HOME}")
file(MAKE_DIRECTORY "${DATA_HOME}/KelvraVPN")
if(PROVISIONING)
  file(COPY_FILE "${PROVISIONING}" "${DATA_HOME}/KelvraVPN/provisioning.json")
endif()
file(MAKE_DIRECTORY "${DATA_HOME}/run")
file(CHMOD "${DATA_HOME}/run" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(ENV{XDG_DATA_HOME} "${DATA_HOME}")
set(ENV{XDG_RUNTIME_DIR} "${DATA_HOME}/run")
execute_process(COMMAND "${PROGRAM}" --headless --quit-after-start
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 50)
message("${output}")
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "the program ended with ${result}")
endif()
if(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "the output does not match: ${EXPECT}")
endif()
if(FORBID AND output MATCHES "${FORBID}")
  message(FATAL_ERROR "the output matches what it must not: ${FORBID}")
endif()
