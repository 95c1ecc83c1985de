/*
 * Turns the test server's argument list into a ServerOptions value, checking each value as it is
 * read and stopping at the first bad one with a message in ParsedOptions.error. parseServerOptions
 * walks the arguments left to right. Bare flags set a field, and every other "--" option takes the
 * next argument as its value and passes it to a small parser for numbers, on/off, three-way
 * choices, accounts, hex secrets or misbehaviour scripts. Rules that tie options together are
 * checked after the loop. misbehaviourAt, stepName and usageText then serve the running server and
 * its help output.
 */
#include "server_options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>

namespace varnel::testserver {
namespace {

// Help text whose defaults and ranges match the initialisers in ServerOptions and the checks in
// parseServerOptions; a change to either needs a change here too.
constexpr std::string_view kUsage =
    "Usage: varnel-test-server [options]\n"
    "\n"
    "A VPN server for trying and testing the Varnel client: TLS listener,\n"
    "handshake and login, data connections and a virtual hub with a built-in\n"
    "gateway (DHCP, ARP, ICMP echo, DHCPv6).\n"
    "\n"
    "Listener\n"
    "  --listen ADDR            IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N                 TCP port; 0 picks a free one (default 443)\n"
    "  --ready-file PATH        write the port there once listening\n"
    "  --events-file PATH       append one line per event the server sees\n"
    "  --cert PATH --key PATH   server certificate and key (PEM); default: a\n"
    "                           self-signed certificate made at start\n"
    "  --cert-out PATH          write the server's certificate (PEM) there\n"
    "  --client-ca PATH         require TLS client certificates signed by this CA\n"
    "  --probe-status N         status of the cluster-probe answer (default 200)\n"
    "  --probe-body TEXT        body of the cluster-probe answer\n"
    "                           (default {\"status\":\"ok\"}, 15 bytes)\n"
    "  --max-sessions N         connections served at once (default 1024); when\n"
    "                           full, or out of descriptors, a new connection\n"
    "                           replaces the one idle longest in its handshake\n"
    "  --handshake-timeout-ms N idle limit while logging in (default 15000)\n"
    "\n"
    "Login\n"
    "  --hub NAME               the hub's name (default VPN)\n"
    "  --user NAME:PASSWORD     an account for password logins (repeatable)\n"
    "  --accounts-file PATH     accounts, one NAME:PASSWORD a line\n"
    "  --allow-anonymous        accept anonymous logins\n"
    "  --ticket-secret HEX      secret shared with the instance that issues or\n"
    "                           accepts tickets (ticket logins need it)\n"
    "  --redirect ADDR:PORT     answer every credential login with a redirect\n"
    "                           and a ticket to this instance\n"
    "\n"
    "Session policy\n"
    "  --max-connections N      data connections a session may have (1-32, 32)\n"
    "  --half-connection MODE   client, on or off (default client)\n"
    "  --compression MODE       client, on or off (default client)\n"
    "  --encryption on|off      use_encrypt of the welcome (default on)\n"
    "  --udp-accel on|off       accept UDP acceleration offers (default on)\n"
    "  --udp-encryption on|off  encrypt the UDP path (default on)\n"
    "  --udp-port N             UDP port of the fast path; 0 any (default 0)\n"
    "  --keepalive-ms N         keep-alive interval on data connections (3000)\n"
    "  --session-timeout-ms N   drop a connection silent this long (60000)\n"
    "\n"
    "Virtual hub\n"
    "  --gateway ADDR           the gateway's address (default 10.77.0.1)\n"
    "  --netmask MASK           (default 255.255.255.0)\n"
    "  --pool-start ADDR        first address handed out (default 10.77.0.10)\n"
    "  --dns ADDR,ADDR          the two DNS servers (default 10.77.0.1,9.9.9.9)\n"
    "  --lease-seconds N        (default 86400)\n"
    "  --renewal-address ADDR   acknowledge lease renewals with this address\n"
    "                           instead of the one held\n"
    "  --renewal-router ADDR    name this router in those acknowledgements\n"
    "  --ipv6-prefix PREFIX     /64 of the DHCPv6 answers (default fd77::)\n"
    "  --no-dhcpv6              do not answer DHCPv6\n"
    "  --tap NAME               bridge the hub to this Linux TAP device instead\n"
    "                           of the built-in gateway\n"
    "\n"
    "Misbehaviour (repeatable)\n"
    "  --misbehave STEP:ACTION[=N]\n"
    "      STEP   probe, signature, hello, login, additional, session\n"
    "      ACTION close, stall, refuse=CODE, malformed, oversized, http_error,\n"
    "             no_random (hello), no_session_key (login)\n"
    "      in the session: close=FRAMES (close after that many frames went\n"
    "             to the client), stall (neither read nor write), malformed\n"
    "             (one block message of 513 blocks), oversized (one block of\n"
    "             3029 bytes), drop_keepalives, go_silent=FRAMES (stop sending\n"
    "             after that many frames, keep reading), reset=FRAMES (a TCP\n"
    "             reset after that many frames), truncate=FRAMES (half a block\n"
    "             message after that many frames, then close), flood=FRAMES\n"
    "             (that many broadcast frames to the client at once),\n"
    "             park=FRAMES (after that many frames neither read nor write\n"
    "             any more, so the client's writes fill the socket)\n"
    "      at a handshake step: reset (a TCP reset instead of the answer),\n"
    "             truncate (half of the answer, then close)\n"
    "\n"
    "  --verbose                log every event on standard error too\n"
    "  --help                   show this text\n"
    "\n"
    "Refusal codes: 2 malformed request, 8 unknown hub, 9 authentication\n"
    "failed, 10 anonymous not allowed, 11 ticket rejected, 12 too many\n"
    "connections, 13 unknown session.\n";

// Parses all of text as unsigned decimal into 64 bits, then checks it against min and max before
// narrowing to T. For example, "70000" for a uint16_t port parses as 70000 and fails the max of
// 65535 instead of wrapping; signs, spaces, trailing characters and empty text fail as well.
template <typename T>
bool parseNumber(std::string_view text, T& out, T min, T max) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses input with a valid prefix, such as "12abc", which from_chars alone would
  // accept as 12.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  // The comparison runs in 64 bits, so 4294967296 for a uint32_t field is refused here instead of
  // narrowing to 0.
  if (value < static_cast<std::uint64_t>(min) || value > static_cast<std::uint64_t>(max)) return false;
  out = static_cast<T>(value);
  return true;
}

bool parseOnOff(std::string_view text, bool& out) {
  // The comma expression assigns and returns true in one statement; on failure out is left as it
  // was, so the default survives.
  if (text == "on") return out = true, true;
  if (text == "off") return out = false, true;
  return false;
}

bool parseChoice(std::string_view text, Choice& out) {
  if (text == "client") return out = Choice::client, true;
  if (text == "on") return out = Choice::on, true;
  if (text == "off") return out = Choice::off, true;
  return false;
}

// inet_pton with AF_INET accepts only four dotted decimal parts, so "10.0.0" and host names are
// refused.
bool isIpv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Splits at the first colon, so the password may itself contain colons: "alice:pa:ss" gives name
// "alice" and password "pa:ss". An empty name is refused, an empty password is not, and entries
// are appended without checking for duplicates.
bool parseAccount(std::string_view text, std::vector<Account>& out) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  out.push_back({std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))});
  return true;
}

