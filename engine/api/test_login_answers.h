// Test helper: what an in-process server answers to a login.
#pragma once

#include <cstdint>

#include "api/loopback_connect_steps.h"
#include "transport/pack.h"

namespace varnel::testing {

// Accepted: a 20-byte session key counting up from `key_first`, and one
// connection, as the in-process servers take no additional ones.
inline Pack welcomePack(std::uint8_t key_first) {
  Pack answer;
  (void)answer.addData("session_key", seq(key_first, 20));
  (void)answer.addInt("max_connection", 1);
  return answer;
}

inline Pack refusalPack(std::uint32_t code) {
  Pack refusal;
  (void)refusal.addInt("error", code);
  return refusal;
}

}  // namespace varnel::testing
