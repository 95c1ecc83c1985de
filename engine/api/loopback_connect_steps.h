// Test helper: the engine's own connect steps with an adapter that always
// opens, so a connect against a test server runs to its end without a TUN
// device; and a counting byte sequence.
#pragma once

#include <cstdint>
#include <vector>

#include "api/connect_steps.h"
#include "varnel.h"
#include "session/client.h"
#include "vnic/adapter_wrapper.h"

namespace varnel::testing {

class LoopbackSteps final : public EngineConnectSteps {
 public:
  Status openAdapter(VarnelClient& client) override {
    client.adapter->live = true;
    return success();
  }
};

// Runs varnel_connect with an event callback that requests a stop as the
// connect enters `state`; returns the connect's result. The callback is
// removed again before returning.
inline std::int32_t connectStoppingAt(VarnelClient* client, int state) {
  struct Context {
    VarnelClient* client;
    int state;
  } context{client, state};
  varnel_set_event_callback(
      client,
      [](int32_t type, int32_t value, void* data) {
        auto* ctx = static_cast<Context*>(data);
        if (type == 0 && value == ctx->state) varnel_request_stop(ctx->client);
      },
      &context);
  const std::int32_t result = varnel_connect(client);
  varnel_set_event_callback(client, nullptr, nullptr);
  return result;
}

inline std::vector<std::uint8_t> seq(std::uint8_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>(from + k);
  return out;
}

}  // namespace varnel::testing