bool parseHex(std::string_view text, std::vector<std::uint8_t>& out) {
  // Accepts 2 to 256 hex digits, giving 1 to 128 bytes; out is cleared first, so a later
  // --ticket-secret replaces an earlier one.
  if (text.empty() || text.size() % 2 != 0 || text.size() > 256) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t byte = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    // Each byte must be exactly two hex digits: "1g" stops after one digit and fails the end
    // check.
    if (ec != std::errc() || end != text.data() + i + 2) return false;
    out.push_back(byte);
  }
  return true;
}

// Exact, case-sensitive match against the six step names.
std::optional<Step> parseStep(std::string_view text) {
  static constexpr std::pair<std::string_view, Step> kSteps[] = {
      {"probe", Step::probe}, {"signature", Step::signature},   {"hello", Step::hello},
      {"login", Step::login}, {"additional", Step::additional}, {"session", Step::session}};
  for (auto& [name, step] : kSteps) {
    if (name == text) return step;
  }
  return std::nullopt;
}

// Reads STEP:ACTION[=N], splitting at the first colon and then at the first '='. Checks run in
// order: known step, known action, session-only actions only at the session step, only session
// actions at the session step, no_random only at hello, no_session_key only at login, and finally
// the argument each action allows. For example, "session:go_silent=3" gives step session, action
// go_silent, after 3.
bool parseMisbehaviour(std::string_view text, Misbehaviour& out) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto step = parseStep(text.substr(0, colon));
  if (!step) return false;
  out.step = *step;
  std::string_view action = text.substr(colon + 1);
  std::string_view argument;
  if (auto eq = action.find('='); eq != std::string_view::npos) {
    argument = action.substr(eq + 1);
    action = action.substr(0, eq);
  }
  static constexpr std::pair<std::string_view, Action> kActions[] = {
      {"close", Action::close},
      {"stall", Action::stall},
      {"refuse", Action::refuse},
      {"malformed", Action::malformed},
      {"oversized", Action::oversized},
      {"http_error", Action::http_error},
      {"no_random", Action::no_random},
      {"no_session_key", Action::no_session_key},
      {"drop_keepalives", Action::drop_keepalives},
      {"go_silent", Action::go_silent},
      {"reset", Action::reset},
      {"truncate", Action::truncate},
      {"flood", Action::flood},
      {"park", Action::park},
  };
  bool found = false;
  for (auto& [name, value] : kActions) {
    if (name == action) {
      out.action = value;
      found = true;
    }
  }
  if (!found) return false;
  const bool session_only =
      out.action == Action::drop_keepalives || out.action == Action::go_silent || out.action == Action::flood ||
      out.action == Action::park;
  // "login:flood" and "hello:park" fail here.
  if (session_only && out.step != Step::session) return false;
  // In the session: close after N frames, stall, a malformed or an
  // oversized block message once, or the session-only actions.
  const bool session_action = session_only || out.action == Action::close || out.action == Action::stall ||
                              out.action == Action::malformed || out.action == Action::oversized ||
                              out.action == Action::reset || out.action == Action::truncate;
  // refuse, http_error, no_random and no_session_key have no session form, so "session:refuse=3"
  // fails here.
  if (out.step == Step::session && !session_action) return false;
  if (out.action == Action::no_random && out.step != Step::hello) return false;
  if (out.action == Action::no_session_key && out.step != Step::login) {
    return false;
  }
  if (out.action == Action::refuse) {
    // refuse needs a code from 1 up; "login:refuse" fails because parseNumber refuses empty text.
    return parseNumber<std::uint32_t>(argument, out.code, 1, std::numeric_limits<std::uint32_t>::max());
  }
  if (out.action == Action::flood) {
    // Without an argument a flood sends 10000 frames; an explicit count must be 1 to 16777216, so
    // "session:flood=0" fails.
    out.after = 10000;
    return argument.empty() || parseNumber<std::uint32_t>(argument, out.after, 1, 1u << 24);
  }
  // Frame counts apply only in the session; at a handshake step close, reset and truncate fall
  // through to the final check and take no argument.
  const bool counts_frames = out.action == Action::close || out.action == Action::reset ||
                             out.action == Action::truncate || out.action == Action::park;
  if (out.action == Action::go_silent || (out.step == Step::session && counts_frames)) {
    // Without an argument, after stays at the caller's value, 0 for a fresh Misbehaviour; an
    // explicit count may be 0 to 1073741824.
    return argument.empty() || parseNumber<std::uint32_t>(argument, out.after, 0, 1u << 30);
  }
  // Every remaining action takes no "=N": "hello:close=2" and "session:stall=1" fail.
  return argument.empty();
}

}  // namespace

