// A fake engine library for the binding's tests: the engine's exports with
// scripted behaviour and a journal of every call. It keeps the text pointers
// the binding hands to it and reads them again at connect and destroy, so a
// text freed too early shows up (under AddressSanitizer as an error).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varnel.h"
#include "ffi/testing/fake_engine_control.h"

// Gives the exports C linkage and default visibility, so the binding can find them by name in the
// shared library.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// The fake's client handle. It holds the state read by queries, the flags polled by connect and
// the data loop, the event callback under its own mutex, and the text pointers kept from create
// and the setters.
struct VarnelClient {
  std::atomic<int> state{0};
  // Raised by varnel_request_stop and polled every millisecond by a blocked connect and by the
  // data loop.
  std::atomic<bool> stop{false};
  std::atomic<bool> sessionEnded{false};
  std::string endReason;  // written before sessionEnded is raised
  std::mutex callbackMutex;
  EventCallback callback = nullptr;
  void* userData = nullptr;
  // These are pointers, not copies; they are read again when the lines at connect and destroy are
  // written.
  std::vector<std::pair<std::string, const char*>> keptTexts;
};

namespace {

std::mutex journalMutex;
// One line per call, separated by newlines, shared by all threads under journalMutex.
std::string journal;
// Holds the copy whose pointer fake_journal returns, so that pointer stays valid until the next
// call to fake_journal.
std::string journalCopy;

// The scripted behaviour, replaced as a whole by fake_reset and read only through copies.
struct Script {
  int connectResult = -4;
  std::vector<int> connectStates{1, 9};
  bool blockUntilStop = false;
  int stallMs = 0;
  int dataLoopResult = 0;
  bool failCreate = false;
  CStats stats{};
  int statsResult = 0;
  uint32_t assigned = 0, gateway = 0, effective = 0;
  // −1 means no forced state; zero or more makes varnel_get_state report that value whatever the
  // client's own state.
  int forcedState = -1;
  std::string connectError;
};
std::mutex scriptMutex;
Script script;
// A single log callback for the whole library, because varnel_set_log_callback takes no handle.
std::atomic<LogCallback> logCallback{nullptr};
// Counts handles made and not yet destroyed; a refused create does not count.
std::atomic<int> liveHandles{0};

void logError(const std::string& line) {
  // Connect error lines and session-end reasons always go out at error level.
  if (LogCallback callback = logCallback.load()) callback(VARNEL_LOG_ERROR, line.c_str());
}

// Returns a copy, so callers read a consistent script without holding the mutex while they sleep
// or call back.
Script currentScript() {
  std::lock_guard lock(scriptMutex);
  return script;
}

void note(const std::string& line) {
  std::lock_guard lock(journalMutex);
  journal += line;
  journal += '\n';
}

std::string text(const char* value) { return value ? std::string(value) : std::string("(null)"); }

// Holding callbackMutex reads the callback and its user data as a pair, and keeps them from being
// replaced during a call.
void raise(VarnelClient* client, int type, int value) {
  std::lock_guard lock(client->callbackMutex);
  if (client->callback) client->callback(type, value, client->userData);
}

// Stores the state before raising the event, so a callback that queries the state sees the new
// value.
void moveTo(VarnelClient* client, int state) {
  client->state = state;
  raise(client, VARNEL_EVENT_STATE_CHANGED, state);
}

// Journals the call even when the script refuses creation, so refused creates also appear in the
// journal.
VarnelClient* make(const std::string& call) {
  note(call);
  if (currentScript().failCreate) return nullptr;
  ++liveHandles;
  return new VarnelClient();
}

// Only the pointer is stored. A null pointer is kept too and later shows as "(null)".
void keep(VarnelClient* client, const char* name, const char* value) {
  client->keptTexts.emplace_back(name, value);
}

// Writes one line such as "varnel_connect sees server=... hub=...", reading every kept text at
// this moment; a text already freed by the binding would be read here.
void noteKeptTexts(VarnelClient* client, const char* when) {
  std::string line = std::string(when) + " sees";
  for (const auto& [name, value] : client->keptTexts) line += " " + name + "=" + text(value);
  note(line);
}

}  // namespace

