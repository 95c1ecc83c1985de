# Starts the program headless once on each of a table of preference files
# that another version, another program or the user wrote, and checks that
# the start leaves every byte of the file as it was and sets nothing aside.
# (What a later save writes is the stores' tests' business.)
#   PROGRAM    the program
#   DATA_HOME  a base data folder of its own, made anew for each file; the
#              program keeps its files in its KelvraVPN folder below it
function(start_on name content)
  set(folder "${DATA_HOME}/KelvraVPN")
  file(REMOVE_RECURSE "${DATA_HOME}")
  file(MAKE_DIRECTORY "${folder}" "${DATA_HOME}/run")
  foreach(private "${DATA_HOME}" "${folder}" "${DATA_HOME}/run")
    file(CHMOD "${private}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endforeach()
  file(WRITE "${folder}/preferences.json" "${content}")
  file(CHMOD "${folder}/preferences.json" PERMISSIONS OWNER_READ OWNER_WRITE)
  set(ENV{HOME} "${DATA_HOME}")
  set(ENV{XDG_DATA_HOME} "${DATA_HOME}")
  set(ENV{XDG_RUNTIME_DIR} "${DATA_HOME}/run")
  execute_process(COMMAND "${PROGRAM}" --headless --quit-after-start
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 50)
  if(NOT result STREQUAL "0")
    message("${output}")
    message(SEND_ERROR "${name}: the program ended with ${result}")
    return()
  endif()
  string(HEX "${content}" before)
  file(READ "${folder}/preferences.json" after HEX)
  if(NOT after STREQUAL before)
    file(READ "${folder}/preferences.json" text)
    message(SEND_ERROR "${name}: the start rewrote preferences.json:\n  before: ${content}\n  after:  ${text}")
    return()
  endif()
  file(GLOB aside "${folder}/preferences.json.*")
  if(aside)
    message(SEND_ERROR "${name}: the start set files aside: ${aside}")
    return()
  endif()
  message("${name}: kept byte for byte")
endfunction()

# Profiles with values this version cannot use and fields it does not know.
start_on(profile_values [=[{"pref.onboarding_completed":true,"pref.vpn_profiles":["{\"name\":\"Home\",\"hub\":\"VPN\",\"address\":\"192.0.2.1\",\"port\":\"5556\",\"useEncryption\":\"false\",\"verifyCertificate\":\"no\",\"mtu\":1400.5,\"futureField\":{\"a\":[1,2.50]}}","{\"name\":\"Work\",\"hub\":\"VPN\",\"port\":99999999999}"]}]=])
# Other programs' values that no double holds, and numbers in other forms.
start_on(other_values [=[{"pref.onboarding_completed":true,"tool.size":18446744073709551615,"tool.limit":1e999,"tool.id":123456789012345678901234567890,"pref.last_bytes_sent":1E3,"pref.vpn_profiles":["{\"name\":\"A\",\"hub\":\"H\"}"]}]=])
# Legacy secrets that cannot be used: a Latin-1 password, a text that is no Base64.
start_on(legacy_secrets [=[{"pref.onboarding_completed":true,"pref.vpn_profiles":["{\"name\":\"Home\",\"hub\":\"VPN\",\"password_b64\":\"cORzcw==\",\"keyPem_b64\":\"not Base64!\"}"]}]=])
# A key given twice: the later value is read, the file stays whole.
start_on(repeated_key [=[{"pref.onboarding_completed":true,"pref.vpn_profiles":["{\"name\":\"A\",\"hub\":\"H\"}"],"pref.vpn_profiles":["{\"name\":\"B\",\"hub\":\"H\"}"]}]=])
# Written by hand: white space, escapes, a final line feed.
start_on(hand_edited "{\n  \"pref.onboarding_completed\" : true,\n  \"pref.vpn_profiles\" : [ \"{ \\\"name\\\" : \\\"\\\\u00c4\\\", \\\"hub\\\" : \\\"H\\\" }\" ],\n  \"pref.theme_mode\" : \"dark\"\n}\n")