std::string_view usageText() { return kUsage; }

// Covers every enumerator; "?" appears only for a value outside the enum, such as one made by a
// cast.
std::string_view stepName(Step step) {
  switch (step) {
    case Step::probe: return "probe";
    case Step::signature: return "signature";
    case Step::hello: return "hello";
    case Step::login: return "login";
    case Step::additional: return "additional";
    case Step::session: return "session";
  }
  return "?";
}

// Returns the first misbehaviour for the step in command-line order, so later ones for the same
// step are not seen here. The pointer stays valid only while misbehaviours is not changed.
const Misbehaviour* ServerOptions::misbehaviourAt(Step step) const {
  for (const auto& m : misbehaviours) {
    if (m.step == step) return &m;
  }
  return nullptr;
}

// On success options is set and error is empty; on failure error is set and options is empty.
// --help or -h stops at once with neither, and later arguments are not read.
ParsedOptions parseServerOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  ServerOptions o;
  // Returns a copy of result with only the message set; options is never assigned before the end,
  // so it stays empty.
  auto fail = [&](std::string message) {
    result.error = std::move(message);
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") {
      result.help = true;
      return result;
    }
    if (name == "--allow-anonymous") {
      o.allow_anonymous = true;
      continue;
    }
    if (name == "--no-dhcpv6") {
      o.dhcpv6 = false;
      continue;
    }
    if (name == "--verbose") {
      o.verbose = true;
      continue;
    }
    // A bare word such as "stray", or a single-dash option other than -h, is refused here.
    if (name.rfind("--", 0) != 0) return fail("unexpected argument '" + name + "'");
    // A value option given as the last argument, such as a lone "--port", fails instead of reading
    // past the end.
    if (i + 1 >= args.size()) return fail("option " + name + " needs a value");
    // The value is taken as it is, even if it starts with "--": "--hub --verbose" names the hub
    // "--verbose".
    const std::string& value = args[++i];
    auto bad = [&]() { return fail("bad value '" + value + "' for " + name); };
    // A single-valued option given twice keeps its last value; --user, --accounts-file and
    // --misbehave append instead.
    if (name == "--listen") {
      if (!isIpv4(value)) return bad();
      o.listen_address = value;
    } else if (name == "--port") {
      if (!parseNumber<std::uint16_t>(value, o.port, 0, 65535)) return bad();
    } else if (name == "--ready-file") {
      o.ready_file = value;
    } else if (name == "--events-file") {
      o.events_file = value;
    } else if (name == "--cert") {
      o.cert_file = value;
    } else if (name == "--key") {
      o.key_file = value;
    } else if (name == "--cert-out") {
      o.cert_out = value;
    } else if (name == "--client-ca") {
      o.client_ca_file = value;
    } else if (name == "--probe-status") {
      if (!parseNumber<std::uint16_t>(value, o.probe_status, 100, 999)) return bad();
    } else if (name == "--probe-body") {
      if (value.size() > 4096) return bad();
      o.probe_body = value;
    } else if (name == "--max-sessions") {
      if (!parseNumber<std::uint32_t>(value, o.max_sessions, 1, 65536)) return bad();
    } else if (name == "--handshake-timeout-ms") {
      if (!parseNumber<std::uint32_t>(value, o.handshake_timeout_ms, 10, 3600000)) return bad();
    } else if (name == "--hub") {
      // Hub names must be 1 to 255 bytes.
      if (value.empty() || value.size() > 255) return bad();
      o.hub = value;
    } else if (name == "--user") {
      if (!parseAccount(value, o.accounts)) return bad();
    } else if (name == "--accounts-file") {
      // The file is read right here, so its accounts land after any --user given earlier and
      // before any given later.
      std::ifstream in(value);
      if (!in) return fail("cannot read accounts file '" + value + "'");
      std::string line;
      while (std::getline(in, line)) {
        // Strips a trailing CR so files with CRLF line ends parse the same as LF ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Empty lines and lines starting with '#' are skipped; a line of spaces is not, and it
        // fails for having no colon.
        if (line.empty() || line[0] == '#') continue;
        if (!parseAccount(line, o.accounts)) return fail("bad line in accounts file '" + value + "'");
      }
    } else if (name == "--ticket-secret") {
      if (!parseHex(value, o.ticket_secret)) return bad();
    } else if (name == "--redirect") {
      auto colon = value.rfind(':');
      if (colon == std::string::npos) return bad();
      std::string address = value.substr(0, colon);
      in_addr a{};
      if (inet_pton(AF_INET, address.c_str(), &a) != 1) return bad();
      if (!parseNumber<std::uint16_t>(std::string_view(value).substr(colon + 1), o.redirect_port, 1, 65535)) {
        return bad();
      }
      std::array<std::uint8_t, 4> bytes{};
      // inet_pton stores the address in network byte order, so the array holds 10, 0, 0, 2 in that
      // order.
      std::memcpy(bytes.data(), &a, 4);
      o.redirect_ip = bytes;
    } else if (name == "--max-connections") {
      if (!parseNumber<std::uint32_t>(value, o.max_connections, 1, 32)) return bad();
    } else if (name == "--half-connection") {
      if (!parseChoice(value, o.half_connection)) return bad();
    } else if (name == "--compression") {
      if (!parseChoice(value, o.compression)) return bad();
    } else if (name == "--encryption") {
      if (!parseOnOff(value, o.encryption)) return bad();
    } else if (name == "--udp-accel") {
      if (!parseOnOff(value, o.udp_acceleration)) return bad();
    } else if (name == "--udp-encryption") {
      if (!parseOnOff(value, o.udp_encryption)) return bad();
    } else if (name == "--udp-port") {
      if (!parseNumber<std::uint16_t>(value, o.udp_port, 0, 65535)) return bad();
    } else if (name == "--keepalive-ms") {
      if (!parseNumber<std::uint32_t>(value, o.keepalive_ms, 10, 3600000)) return bad();
    } else if (name == "--session-timeout-ms") {
      if (!parseNumber<std::uint32_t>(value, o.session_timeout_ms, 100, 86400000)) return bad();
    } else if (name == "--gateway") {
      if (!isIpv4(value)) return bad();
      o.gateway = value;
    } else if (name == "--netmask") {
      if (!isIpv4(value)) return bad();
      o.netmask = value;
    } else if (name == "--pool-start") {
      if (!isIpv4(value)) return bad();
      o.pool_start = value;
    } else if (name == "--dns") {
      // With no comma, substr up to npos keeps the whole value as the first server and the second
      // becomes 0.0.0.0. With two commas, the second part still holds a comma and fails isIpv4.
      auto comma = value.find(',');
      std::string first = value.substr(0, comma);
      std::string second = comma == std::string::npos ? "0.0.0.0" : value.substr(comma + 1);
      if (!isIpv4(first) || !isIpv4(second)) return bad();
      o.dns1 = first;
      o.dns2 = second;
    } else if (name == "--lease-seconds") {
      // A lease must last at least one second.
      if (!parseNumber<std::uint32_t>(value, o.lease_seconds, 1, 0xFFFFFFFFu)) return bad();
    } else if (name == "--renewal-address") {
      if (!isIpv4(value)) return bad();
      o.renewal_address = value;
    } else if (name == "--renewal-router") {
      if (!isIpv4(value)) return bad();
      o.renewal_router = value;
    } else if (name == "--ipv6-prefix") {
      in6_addr a{};
      // Must be IPv6 address text; a length suffix such as "fd77::/64" is refused by inet_pton.
      if (inet_pton(AF_INET6, value.c_str(), &a) != 1) return bad();
      o.ipv6_prefix = value;
    } else if (name == "--tap") {
      // At most 15 bytes, since a Linux interface name must fit 16 bytes with its terminator.
      if (value.empty() || value.size() >= 16) return bad();
      o.tap_device = value;
    } else if (name == "--misbehave") {
      Misbehaviour m;
      if (!parseMisbehaviour(value, m)) return bad();
      o.misbehaviours.push_back(m);
    } else {
      return fail("unknown option " + name);
    }
  }
  // Exactly one of --cert and --key is refused; with neither, the server makes its own
  // certificate.
  if (o.cert_file.empty() != o.key_file.empty()) return fail("--cert and --key go together");
  if (o.redirect_ip && o.ticket_secret.empty()) return fail("--redirect needs --ticket-secret");
  result.options = std::move(o);
  return result;
}

}  // namespace varnel::testserver
