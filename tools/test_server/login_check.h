// The server's judgement of a login Pack: the account, the credential of
// each login kind checked against the hello's random, and the policy the
// welcome carries. Pure logic over a parsed Pack, so it is tested directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server_options.h"
#include "transport/pack.h"

namespace varnel::testserver {

// The refusal codes this server answers with (also in the usage text).
namespace refusal {
inline constexpr std::uint32_t kMalformed = 2;
inline constexpr std::uint32_t kUnknownHub = 8;
inline constexpr std::uint32_t kAuthFailed = 9;
inline constexpr std::uint32_t kAnonymousRefused = 10;
inline constexpr std::uint32_t kTicketRejected = 11;
inline constexpr std::uint32_t kTooManyConnections = 12;
inline constexpr std::uint32_t kUnknownSession = 13;
}  // namespace refusal

inline constexpr std::uint32_t kAuthAnonymous = 0;
inline constexpr std::uint32_t kAuthPassword = 1;
inline constexpr std::uint32_t kAuthPlainPassword = 2;
inline constexpr std::uint32_t kAuthCertificate = 3;
inline constexpr std::uint32_t kAuthTicket = 99;

using Ticket = std::array<std::uint8_t, 20>;
using UdpKey = std::array<std::uint8_t, 16>;

// What the client asked for in its login Pack.
struct ClientRequest {
  std::uint32_t max_connection = 1;
  bool half_connection = false;
  bool use_compress = false;
  bool use_encrypt = true;
  bool udp_acceleration = false;
  std::optional<UdpKey> client_send_key;  // bulk_on_rudp_send_key
  std::optional<UdpKey> client_recv_key;  // bulk_on_rudp_recv_key
  std::string client_str;
};

struct LoginDecision {
  bool accepted = false;
  std::uint32_t error = 0;
  std::string error_text;
  std::string username;          // as the Pack named it
  std::uint32_t authtype = 0;
  ClientRequest request;
};

// Checks `login` (a Pack whose method is "login") against the accounts and
// switches of `options`; `random` is the one this connection's hello sent.
LoginDecision checkLogin(const ServerOptions& options, const Pack& login, std::span<const std::uint8_t, 20> random);

// The ticket a redirecting instance issues and the target accepts: bound to
// the hub and the user name the ticket login will carry.
Ticket makeTicket(std::span<const std::uint8_t> secret, std::string_view hub, std::string_view ticket_username);
// The name a client of `authtype` sends in its ticket login.
std::string ticketUsername(std::uint32_t authtype, std::string_view username);

// The policy of the welcome, from the client's request and the switches.
struct SessionPolicy {
  std::uint32_t max_connection = 1;
  bool half_connection = false;
  bool use_compress = false;
  bool use_encrypt = true;
};
SessionPolicy decidePolicy(const ServerOptions& options, const ClientRequest& request);

// A text of a Pack field for the log, or empty.
std::string packText(const Pack& pack, std::string_view name);

}  // namespace varnel::testserver