// ---- controls ----

FAKE_EXPORT void fake_reset(void) {
  {
    std::lock_guard lock(journalMutex);
    journal.clear();
  }
  std::lock_guard lock(scriptMutex);
  script = Script{};
}

FAKE_EXPORT const char* fake_journal(void) {
  std::lock_guard lock(journalMutex);
  journalCopy = journal;
  return journalCopy.c_str();
}

FAKE_EXPORT void fake_script_connect(int32_t result, const int32_t* states, int32_t count, int32_t block) {
  std::lock_guard lock(scriptMutex);
  script.connectResult = result;
  // Copies count states from the array; states must point to at least that many values.
  script.connectStates.assign(states, states + count);
  script.blockUntilStop = block != 0;
}

FAKE_EXPORT void fake_script_connect_stall(int32_t milliseconds) {
  std::lock_guard lock(scriptMutex);
  script.stallMs = milliseconds;
}

FAKE_EXPORT void fake_script_data_loop(int32_t result) {
  std::lock_guard lock(scriptMutex);
  script.dataLoopResult = result;
}

std::atomic<VarnelClient*> lastConnected{nullptr};
std::atomic<VarnelClient*> lastWithCallback{nullptr};

std::mutex handlesMutex;  // a raised test event never meets a destroy

FAKE_EXPORT void fake_raise_event(int32_t type, int32_t value) {
  std::lock_guard lock(handlesMutex);
  VarnelClient* client = lastWithCallback.load();
  if (!client) return;
  // Runs the callback on a separate thread, as an engine thread would, and waits for it. Holding
  // handlesMutex keeps varnel_destroy from deleting the client meanwhile.
  std::thread([client, type, value] { raise(client, type, value); }).join();
}

FAKE_EXPORT void fake_end_session(void) {
  // Only the client that most recently connected with a zero result is ended; without one this
  // does nothing.
  if (VarnelClient* client = lastConnected.load()) client->sessionEnded = true;
}

FAKE_EXPORT void fake_end_session_with(const char* reason) {
  if (VarnelClient* client = lastConnected.load()) {
    // The reason is written before the atomic flag is raised, so the data loop can read it once it
    // sees the flag.
    client->endReason = reason;
    client->sessionEnded = true;
  }
}

FAKE_EXPORT void fake_script_connect_error(const char* line) {
  std::lock_guard lock(scriptMutex);
  script.connectError = line;
}

FAKE_EXPORT void fake_fail_create(int32_t fail) {
  std::lock_guard lock(scriptMutex);
  script.failCreate = fail != 0;
}

FAKE_EXPORT void fake_set_stats(uint64_t bs, uint64_t br, uint64_t ps, uint64_t pr, uint64_t at, uint32_t rc,
                                int32_t result) {
  std::lock_guard lock(scriptMutex);
  // The last field is not set by the controls and stays zero.
  script.stats = CStats{bs, br, ps, pr, at, rc, 0};
  script.statsResult = result;
}

FAKE_EXPORT void fake_set_addresses(uint32_t assigned, uint32_t gateway, uint32_t effective) {
  std::lock_guard lock(scriptMutex);
  script.assigned = assigned;
  script.gateway = gateway;
  script.effective = effective;
}

FAKE_EXPORT void fake_set_state(int32_t state) {
  std::lock_guard lock(scriptMutex);
  script.forcedState = state;
}

FAKE_EXPORT void fake_emit_log_burst(int32_t level, const char* text, int32_t count, int32_t errorEvery) {
  std::string copy(text);
  std::thread([level, copy, count, errorEvery] {
    LogCallback callback = logCallback.load();
    if (!callback) return;
    for (int32_t i = 1; i <= count; ++i) {
      const std::string line = copy + " " + std::to_string(i);
      callback(errorEvery > 0 && i % errorEvery == 0 ? 0 : level, line.c_str());
    }
  }).join();
}

