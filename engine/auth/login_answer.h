// One login exchange: the Pack request over the TLS connection, the answer
// read and interpreted into an AuthResult, and the server's connection
// policy written into the client's configuration.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/clock.h"
#include "transport/http_request.h"
#include "transport/pack.h"
#include "transport/stream_io.h"

struct VarnelClient;

namespace varnel {

// The interpreted answer of a login: refused, redirected or accepted. The
// keys are copied by value, never logged, and wiped when the record goes.
struct AuthResult {
  bool success = true;
  std::uint32_t error = 0;
  std::string error_str;
  bool redirect = false;
  std::uint32_t redirect_ip = 0;  // first octet in the least significant byte
  std::uint16_t redirect_port = 0;
  std::array<std::uint8_t, 20> ticket{};
  std::array<std::uint8_t, 20> session_key{};
  bool has_session_key = false;
  std::uint32_t max_connection = 1;
  bool half_connection = false;
  bool use_compress = false;
  bool use_encrypt = true;
  bool use_udp_acceleration = false;
  std::uint16_t udp_acceleration_client_port = 0;
  bool udp_acceleration_use_encryption = true;
  std::uint32_t rudp_bulk_version = 0;
  std::array<std::uint8_t, 16> bulk_on_rudp_send_key{};
  bool has_bulk_on_rudp_send_key = false;
  std::array<std::uint8_t, 16> bulk_on_rudp_recv_key{};
  bool has_bulk_on_rudp_recv_key = false;

  AuthResult() = default;
  AuthResult(const AuthResult&) = default;
  AuthResult& operator=(const AuthResult&) = default;
  AuthResult(AuthResult&&) = default;
  AuthResult& operator=(AuthResult&&) = default;
  ~AuthResult() { wipe(); }
  // Wipes the ticket and the keys.
  void wipe();
};

// Reads an answer Pack the way the login does (logging its lines);
// fails only with OutOfMemory.
Result<AuthResult> interpretLoginAnswer(const Pack& answer);

// Sends `body` (a serialized Pack) as a Pack request and reads the answer.
// A refusal is a successful call with a refused AuthResult.
Result<AuthResult> uploadAuth(StreamWriter writer, StreamReader reader, std::string_view host,
                              std::span<const std::uint8_t> body, const HttpRequestOptions* options,
                              const Clock& clock = systemClock(), SleepFn sleep = nullptr);

// Writes the server's max_connection (clamped), half_connection,
// use_compress and use_encrypt into the client's configuration.
void applyServerPolicy(VarnelClient& client, const AuthResult& result);

}  // namespace varnel
