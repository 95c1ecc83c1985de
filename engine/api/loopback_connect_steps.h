// Test helper: the engine's own connect steps with an adapter that always
// opens, so a connect against a test server runs to its end without a TUN
// device; and a counting byte sequence.
#pragma once

#include <cstdint>
#include <vector>

#include "api/connect_steps.h"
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

inline std::vector<std::uint8_t> seq(std::uint8_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>(from + k);
  return out;
}

}  // namespace varnel::testing