FAKE_EXPORT void fake_emit_log(int32_t level, const char* line) {
  std::string copy(line);
  std::thread([level, copy] {
    if (LogCallback callback = logCallback.load()) {
      // The receiver must copy: the buffer is overwritten right after.
      std::vector<char> buffer(copy.begin(), copy.end());
      buffer.push_back('\0');
      callback(level, buffer.data());
      // Overwrites the buffer, so a receiver that kept the pointer would find X characters instead
      // of the line.
      std::fill(buffer.begin(), buffer.end(), 'X');
    }
  }).join();
}

FAKE_EXPORT int32_t fake_live_handles(void) { return liveHandles.load(); }

// ---- create and destroy ----

FAKE_EXPORT VarnelClient* varnel_create(const char* server, uint16_t port, const char* hub, const char* username,
                                        const char* password) {
  // Keeps the server, hub and user name pointers so connect and destroy can read them again; the
  // password is only journaled.
  VarnelClient* client = make("varnel_create(" + text(server) + "," + std::to_string(port) + "," + text(hub) + "," +
                              text(username) + "," + text(password) + ")");
  if (client) {
    keep(client, "server", server);
    keep(client, "hub", hub);
    keep(client, "username", username);
  }
  return client;
}

FAKE_EXPORT VarnelClient* varnel_create_anonymous(const char* server, uint16_t port, const char* hub) {
  VarnelClient* client =
      make("varnel_create_anonymous(" + text(server) + "," + std::to_string(port) + "," + text(hub) + ")");
  if (client) {
    keep(client, "server", server);
    keep(client, "hub", hub);
  }
  return client;
}

#ifndef FAKE_WITHOUT_CERTIFICATE
FAKE_EXPORT VarnelClient* varnel_create_certificate(const char* server, uint16_t port, const char* hub,
                                                    const uint8_t* cert, uint32_t cert_len, const uint8_t* key,
                                                    uint32_t key_len) {
  // The PEM buffers are not NUL-terminated, so each is journaled from its length: empty texts give
  // lengths of 0. This create keeps no text pointers.
  return make("varnel_create_certificate(" + text(server) + "," + std::to_string(port) + "," + text(hub) + "," +
              std::string(reinterpret_cast<const char*>(cert), cert_len) + "," + std::to_string(cert_len) + "," +
              std::string(reinterpret_cast<const char*>(key), key_len) + "," + std::to_string(key_len) + ")");
}
#endif

FAKE_EXPORT void varnel_destroy(VarnelClient* client) {
  if (!client) return;
  // Takes handlesMutex, so a fake_raise_event in progress finishes before the client is deleted.
  std::lock_guard lock(handlesMutex);
  noteKeptTexts(client, "varnel_destroy");
  // Clears the control pointers, so later fake_end_session or fake_raise_event calls can't reach
  // the deleted client.
  if (lastConnected.load() == client) lastConnected = nullptr;
  if (lastWithCallback.load() == client) lastWithCallback = nullptr;
  delete client;
  --liveHandles;
}

// ---- connect, run, stop ----

FAKE_EXPORT int32_t varnel_connect(VarnelClient* client) {
  // Like the engine, a connect starts by clearing the stop flag.
  client->stop = false;
  client->sessionEnded = false;
  client->endReason.clear();
  note("varnel_connect");
  noteKeptTexts(client, "varnel_connect");
  const Script s = currentScript();
  // An optional delay before any error line or state move.
  if (s.stallMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.stallMs));
  // One error line per line of the script, in order.
  for (std::size_t at = 0; at < s.connectError.size();) {
    // min turns npos, when no newline follows, into the end of the text. "a\nb" gives two lines,
    // and a trailing newline adds no empty one.
    const std::size_t end = std::min(s.connectError.find('\n', at), s.connectError.size());
    logError(s.connectError.substr(at, end - at));
    at = end + 1;
  }
  for (int state : s.connectStates) moveTo(client, state);
  if (s.blockUntilStop) {
    while (!client->stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Once stopped, the blocked connect ends in the error state and returns the cancelled code.
    moveTo(client, VARNEL_STATE_ERROR);
    return VARNEL_OPERATION_CANCELLED;
  }
  // Only a zero result records the client for fake_end_session and raises the connected event. The
  // state is set here without another state-changed event.
  if (s.connectResult == 0) {
    lastConnected = client;
    client->state = VARNEL_STATE_CONNECTED;
    raise(client, VARNEL_EVENT_CONNECTED, VARNEL_STATE_CONNECTED);
  }
  return s.connectResult;
}

