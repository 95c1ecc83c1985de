// The test server's settings, read from its command line. Every option has
// a default that lets a person start the server with no options at all.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::testserver {

// The handshake and session steps at which a misbehaviour can be scripted.
enum class Step : std::uint8_t { probe, signature, hello, login, additional, session };
// What the server does there instead of the right thing.
enum class Action : std::uint8_t {
  close,       // closes the TLS connection without an answer
  stall,       // stops answering and holds the connection until shutdown
  refuse,      // answers with the refusal code of the misbehaviour
  malformed,   // answers with a body that is not a Pack
  oversized,   // answers with a head announcing far more than it sends
  http_error,  // answers with HTTP status 500
  no_random,   // hello only: leaves out the random
  no_session_key,  // login only: the welcome carries no session key
  drop_keepalives, // session only: sends no keep-alives
  go_silent,   // session only: stops sending anything after `after` frames
  reset,       // drops the connection with a TCP reset (in the session: after `after` frames)
  truncate,    // sends the first part of its answer (in the session: of a block message), then closes
  flood,       // session only: the hub sends `after` broadcast frames to the client at once
  park,        // session only: neither reads nor writes after `after` frames, so the client's writes park
};

struct Misbehaviour {
  Step step = Step::login;
  Action action = Action::close;
  std::uint32_t code = 0;   // refuse: the error code answered
  std::uint32_t after = 0;  // go_silent, close, reset, truncate, park: frames delivered first; flood: frames sent
};

// Three-way policy switches: follow what the client asked, or force.
enum class Choice : std::uint8_t { client, on, off };

struct Account {
  std::string name;
  std::string password;
};

struct ServerOptions {
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 443;
  std::string ready_file;
  std::string events_file;
  std::string cert_file;
  std::string key_file;
  std::string cert_out;
  std::string client_ca_file;
  std::string hub = "VPN";
  std::vector<Account> accounts;
  bool allow_anonymous = false;
  std::uint32_t max_connections = 32;
  Choice half_connection = Choice::client;
  Choice compression = Choice::client;
  bool encryption = true;
  bool udp_acceleration = true;
  bool udp_encryption = true;
  std::uint16_t udp_port = 0;
  std::uint32_t keepalive_ms = 3000;
  std::uint32_t session_timeout_ms = 60000;
  std::uint32_t handshake_timeout_ms = 15000;
  std::uint32_t max_sessions = 1024;
  std::uint16_t probe_status = 200;
  std::string probe_body = "{\"status\":\"ok\"}";
  // Redirects and tickets: with redirect_ip the instance answers every
  // credential login with a redirect there and a ticket; both instances
  // share ticket_secret.
  std::optional<std::array<std::uint8_t, 4>> redirect_ip;
  std::uint16_t redirect_port = 0;
  std::vector<std::uint8_t> ticket_secret;
  // The virtual hub's gateway and the pool its DHCP server hands out.
  std::string gateway = "10.77.0.1";
  std::string netmask = "255.255.255.0";
  std::string pool_start = "10.77.0.10";
  std::string dns1 = "10.77.0.1";
  std::string dns2 = "9.9.9.9";
  std::uint32_t lease_seconds = 86400;
  std::string renewal_address;  // empty: renewals keep the address held
  std::string renewal_router;   // empty: renewals name the gateway as router
  std::string ipv6_prefix = "fd77::";
  bool dhcpv6 = true;
  std::string tap_device;
  std::vector<Misbehaviour> misbehaviours;
  bool verbose = false;

  const Misbehaviour* misbehaviourAt(Step step) const;
};

struct ParsedOptions {
  std::optional<ServerOptions> options;  // empty with an error or --help
  std::string error;                     // empty when the line was good
  bool help = false;
};

ParsedOptions parseServerOptions(const std::vector<std::string>& args);

// The usage text printed by --help and after an error.
std::string_view usageText();

std::string_view stepName(Step step);

}  // namespace varnel::testserver
