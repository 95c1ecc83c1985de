// Exports: callback setters, platform and diagnostic functions, version.
#include "api/c_api_support.h"
#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "base/log.h"
#include "transport/tcp_dial_slot.h"
#include "platform/network_interface.h"
#include "varnel.h"

using namespace varnel;

extern "C" {

// A NULL handle is ignored. The sink is installed under client->lock, which is the same lock
// destroyClient holds while clearing the sink, so the two cannot interleave.
void varnel_set_event_callback(VarnelClient* client, EventCallback callback, void* user_data) {
  if (client == nullptr) return;
  guarded([&] {
    std::lock_guard<std::mutex> hold(client->lock);
    installFfiEventSink(*client, callback, user_data);
  });
}

// Takes no handle, so this setting is not tied to any one client.
void varnel_set_log_callback(LogCallback callback) { setLogCallback(callback); }

// A NULL callback clears the slot; either way exactly one log line records which case happened.
void varnel_set_tcp_dial_callback(TcpDialCallback callback) {
  setTcpDialCallback(callback);
  if (callback != nullptr) {
    logInfo("varnel_set_tcp_dial_callback: registered (host will dial)");
  } else {
    logInfo("varnel_set_tcp_dial_callback: cleared (using POSIX connect)");
  }
}

void varnel_set_bind_interface(const char* interface_name) {
  std::string_view name = textArg(interface_name);
  // An empty or NULL name returns here, before any lookup and without a log line.
  if (name.empty()) return;
  std::uint32_t index = interfaceIndex(interface_name);
  // The index is used only for the log line: a nonzero index is logged at info level, and zero is
  // logged as a warning.
  if (index != 0) {
    logInfo("varnel_set_bind_interface: bound to %s (idx=%u)", interface_name, index);
  } else {
    logWarning("varnel_set_bind_interface: if_nametoindex(%s) returned 0", interface_name);
  }
}

void varnel_set_log_level(VarnelClient*, int32_t level) {
  // Neither the handle nor the level is used beyond this log line.
  logInfo("varnel_set_log_level: requested level %d (compile-time only, no-op)", static_cast<int>(level));
}

// For a non-null handle the result is always VARNEL_INVALID_ARGUMENT. The adapter flags only
// choose the error label that is logged: not live gives AdapterNotOpen, live without a real
// adapter gives DeviceNotOpen, and otherwise UnsupportedPlatform.
int32_t varnel_replace_tun_fd(VarnelClient* client, int32_t) {
  if (client == nullptr) return VARNEL_INVALID_ARGUMENT;
  EngineError error = EngineError::UnsupportedPlatform;
  if (!client->adapter->live) {
    error = EngineError::AdapterNotOpen;
  } else if (!client->adapter->real_adapter) {
    error = EngineError::DeviceNotOpen;
  }
  logError("varnel_replace_tun_fd failed: %s", errorLabel(error));
  return VARNEL_INVALID_ARGUMENT;
}

const char* varnel_version(void) { return "0.3.0"; }

}  // extern "C"