FAKE_EXPORT int32_t varnel_run_data_loop(VarnelClient* client) {
  note("varnel_run_data_loop");
  while (!client->stop && !client->sessionEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A reason is logged only when the session was ended from the control side and a reason was set.
  if (client->sessionEnded && !client->endReason.empty()) logError(client->endReason);
  moveTo(client, VARNEL_STATE_DISCONNECTED);
  raise(client, VARNEL_EVENT_DISCONNECTED, 0);
  // The scripted result is returned whatever ended the loop.
  return currentScript().dataLoopResult;
}

FAKE_EXPORT int32_t varnel_disconnect(VarnelClient* client) {
  note("varnel_disconnect");
  (void)client;
  return 0;
}

FAKE_EXPORT void varnel_request_stop(VarnelClient* client) {
  note("varnel_request_stop");
  client->stop = true;
}

// ---- queries ----

FAKE_EXPORT int32_t varnel_get_state(VarnelClient* client) {
  const int forced = currentScript().forcedState;
  return forced >= 0 ? forced : client->state.load();
}
FAKE_EXPORT bool varnel_is_connected(VarnelClient* client) { return varnel_get_state(client) == VARNEL_STATE_CONNECTED; }
FAKE_EXPORT int32_t varnel_get_stats(VarnelClient*, CStats* out) {
  const Script s = currentScript();
  if (s.statsResult != 0) {
    // A failed read also leaves a value behind in the record, so a binding that used the record
    // anyway would show 99.
    out->bytes_sent = 99;  // what a failed read leaves must not be used
    return s.statsResult;
  }
  *out = s.stats;
  return 0;
}
FAKE_EXPORT uint32_t varnel_get_assigned_ip(VarnelClient*) { return currentScript().assigned; }
FAKE_EXPORT uint32_t varnel_get_gateway_ip(VarnelClient*) { return currentScript().gateway; }
FAKE_EXPORT uint32_t varnel_get_assigned_mask(VarnelClient*) { return 0xFFFFFF00u; }
#ifndef FAKE_WITHOUT_OPTIONAL
FAKE_EXPORT uint32_t varnel_get_effective_server_ip(VarnelClient*) { return currentScript().effective; }
#endif

// ---- setters ----

#define FAKE_BOOL_SETTER(name)                                          \
  FAKE_EXPORT void name(VarnelClient*, bool value) {                   \
    note(std::string(#name "(") + (value ? "true" : "false") + ")");   \
  }
// Also used for int32_t and uint8_t. std::to_string prints a uint8_t as a number, because it
// promotes to int.
#define FAKE_U32_SETTER(name, type) \
  FAKE_EXPORT void name(VarnelClient*, type value) { note(std::string(#name "(") + std::to_string(value) + ")"); }
// Text setters journal the value and keep the pointer under the setter's own name, which is how a
// "sees" line shows varnel_set_hostname=vpn.example.test.
#define FAKE_TEXT_SETTER(name)                            \
  FAKE_EXPORT void name(VarnelClient* client, const char* value) { \
    note(std::string(#name "(") + text(value) + ")");     \
    keep(client, #name, value);                           \
  }

FAKE_BOOL_SETTER(varnel_set_encryption)
FAKE_BOOL_SETTER(varnel_set_compression)
FAKE_BOOL_SETTER(varnel_set_verify_certificate)
FAKE_BOOL_SETTER(varnel_set_default_route)
FAKE_BOOL_SETTER(varnel_set_half_connection)
FAKE_BOOL_SETTER(varnel_set_qos)
FAKE_EXPORT bool varnel_set_mtu(VarnelClient*, uint16_t mtu) {
  note("varnel_set_mtu(" + std::to_string(mtu) + ")");
  return true;
}
FAKE_EXPORT bool varnel_set_max_connections(VarnelClient*, uint8_t count) {
  note("varnel_set_max_connections(" + std::to_string(count) + ")");
  return true;
}
FAKE_EXPORT void varnel_set_reconnect(VarnelClient*, bool enabled, uint32_t attempts) {
  note(std::string("varnel_set_reconnect(") + (enabled ? "true" : "false") + "," + std::to_string(attempts) + ")");
}

#ifndef FAKE_WITHOUT_OPTIONAL
FAKE_BOOL_SETTER(varnel_set_udp_acceleration)
FAKE_U32_SETTER(varnel_set_connect_timeout, uint32_t)
FAKE_U32_SETTER(varnel_set_read_timeout, uint32_t)
FAKE_U32_SETTER(varnel_set_keepalive_interval, uint32_t)
FAKE_U32_SETTER(varnel_set_ip_version, int32_t)
FAKE_EXPORT void varnel_set_plain_password(VarnelClient*) { note("varnel_set_plain_password"); }
// Only the host pointer is kept; user and password are journaled only.
FAKE_EXPORT void varnel_set_proxy(VarnelClient* client, int32_t type, const char* host, uint16_t port,
                                  const char* user, const char* password) {
  note("varnel_set_proxy(" + std::to_string(type) + "," + text(host) + "," + std::to_string(port) + "," + text(user) +
       "," + text(password) + ")");
  keep(client, "proxy", host);
}
FAKE_TEXT_SETTER(varnel_set_static_ipv4)
FAKE_TEXT_SETTER(varnel_set_static_ipv4_netmask)
FAKE_TEXT_SETTER(varnel_set_static_ipv4_gateway)
FAKE_TEXT_SETTER(varnel_set_static_ipv6)
FAKE_U32_SETTER(varnel_set_static_ipv6_prefix, uint8_t)
FAKE_TEXT_SETTER(varnel_set_static_ipv6_gateway)
FAKE_TEXT_SETTER(varnel_set_dns_servers)
FAKE_TEXT_SETTER(varnel_set_hostname)
FAKE_TEXT_SETTER(varnel_set_client_str)
FAKE_U32_SETTER(varnel_set_client_ver, uint32_t)
FAKE_U32_SETTER(varnel_set_client_build, uint32_t)
FAKE_EXPORT void varnel_set_os_info(VarnelClient* client, const char* name, const char* version, const char* title) {
  note("varnel_set_os_info(" + text(name) + "," + text(version) + "," + text(title) + ")");
  // Only the title pointer is kept, under the name "os".
  keep(client, "os", title);
}
FAKE_BOOL_SETTER(varnel_set_accept_pushed_routes)
FAKE_BOOL_SETTER(varnel_set_enable_custom_routes)
FAKE_TEXT_SETTER(varnel_set_ipv4_include)
FAKE_TEXT_SETTER(varnel_set_ipv4_exclude)
FAKE_TEXT_SETTER(varnel_set_ipv6_include)
FAKE_TEXT_SETTER(varnel_set_ipv6_exclude)
FAKE_U32_SETTER(varnel_set_tunnel_fd, int32_t)
FAKE_EXPORT int32_t varnel_replace_tun_fd(VarnelClient*, int32_t) { return -1; }
FAKE_EXPORT void varnel_set_log_callback(LogCallback callback) {
  note(callback ? "varnel_set_log_callback(set)" : "varnel_set_log_callback(none)");
  logCallback = callback;
}
#endif

#ifndef FAKE_WITHOUT_EVENT_CALLBACK
#ifndef FAKE_WITHOUT_OPTIONAL
FAKE_EXPORT void varnel_set_event_callback(VarnelClient* client, EventCallback callback, void* user_data) {
  note(callback ? "varnel_set_event_callback(set)" : "varnel_set_event_callback(none)");
  std::lock_guard lock(client->callbackMutex);
  client->callback = callback;
  client->userData = user_data;
  // Records the client for fake_raise_event only while it has a callback; setting a null callback
  // clears the record.
  lastWithCallback = callback ? client : nullptr;
}
#endif
#endif

FAKE_EXPORT const char* varnel_version(void) { return "0.0.0-fake"; }
