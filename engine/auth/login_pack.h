// The login Pack of every login kind and of the ticket login after a
// redirect: the request head with its credential, the client-information
// block, the node-information block and the random padding, each field in
// the protocol's order with the protocol's type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "auth/sha0.h"
#include "base/result.h"
#include "platform/random_source.h"
#include "session/client_config.h"
#include "transport/http_request.h"
#include "transport/pack.h"

namespace varnel {

// The value of the login Pack's authtype field.
enum class LoginAuthType : std::uint32_t {
  anonymous = 0,
  password = 1,
  plain_password = 2,
  certificate = 3,
  ticket = 99,
};

// The client values a login Pack is built from, read once at the start of
// the login; the ticket login after a redirect reuses them.
struct LoginSettings {
  std::optional<ClientIdentity> identity;
  std::uint32_t max_connections = 1;
  bool half_connection = false;
  bool qos = true;
  bool use_encrypt = true;
  bool use_compress = false;
};

LoginSettings loginSettingsOf(const ClientConfig& config);

// The identity block's request overrides (paths, content types, signature
// body); none without an identity block.
std::optional<HttpRequestOptions> requestOptionsOf(const std::optional<ClientIdentity>& identity);

// The 32-byte UDP-acceleration key block: send key, then receive key.
using UdpAccelKeyBlock = std::array<std::uint8_t, 32>;

struct LoginPackInput {
  LoginAuthType kind = LoginAuthType::anonymous;
  std::string_view hub;
  // anonymous: ignored ("anonymous" is sent).
  std::string_view username;
  // The credential of the kind: password: the secure password; plain
  // password: the password text; certificate: the DER certificate and the
  // signature; ticket: the 20-byte ticket.
  std::span<const std::uint8_t> secure_password;
  std::string_view password;
  std::span<const std::uint8_t> cert_der;
  std::span<const std::uint8_t> signature;
  std::span<const std::uint8_t> ticket;
  const LoginSettings* settings = nullptr;
  bool udp_acceleration = false;
  const UdpAccelKeyBlock* udp_keys = nullptr;  // null: no key block
  // ServerHostname and ServerIpAddress of the node information; the
  // password kind sends the empty text and 0 instead.
  std::string_view server_host_text;
  std::uint32_t server_ip = 0;  // first dotted part in the low byte
  RandomSource* random = nullptr;
};

// Whether a login Pack of this kind offers the UDP-acceleration keys when
// the fast path is configured: every kind but the plain-password login.
bool offersUdpKeys(LoginAuthType kind);

// Builds the Pack; fails only with OutOfMemory.
Result<Pack> buildLoginPack(const LoginPackInput& input);
// Builds and serializes it; fails only with OutOfMemory.
Result<std::vector<std::uint8_t>> serializeLoginPack(const LoginPackInput& input);

// A length drawn uniformly from 0 to max inclusive.
std::uint64_t drawUniform(RandomSource& random, std::uint64_t max);

}  // namespace varnel
