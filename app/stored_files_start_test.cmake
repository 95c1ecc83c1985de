# Starts the program headless once on each of a table of preference files
# that another version, another program or the user wrote, and checks that
# the start leaves every byte of the file as it was and sets nothing aside.
# (What a later save writes is the stores' tests' business, but for the
# copy kept of a file that repeats a key, whose start writes.)
#   PROGRAM    the program
#   DATA_HOME  a base data folder of its own, made anew for each file; the
#              program keeps its files in its KelvraVPN folder below it
# A fresh data folder holding `content` as preferences.json.
function(make_data_folder content)
  set(folder "${DATA_HOME}/KelvraVPN")
  file(REMOVE_RECURSE "${DATA_HOME}")
  file(MAKE_DIRECTORY "${folder}" "${DATA_HOME}/run")
  foreach(private "${DATA_HOME}" "${folder}" "${DATA_HOME}/run")
    file(CHMOD "${private}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endforeach()
  file(WRITE "${folder}/preferences.json" "${content}")
  file(CHMOD "${folder}/preferences.json" PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

# One headless start on the data folder; false in `ok` (and the reason
# reported) when it did not end with 0 in time.
function(start_once name ok)
  set(ENV{HOME} "${DATA_HOME}")
  set(ENV{XDG_DATA_HOME} "${DATA_HOME}")
  set(ENV{XDG_RUNTIME_DIR} "${DATA_HOME}/run")
  execute_process(COMMAND "${PROGRAM}" --headless --quit-after-start
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 50)
  if(NOT result STREQUAL "0")
    message("${output}")
    message(SEND_ERROR "${name}: the program ended with ${result}")
    set(${ok} FALSE PARENT_SCOPE)
    return()
  endif()
  set(${ok} TRUE PARENT_SCOPE)
endfunction()

function(start_on name content)
  set(folder "${DATA_HOME}/KelvraVPN")
  make_data_folder("${content}")
  start_once(${name} ok)
  if(NOT ok)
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
# Keys a profile or a history entry gives twice, and a hand-written file's
# lists with their white space and line ends.
start_on(repeated_keys_inside [=[{"pref.onboarding_completed":true,"pref.vpn_profiles":["{\"name\":\"A\",\"hub\":\"H\",\"\\u0070ort\":1,\"port\":2,\"mtu\":1,\"mtu\":2}"],"pref.connection_history":["{\"profileName\":\"A\",\"profileName\":\"B\",\"hub\":\"H\",\"connectedAt\":\"2024-01-01T10:00:00+02:00\",\"disconnectedAt\":\"2024-01-01T10:00:00Z\",\"x\":1}"]}]=])
start_on(hand_written_lists "{\r\n  \"pref.onboarding_completed\" : true,\r\n  \"pref.vpn_profiles\" : [\r\n    \"{\\\"name\\\":\\\"\\u00c4\\\",\\\"hub\\\":\\\"H\\\"}\" ,\r\n    \"{\\\"name\\\":\\\"B\\\",\\\"hub\\\":\\\"H\\\"}\"\r\n  ]\r\n}\r\n")

# A FIFO in the place of a stored file: the start neither waits for a writer
# that never comes nor takes the FIFO away; only the preference store sets
# aside what is no file of its own. `kept` is where the FIFO is afterwards.
function(start_with_fifo name file kept)
  set(folder "${DATA_HOME}/KelvraVPN")
  # A first start moves the legacy password into a new secure store and key.
  make_data_folder([=[{"pref.onboarding_completed":true,"pref.vpn_profiles":["{\"name\":\"A\",\"hub\":\"H\",\"password_b64\":\"cHc=\"}"]}]=])
  start_once(${name} ok)
  if(NOT ok)
    return()
  endif()
  if(NOT EXISTS "${folder}/secure_store.dat" OR NOT EXISTS "${folder}/secure_store.key")
    message(SEND_ERROR "${name}: the first start made no secure store")
    return()
  endif()
  file(REMOVE "${folder}/${file}")
  execute_process(COMMAND mkfifo -m 600 "${folder}/${file}" RESULT_VARIABLE made)
  if(NOT made STREQUAL "0")
    message(SEND_ERROR "${name}: no FIFO could be made")
    return()
  endif()
  start_once(${name} ok)
  if(NOT ok)
    return()
  endif()
  file(GLOB where "${folder}/${kept}")
  list(LENGTH where count)
  if(NOT count EQUAL 1)
    message(SEND_ERROR "${name}: the FIFO is not at ${kept}: ${where}")
    return()
  endif()
  execute_process(COMMAND test -p "${where}" RESULT_VARIABLE fifo)
  if(NOT fifo STREQUAL "0")
    message(SEND_ERROR "${name}: ${where} is no longer the FIFO")
    return()
  endif()
  message("${name}: the start went on and left the FIFO at ${kept}")
endfunction()

start_with_fifo(fifo_as_secure_store secure_store.dat secure_store.dat)
start_with_fifo(fifo_as_key secure_store.key secure_store.key)
start_with_fifo(fifo_as_preferences preferences.json preferences.json.unreadable-*)

# A file that repeats a key, over which the start writes (a legacy secret
# moves into the secure store): the first write of the run keeps the file as
# read beside it and gives the key once, with the value read, and the next
# start, over a file that repeats no key, makes no second copy.
function(start_twice_on_repeated_key name content)
  set(folder "${DATA_HOME}/KelvraVPN")
  make_data_folder("${content}")
  start_once(${name} ok)
  if(NOT ok)
    return()
  endif()
  file(GLOB copies "${folder}/preferences.json.duplicate-keys-*")
  list(LENGTH copies count)
  if(NOT count EQUAL 1)
    message(SEND_ERROR "${name}: the first start kept ${count} copies: ${copies}")
    return()
  endif()
  string(HEX "${content}" before)
  file(READ "${copies}" copied HEX)
  if(NOT copied STREQUAL before)
    message(SEND_ERROR "${name}: the copy is not the file as it was read")
    return()
  endif()
  file(READ "${folder}/preferences.json" text)
  string(FIND "${text}" [=["pref.vpn_profiles"]=] first)
  string(FIND "${text}" [=["pref.vpn_profiles"]=] last REVERSE)
  string(FIND "${text}" [=[\"name\":\"H\"]=] read)
  if(NOT first EQUAL last OR read EQUAL -1)
    message(SEND_ERROR "${name}: the file does not give the key once with the value read: ${text}")
    return()
  endif()
  start_once(${name} ok)
  if(NOT ok)
    return()
  endif()
  file(GLOB copies "${folder}/preferences.json.duplicate-keys-*")
  list(LENGTH copies count)
  if(NOT count EQUAL 1)
    message(SEND_ERROR "${name}: the next start made another copy: ${copies}")
    return()
  endif()
  message("${name}: copied once before the first write, not again")
endfunction()

start_twice_on_repeated_key(repeated_key_written [=[{"pref.vpn_profiles":["{\"name\":\"Old\",\"hub\":\"V\"}"],"pref.onboarding_completed":true,"pref.vpn_profiles":["{\"name\":\"H\",\"hub\":\"V\",\"password_b64\":\"cHc=\"}"]}]=])
