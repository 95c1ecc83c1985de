/*
 * Turns the engine's address and route commands, a netsh address command and BSD-style route
 * commands, into `ip` invocations on the tunnel device and its own routing table, and keeps the
 * policy rules that send traffic without the engine's mark into that table. HostCommandRunner::run
 * checks the binding, translates the command, installs the rule pair for the added route's prefix
 * length through ensureRules, runs the lines through the inner runner and records what succeeded
 * in address_, routes_ and ipv6_refused_. restore compares that record and rules4_/rules6_ with
 * the kernel's tables and puts back whatever is missing. release and removeLeftovers take rules
 * away again. bindTunnel must come first: until then run returns NoDevice and restore returns
 * false.
 */
#include "platform/host_command_runner.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "platform/host_addresses.h"
#include "platform/route_netlink.h"
#include "platform/tun_interfaces.h"

namespace varnel {
namespace {

// Everything of the address command up to its adapter name, which must follow this text at once;
// kNetshStatic must follow the name's closing quote.
constexpr std::string_view kNetshPrefix = "netsh interface ip set address name=\"";
constexpr std::string_view kNetshStatic = "\" static ";
// The priority of the host's main-table rule, where the tunnel's rules go
// right before when the host has no rule of its own.
constexpr std::uint32_t kDefaultMainRulePriority = 32766;
// The time limit (10 s) for every rule and route command this file issues itself, as opposed to
// the caller's limit that run passes on to translated commands.
constexpr std::uint32_t kRuleCommandTimeLimitMs = 10000;

// Dotted decimal as the engine writes it: four parts of one to three
// digits, no leading zeros, each at most 255.
std::optional<std::uint32_t> strictIpv4(std::string_view text) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0 || end > 3) return std::nullopt;
    std::string_view digits = text.substr(0, end);
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    unsigned number = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || number > 255) return std::nullopt;
    value = (value << 8) | number;
    text.remove_prefix(part < 3 ? end + 1 : end);
  }
  return value;
}

std::optional<std::uint32_t> strictPrefix(std::string_view text) {
  // One or two digits without a leading zero, from 0 to 32: "24" gives 24 and "0" is accepted,
  // while "07" and "33" are not.
  if (text.empty() || text.size() > 2 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned number = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || ptr != text.data() + text.size() || number > 32) return std::nullopt;
  return number;
}

// Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined; maskOf(24) is
// 0xFFFFFF00.
std::uint32_t maskOf(std::uint32_t prefix) { return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }

// Not 0.0.0.0/8, loopback, multicast or the reserved block above it.
bool isUnicastHost(std::uint32_t address) {
  std::uint32_t first = address >> 24;
  // Judged by the first octet alone: 10.x passes, while 0.x, 127.x and 224.x or above fail.
  return first != 0 && first != 127 && first < 224;
}

// "N/P" with N already masked by P.
std::optional<std::string> networkText(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<std::uint32_t> network = strictIpv4(text.substr(0, slash));
  std::optional<std::uint32_t> prefix = strictPrefix(text.substr(slash + 1));
  if (!network || !prefix || (*network & ~maskOf(*prefix)) != 0) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> hostText(std::string_view text) {
  std::optional<std::uint32_t> address = strictIpv4(text);
  if (!address || !isUnicastHost(*address)) return std::nullopt;
  return std::string(text);
}

std::string dottedText(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string tableText(std::uint32_t table) { return std::to_string(table); }
const std::string& protocolText() {
  // Built once on first use, then shared by every command.
  static const std::string text = std::to_string(kRoutingProtocol);
  return text;
}
std::string markText() {
  char text[16];
  // Written in hex with a 0x prefix, a form `ip rule` reads for fwmark.
  std::snprintf(text, sizeof text, "0x%x", kOwnTrafficMark);
  return text;
}

// What the address command sets: the address and its prefix length.
struct NetshValues {
  std::uint32_t address = 0;
  std::uint32_t prefix = 0;
};

Result<NetshValues> parseNetsh(std::string_view text, std::string_view logical_adapter) {
  // Only the exact shape is accepted: kNetshPrefix, the name of the configured adapter,
  // kNetshStatic, then address, mask and gateway separated by single spaces. Other spacing or
  // another adapter gives InvalidArgument.
  if (!text.starts_with(kNetshPrefix)) return EngineError::InvalidArgument;
  text.remove_prefix(kNetshPrefix.size());
  std::size_t name_end = text.find('"');
  if (name_end == std::string_view::npos) return EngineError::InvalidArgument;
  std::string_view adapter = text.substr(0, name_end);
  if (adapter != logical_adapter) return EngineError::InvalidArgument;
  text.remove_prefix(name_end);
  if (!text.starts_with(kNetshStatic)) return EngineError::InvalidArgument;
  text.remove_prefix(kNetshStatic.size());

  // The first two values end at a space and the third takes the rest, so extra trailing words make
  // the gateway fail strictIpv4.
  std::array<std::string_view, 3> values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::size_t end = i < 2 ? text.find(' ') : text.size();
    if (end == std::string_view::npos) return EngineError::InvalidArgument;
    values[i] = text.substr(0, end);
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  std::optional<std::uint32_t> address = strictIpv4(values[0]);
  std::optional<std::uint32_t> mask = strictIpv4(values[1]);
  std::optional<std::uint32_t> gateway = strictIpv4(values[2]);
  if (!address || !mask || !gateway || !isUnicastHost(*address)) return EngineError::InvalidArgument;
  std::uint32_t prefix = 0;
  while (prefix < 32 && (*mask & (0x80000000u >> prefix)) != 0) ++prefix;
  if (prefix == 0 || maskOf(prefix) != *mask) return EngineError::InvalidArgument;
  if (*gateway != 0 && !isUnicastHost(*gateway)) return EngineError::InvalidArgument;
  return NetshValues{*address, prefix};
}

// Four lines for a prefix under 32 and three for a /32: flush, add without a prefix route, link
// up, then the network's route in the tunnel table. restore depends on this order when it takes
// the last line as the network route.
std::vector<CommandLine> addressCommands(const NetshValues& values, const TunnelTarget& tunnel) {
  const std::string& ip = ipProgramPath();
  const std::string address = dottedText(values.address);
  const std::string table = tableText(tunnel.table);
  std::vector<CommandLine> commands{
      {ip, "-4", "address", "flush", "dev", tunnel.device},
      // Without the kernel's own route of the network: it would go into the
      // main table, where the session's own connections would follow it
      // into the tunnel when the server is inside that network.
      {ip, "-4", "address", "add", address + "/" + std::to_string(values.prefix), "dev", tunnel.device,
       "noprefixroute"},
      {ip, "link", "set", "dev", tunnel.device, "up"},
  };
  if (values.prefix < 32) {
    const std::uint32_t network = values.address & maskOf(values.prefix);
    commands.push_back({ip, "-4", "route", "replace", dottedText(network) + "/" + std::to_string(values.prefix),
                        "dev", tunnel.device, "table", table, "proto", protocolText(), "scope", "link", "src",
                        address});
  }
  return commands;
}

Result<std::vector<CommandLine>> translateRoute(std::span<const std::string> argv, const TunnelTarget& tunnel) {
  const std::string& ip = ipProgramPath();
  const std::string table = tableText(tunnel.table);
  // Matches only when argv has exactly as many words as the pattern and every non-empty pattern
  // word is equal; an empty pattern word accepts any word in its place.
  auto is = [&](std::initializer_list<std::string_view> words) {
    if (argv.size() != words.size()) return false;
    std::size_t i = 0;
    for (std::string_view word : words) {
      if (!word.empty() && argv[i] != word) return false;
      ++i;
    }
    return true;
  };
  auto onTunnel = [&](CommandLine command) {
    command.insert(command.end(), {"dev", tunnel.device, "table", table});
    return command;
  };
  // Every added route goes through the tunnel device in the session's table and carries the
  // engine's protocol, which removeLeftovers looks for. onlink makes the kernel take the gateway
  // as directly attached to the device.
  auto added = [&](const std::string& destination, const std::string& gateway) {
    CommandLine command = onTunnel({ip, "-4", "route", "add", destination, "via", gateway});
    command.insert(command.end(), {"onlink", "proto", protocolText()});
    return std::vector<CommandLine>{std::move(command)};
  };

  // Patterns are tried in order and only these exact shapes are translated; anything else,
  // including an IPv6 command of another shape, gives InvalidArgument.
  if (is({"route", "add", "default", ""})) {
    std::optional<std::string> gateway = hostText(argv[3]);
    if (!gateway) return EngineError::InvalidArgument;
    return added("default", *gateway);
  }
  if (is({"route", "add", "-net", "", ""})) {
    std::optional<std::string> network = networkText(argv[3]);
    std::optional<std::string> gateway = hostText(argv[4]);
    if (!network || !gateway) return EngineError::InvalidArgument;
    return added(*network, *gateway);
  }
  if (is({"route", "delete", "-host", ""})) {
    if (!strictIpv4(argv[3])) return EngineError::InvalidArgument;
    // A host deletion is written as the /32 route it stands for.
    return std::vector<CommandLine>{onTunnel({ip, "-4", "route", "del", argv[3] + "/32"})};
  }
  if (is({"route", "delete", "default"})) {
    return std::vector<CommandLine>{onTunnel({ip, "-4", "route", "del", "default"})};
  }
  if (is({"route", "delete", "-net", ""})) {
    std::optional<std::string> network = networkText(argv[3]);
    if (!network) return EngineError::InvalidArgument;
    return std::vector<CommandLine>{onTunnel({ip, "-4", "route", "del", *network})};
  }
  // The refusal is an unreachable default in the session's table with no device, so the kernel
  // refuses IPv6 traffic whose lookup ends there.
  if (is({"route", "add", "-inet6", "default", "::1", "-reject"})) {
    return std::vector<CommandLine>{
        {ip, "-6", "route", "add", "unreachable", "default", "table", table, "proto", protocolText()}};
  }
  if (is({"route", "delete", "-inet6", "default"})) {
    return std::vector<CommandLine>{{ip, "-6", "route", "del", "unreachable", "default", "table", table}};
  }
  return EngineError::InvalidArgument;
}

// The address command comes as three words; the whole netsh command line is the third.
bool isNetsh(std::span<const std::string> argv) { return argv.size() == 3 && argv[0] == "cmd.exe" && argv[1] == "/C"; }
bool isIpv6(std::span<const std::string> argv) { return argv.size() > 2 && argv[0] == "route" && argv[2] == "-inet6"; }
// Every address command counts as an addition, since it sets an address.
bool isAddition(std::span<const std::string> argv) { return isNetsh(argv) || (argv.size() > 1 && argv[1] == "add"); }

// The prefix length of the route an addition puts into the table (the
// address's network route for the address command, none for a /32).
std::optional<std::uint32_t> addedPrefixLength(std::span<const std::string> argv, std::string_view logical_adapter) {
  if (isNetsh(argv)) {
    Result<NetshValues> values = parseNetsh(argv[2], logical_adapter);
    if (!values || values->prefix == 32) return std::nullopt;
    return values->prefix;
  }
  // Only route additions count, and a default or IPv6 addition needs the place of length 0. The
  // -net text is only read for its length, because run has already translated, and so validated,
  // the command before it asks.
  if (argv.size() < 3 || argv[0] != "route" || argv[1] != "add") return std::nullopt;
  if (argv[2] == "default" || argv[2] == "-inet6") return 0;
  if (argv[2] == "-net" && argv.size() >= 4) {
    std::size_t slash = argv[3].find('/');
    if (slash == std::string::npos) return std::nullopt;
    return strictPrefix(std::string_view(argv[3]).substr(slash + 1));
  }
  return std::nullopt;
}

const char* familyOption(int family) { return family == AF_INET6 ? "-6" : "-4"; }

// The outcome of a command that had nothing to do.
ProcessOutcome nothingToRun() {
  ProcessOutcome outcome;
  outcome.exited = true;
  outcome.exit_code = 0;
  return outcome;
}

// A kernel without IPv6 has no IPv6 traffic to refuse.
bool hostHasIpv6() {
  int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Only EAFNOSUPPORT counts as a kernel without IPv6; any other failure to open the probe is
  // taken as IPv6 being there.
  if (probe < 0) return errno != EAFNOSUPPORT;
  ::close(probe);
  return true;
}

// The words of `ip rule` that select a rule exactly as it is: what a
// deletion names so that it takes that rule and no other.
CommandLine ruleWords(const PolicyRule& rule) {
  // Optional parts the rule lacks are left out, so the words match the rule as the kernel holds
  // it.
  CommandLine words{"pref", std::to_string(rule.priority)};
  if (rule.inverted) words.push_back("not");
  if (rule.fwmark) words.insert(words.end(), {"fwmark", std::to_string(*rule.fwmark)});
  words.insert(words.end(), {"lookup", tableText(rule.table)});
  if (rule.suppress_prefixlength) {
    words.insert(words.end(), {"suppress_prefixlength", std::to_string(*rule.suppress_prefixlength)});
  }
  words.insert(words.end(), {"protocol", std::to_string(rule.protocol)});
  return words;
}

// The places of a family's block: one for each IPv4 prefix length from 32
// down to 2 and a last one for 1 and 0; IPv6 has only the last (its one
// route in the table is the refusal, a default route).
unsigned placesOf(int family) { return family == AF_INET6 ? 1 : 32; }
// Prefix 32 maps to place 0 and prefix 24 to place 8, while 1 and 0 share place 31; every IPv6
// length maps to place 0.
unsigned placeOf(int family, std::uint32_t prefix_length) {
  if (family == AF_INET6 || prefix_length <= 1) return placesOf(family) - 1;
  return 32 - prefix_length;
}
// The suppress_prefixlength of the place's rules; none for the table's
// rule of the last place.
std::uint32_t suppressedAt(int family, unsigned place) {
  // Place p suppresses lengths up to 31 - p, so its rules only use routes of 32 - p bits or more:
  // place 8 (/24) gives 23. The last place gives 0. Because lower places hold lower priorities, a
  // host route beats a tunnel route of the same length or shorter, for every length that has a
  // pair.
  return place + 1 == placesOf(family) ? 0 : 31 - place;
}

bool inTunnelTableRange(std::uint32_t table) {
  // The base itself is left out, as bindTunnel refuses interface index 0; removeLeftovers treats
  // the table minus the base as an interface index.
  return table >= kTunnelTableBase && table - kTunnelTableBase < kTunnelTableSpan && table != kTunnelTableBase;
}

// The engine's rule to a session's table, and its rule of the host's main
// table (which always suppresses the shorter routes).
bool isOwnFwmarkRule(const PolicyRule& rule) {
  // The check covers protocol, the inverted own mark, a plain table lookup and a table in the
  // tunnel range, with or without a suppress_prefixlength under 32. So it matches the tunnel rule
  // of every place, whichever session's table it names.
  return rule.protocol == kRoutingProtocol && rule.inverted && rule.fwmark == kOwnTrafficMark && !rule.narrowed &&
         rule.action == FR_ACT_TO_TBL && inTunnelTableRange(rule.table) &&
         (!rule.suppress_prefixlength || *rule.suppress_prefixlength < 32);
}
bool isOwnSuppressRule(const PolicyRule& rule) {
  // The main-table half of a pair must carry a suppress_prefixlength, as every main rule that
  // pairCommands writes does.
  return rule.protocol == kRoutingProtocol && rule.inverted && rule.fwmark == kOwnTrafficMark && !rule.narrowed &&
         rule.action == FR_ACT_TO_TBL && rule.table == RT_TABLE_MAIN && rule.suppress_prefixlength &&
         *rule.suppress_prefixlength < 32;
}

// An IPv4 route's destination, first dotted part most significant.
std::uint32_t ipv4Of(const TableRoute& route) {
  // destination holds the address in network byte order, with the first byte as the top octet.
  return std::uint32_t{route.destination[0]} << 24 | std::uint32_t{route.destination[1]} << 16 |
         std::uint32_t{route.destination[2]} << 8 | route.destination[3];
}

std::string destinationText(const TableRoute& route) {
  // Zeroed, so a failed inet_ntop leaves an empty name before the slash.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(route.family, route.destination.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(route.prefix_length);
}

const char* routeTypeWord(std::uint8_t type) {
  switch (type) {
    case RTN_UNREACHABLE:
      return "unreachable";
    case RTN_BLACKHOLE:
      return "blackhole";
    case RTN_PROHIBIT:
      return "prohibit";
    case RTN_THROW:
      return "throw";
    // Any type not listed, local included, is written as unicast.
    default:
      return "unicast";
  }
}

}  // namespace

Result<std::vector<CommandLine>> translateHostCommand(std::span<const std::string> argv,
                                                      std::string_view logical_adapter, const TunnelTarget& tunnel) {
  // The table must lie in the tunnel range before any command is built, so no translated line
  // names a table outside it.
  if (!inTunnelTableRange(tunnel.table)) return EngineError::InvalidArgument;
  // The IPv6 refusal is a route of the table alone, on no interface.
  if (!isIpv6(argv) && !isValidKernelInterfaceName(tunnel.device)) return EngineError::InvalidArgument;
  if (isNetsh(argv)) {
    Result<NetshValues> values = parseNetsh(argv[2], logical_adapter);
    if (!values) return values.error();
    return addressCommands(*values, tunnel);
  }
  // A word list that does not start with route, including an empty one, is refused.
  if (!argv.empty() && argv[0] == "route") return translateRoute(argv, tunnel);
  return EngineError::InvalidArgument;
}

std::optional<TunnelTarget> HostCommandRunner::target() const {
  // Index 0 means unbound. The name is looked up each time, so a vanished interface gives no
  // target and a renamed one gives its current name.
  if (interface_index_ == 0) return std::nullopt;
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(interface_index_, name) == nullptr) return std::nullopt;
  // if_indextoname writes a NUL-terminated name, and strnlen still keeps the copy within the
  // buffer.
  TunnelTarget tunnel{std::string(name, ::strnlen(name, sizeof name)), table()};
  if (!isValidKernelInterfaceName(tunnel.device)) return std::nullopt;
  return tunnel;
}

Result<ProcessOutcome> HostCommandRunner::runLines(const std::vector<CommandLine>& commands,
                                                   std::uint32_t time_limit_ms) {
  // An empty list succeeds as nothingToRun. Lines run in order and the first that does not succeed
  // ends the run with its outcome; an error from the runner is passed on as an error.
  ProcessOutcome last = nothingToRun();
  for (const CommandLine& command : commands) {
    Result<ProcessOutcome> outcome = inner_->run(command, time_limit_ms);
    if (!outcome) return outcome.error();
    last = *outcome;
    if (!last.succeeded()) break;
  }
  return last;
}

Result<ProcessOutcome> HostCommandRunner::run(std::span<const std::string> argv, std::uint32_t time_limit_ms) {
  // The order is fixed: binding, IPv6 check, target, translation, rules, commands, record.
  // Translation comes before ensureRules, so a refused command never installs a rule pair, and
  // record only runs once every line has succeeded.
  if (!bound()) return EngineError::NoDevice;
  const bool ipv6 = isIpv6(argv);
  // Without IPv6 in the kernel the command is reported as done; nothing is run or recorded.
  if (ipv6 && !hostHasIpv6()) {
    return nothingToRun();
  }
  std::optional<TunnelTarget> tunnel = target();
  if (!tunnel && !ipv6) {
    // The interface is gone, and the kernel dropped its addresses and
    // routes with it: a deletion has nothing left to do.
    if (isAddition(argv)) return EngineError::NoDevice;
    return nothingToRun();
  }
  Result<std::vector<CommandLine>> commands =
      translateHostCommand(argv, logical_adapter_, tunnel ? *tunnel : TunnelTarget{"", table()});
  if (!commands) return commands.error();
  // Rules go in before the route they select, and a failed rule pair stops the command before any
  // of its lines run.
  if (std::optional<std::uint32_t> length = addedPrefixLength(argv, logical_adapter_)) {
    if (Status rules = ensureRules(ipv6 ? AF_INET6 : AF_INET, *length); !rules) return rules.error();
  }
  Result<ProcessOutcome> outcome = runLines(*commands, time_limit_ms);
  if (outcome && outcome->succeeded()) record(argv);
  return outcome;
}

void HostCommandRunner::record(std::span<const std::string> argv) {
  if (isNetsh(argv)) {
    Result<NetshValues> values = parseNetsh(argv[2], logical_adapter_);
    if (!values) return;
    // The unmasked address is held in the entry's network field, since restore compares it with
    // the interface's addresses.
    address_ = TableEntry{values->address, values->prefix, 0};
    routes_.clear();  // the flush took every route through the tunnel with the old address
    return;
  }
  if (isIpv6(argv)) {
    // Only the exact add and delete shapes get this far, so add sets the flag and delete clears
    // it.
    ipv6_refused_ = argv[1] == "add";
    return;
  }
  TableEntry entry;
  // Only shapes that translateRoute accepted reach here; a part that fails to parse falls back to
  // 0. A default deletion has three words, so its gateway stays 0.
  if (argv.size() >= 3 && argv[2] == "default") {
    entry = TableEntry{0, 0, argv.size() == 4 ? strictIpv4(argv[3]).value_or(0) : 0};
  } else if (argv.size() >= 4 && argv[2] == "-net") {
    std::size_t slash = argv[3].find('/');
    // The slash is there, because networkText required it during translation.
    entry.network = strictIpv4(std::string_view(argv[3]).substr(0, slash)).value_or(0);
    entry.prefix = strictPrefix(std::string_view(argv[3]).substr(slash + 1)).value_or(0);
    entry.gateway = argv.size() == 5 ? strictIpv4(argv[4]).value_or(0) : 0;
  } else if (argv.size() == 4 && argv[2] == "-host") {
    entry = TableEntry{strictIpv4(argv[3]).value_or(0), 32, 0};
  } else {
    return;
  }
  auto same_destination = [&](const TableEntry& held) {
    return held.network == entry.network && held.prefix == entry.prefix;
  };
  std::erase_if(routes_, same_destination);
  if (argv[1] == "add") routes_.push_back(entry);
}

std::vector<CommandLine> HostCommandRunner::pairCommands(int family, const RuleSet& set, unsigned place,
                                                        bool add) const {
  const std::string& ip = ipProgramPath();
  const char* verb = add ? "add" : "del";
  const std::string mark = markText();
  const std::string suppressed = std::to_string(suppressedAt(family, place));
  // Each place takes two priorities: base + 2p for the main rule and one more for the tunnel rule.
  // With base 32702, place 8 uses 32718 and 32719, both suppressing length 23.
  const std::uint32_t priority = set.base + 2 * place;
  CommandLine tunnel{ip, familyOption(family), "rule", verb, "pref", std::to_string(priority + 1), "not", "fwmark",
                     mark, "lookup", tableText(table())};
  // Only the last place's tunnel rule leaves out suppress_prefixlength, so it uses every route of
  // the tunnel table, the default included.
  if (place + 1 != placesOf(family)) tunnel.insert(tunnel.end(), {"suppress_prefixlength", suppressed});
  tunnel.insert(tunnel.end(), {"protocol", protocolText()});
  // The main rule comes first in the list; the undo in ensureRules and index 0 in removeRules
  // depend on that.
  return {
      {ip, familyOption(family), "rule", verb, "pref", std::to_string(priority), "not", "fwmark", mark, "lookup",
       "main", "suppress_prefixlength", suppressed, "protocol", protocolText()},
      std::move(tunnel),
  };
}

Status HostCommandRunner::ensureRules(int family, std::uint32_t prefix_length) {
  RuleSet& set = family == AF_INET6 ? rules6_ : rules4_;
  const unsigned place = placeOf(family, prefix_length);
  // pairs holds one bit per place, and a place whose bit is set needs no command.
  if ((set.pairs >> place & 1) != 0) return success();
  // The base is chosen once per family, at its first pair, and kept until removeRules resets the
  // set.
  if (!set.placed) {
    Result<std::vector<PolicyRule>> rules = dumpRules(family);
    if (!rules) return rules.error();
    // The block ends right before the host's first rule after the local
    // table's, so the host's own rules come after the tunnel's; never at 0,
    // which the local table's rule holds.
    std::uint32_t first = kDefaultMainRulePriority;
    for (const PolicyRule& rule : *rules) {
      if (rule.priority > 0) first = std::min(first, rule.priority);
    }
    const std::uint32_t block = 2 * placesOf(family);
    // With the host's lowest nonzero priority at 32766 and IPv4's 32 places, block is 64 and base
    // is 32702, so the places fill 32702 to 32765. If that first priority is no more than the
    // block size, base becomes 1.
    set.base = first > block ? first - block : 1;
    set.placed = true;
  }
  std::vector<CommandLine> commands = pairCommands(family, set, place, true);
  Result<ProcessOutcome> outcome = runLines(commands, kRuleCommandTimeLimitMs);
  if (outcome && outcome->succeeded()) {
    // The bit is set only once both rules are in.
    set.pairs |= std::uint64_t{1} << place;
    return success();
  }
  // Half a pair is none: the first one goes again.
  std::vector<CommandLine> undo = pairCommands(family, set, place, false);
  (void)inner_->run(undo.front(), kRuleCommandTimeLimitMs);
  return EngineError::CommandFailed;
}

void HostCommandRunner::removeRules(int family) {
  RuleSet& set = family == AF_INET6 ? rules6_ : rules4_;
  // Nothing was placed, so only the base is forgotten.
  if (set.pairs == 0) {
    set = RuleSet{};
    return;
  }
  // The first rule of a pair names no table: it is this session's only
  // while no other session's rule follows it. Once this session's interface
  // was gone, the next session took its rules for a killed session's,
  // removed them and may have put its own in the same places.
  Result<std::vector<PolicyRule>> rules = dumpRules(family);
  // If the dump failed, every main rule is taken as this session's and deleted.
  for (unsigned place = 0; place < placesOf(family); ++place) {
    if ((set.pairs >> place & 1) == 0) continue;
    const std::uint32_t priority = set.base + 2 * place;
    bool first_is_ours = true;
    if (rules) {
      for (const PolicyRule& rule : *rules) {
        // Another session's tunnel rule at the next priority means the main rule here is that
        // session's, so it stays. The tunnel rule, which names this session's table, is deleted in
        // any case, and every result is ignored.
        if (rule.priority == priority + 1 && isOwnFwmarkRule(rule) && rule.table != table()) first_is_ours = false;
      }
    }
    std::vector<CommandLine> commands = pairCommands(family, set, place, false);
    if (first_is_ours) (void)inner_->run(commands[0], kRuleCommandTimeLimitMs);
    (void)inner_->run(commands[1], kRuleCommandTimeLimitMs);
  }
  // The set is reset whatever the commands did, so the next ensureRules places a new block.
  set = RuleSet{};
}

void HostCommandRunner::removeLeftovers() {
  const std::string& ip = ipProgramPath();
  std::size_t removed = 0;
  for (int family : {AF_INET, AF_INET6}) {
    Result<std::vector<PolicyRule>> rules = dumpRules(family);
    if (!rules) continue;
    // A killed session's rule leads to a table whose interface is gone; its
    // first rule is the one right before it. A live session's (of this
    // process or another) stays as it is.
    std::vector<std::uint32_t> live_fwmark_priorities;
    // First pass: the priorities of tunnel rules whose interface still exists. The second pass
    // uses them to tell whether a live tunnel rule follows a main rule.
    for (const PolicyRule& rule : *rules) {
      if (isOwnFwmarkRule(rule) && linkState(rule.table - kTunnelTableBase).exists) {
        live_fwmark_priorities.push_back(rule.priority);
      }
    }
    for (const PolicyRule& rule : *rules) {
      bool stale = false;
      if (isOwnFwmarkRule(rule)) {
        stale = !linkState(rule.table - kTunnelTableBase).exists;
      } else if (isOwnSuppressRule(rule)) {
        // A main rule is stale unless a live tunnel rule sits at the very next priority, as in the
        // layout of pairCommands.
        stale = std::find(live_fwmark_priorities.begin(), live_fwmark_priorities.end(), rule.priority + 1) ==
                live_fwmark_priorities.end();
      }
      if (!stale) continue;
      CommandLine command{ip, familyOption(family), "rule", "del"};
      CommandLine words = ruleWords(rule);
      // The full rule words make the deletion take this one rule.
      command.insert(command.end(), words.begin(), words.end());
      if (Result<ProcessOutcome> outcome = inner_->run(command, kRuleCommandTimeLimitMs);
          outcome && outcome->succeeded()) {
        // Only deletions that succeeded count toward the warning.
        ++removed;
      }
      // A stale tunnel rule's table is also emptied of routes with the engine's protocol, each
      // named by type, destination and table; the results are ignored.
      if (!isOwnFwmarkRule(rule)) continue;
      Result<std::vector<TableRoute>> routes = dumpTableRoutes(family, rule.table);
      if (!routes) continue;
      for (const TableRoute& route : *routes) {
        if (route.protocol != kRoutingProtocol) continue;
        (void)inner_->run(CommandLine{ip, familyOption(family), "route", "del", routeTypeWord(route.type),
                                      destinationText(route), "table", tableText(rule.table)},
                          kRuleCommandTimeLimitMs);
      }
    }
  }
  if (removed > 0) logWarning("[ROUTING] Removed %zu routing rule(s) that an ended session left behind", removed);
}

Status HostCommandRunner::bindTunnel(std::uint32_t interface_index) {
  // The index must be nonzero and below the span, so its table falls inside the tunnel range.
  if (interface_index == 0 || interface_index >= kTunnelTableSpan) return EngineError::InvalidArgument;
  // Never another interface of the host's (its loopback, an uplink).
  if (!isTunnelInterfaceOfThisProcess(interface_index)) return EngineError::NoDevice;
  // release runs while the old index is still held, so the old binding's refusal and rules go
  // before the new index replaces it. Leftovers of ended sessions are cleared before this session
  // adds any rule.
  release();
  removeLeftovers();
  interface_index_ = interface_index;
  return success();
}

Result<bool> HostCommandRunner::restore() {
  // Returns false when unbound or when nothing is missing, and true after putting things back. It
  // returns an error if a table cannot be read, a command fails or a stop is requested.
  if (!bound()) return false;
  std::optional<TunnelTarget> tunnel = target();
  if (!tunnel) return EngineError::NoDevice;
  std::vector<CommandLine> put_back;
  std::vector<std::string> what;
  const std::string& ip = ipProgramPath();

  Result<std::vector<TableRoute>> held4 = dumpTableRoutes(AF_INET, table());
  if (!held4) return held4.error();
  bool address_missing = false;
  if (address_) {
    Result<std::vector<InterfaceAddress>> addresses = systemHostAddressBook().ipv4Addresses();
    if (!addresses) return addresses.error();
    // The address counts as present only on this interface, with the same address and prefix
    // length.
    address_missing = std::none_of(addresses->begin(), addresses->end(), [&](const InterfaceAddress& held) {
      return held.interface_index == interface_index_ && held.address == address_->network &&
             held.prefix_length == address_->prefix;
    });
    if (!address_missing) {
      // Without its local route the kernel no longer takes what comes to
      // the address for its own: nothing the tunnel brings reaches the
      // host. The address set again brings it back.
      Result<std::vector<TableRoute>> local = dumpTableRoutes(AF_INET, RT_TABLE_LOCAL);
      if (!local) return local.error();
      // Even with the address listed, a missing /32 local route for it on this interface makes it
      // count as missing.
      address_missing = std::none_of(local->begin(), local->end(), [&](const TableRoute& route) {
        return route.type == RTN_LOCAL && route.prefix_length == 32 && route.interface_index == interface_index_ &&
               ipv4Of(route) == address_->network;
      });
    }
    if (address_missing) {
      // The whole address sequence is queued again: flush, add, up and the network route.
      std::vector<CommandLine> again = addressCommands(NetshValues{address_->network, address_->prefix}, *tunnel);
      put_back.insert(put_back.end(), again.begin(), again.end());
      what.push_back("the tunnel's address " + dottedText(address_->network) + "/" + std::to_string(address_->prefix));
    }
  }
  auto held = [&](std::uint32_t network, std::uint32_t prefix) {
    return std::any_of(held4->begin(), held4->end(), [&](const TableRoute& route) {
      // A default (prefix 0) matches any length-0 route on the interface; any other route must
      // also match the network. Gateways are not compared.
      return route.prefix_length == prefix && route.interface_index == interface_index_ &&
             (prefix == 0 || ipv4Of(route) == network);
    });
  };
  // When the address is put back its network route comes with it, so this check only runs when the
  // address stayed.
  if (address_ && !address_missing && address_->prefix < 32) {
    std::uint32_t network = address_->network & maskOf(address_->prefix);
    if (!held(network, address_->prefix)) {
      put_back.push_back(addressCommands(NetshValues{address_->network, address_->prefix}, *tunnel).back());
      what.push_back("the route of the tunnel's network");
    }
  }
  for (const TableEntry& route : routes_) {
    // With the address gone, the kernel dropped every route through the
    // tunnel.
    if (!address_missing && held(route.network, route.prefix)) continue;
    const std::string destination =
        route.prefix == 0 ? std::string("default") : dottedText(route.network) + "/" + std::to_string(route.prefix);
    // replace works whether or not the route has come back in the meantime; a zero gateway leaves
    // out via.
    CommandLine command{ip, "-4", "route", "replace", destination};
    if (route.gateway != 0) command.insert(command.end(), {"via", dottedText(route.gateway)});
    command.insert(command.end(),
                   {"dev", tunnel->device, "table", tableText(table()), "onlink", "proto", protocolText()});
    put_back.push_back(std::move(command));
    // With the address missing, its own entry in the list already covers these routes, so they are
    // not listed one by one.
    if (!address_missing) what.push_back("the route " + destination);
  }
  if (ipv6_refused_) {
    Result<std::vector<TableRoute>> held6 = dumpTableRoutes(AF_INET6, table());
    if (!held6) return held6.error();
    bool refused = std::any_of(held6->begin(), held6->end(), [](const TableRoute& route) {
      // Any unreachable default in the table counts as the refusal.
      return route.type == RTN_UNREACHABLE && route.prefix_length == 0;
    });
    if (!refused) {
      put_back.push_back(
          {ip, "-6", "route", "replace", "unreachable", "default", "table", tableText(table()), "proto", protocolText()});
      what.push_back("the IPv6 refusal");
    }
  }
  for (int family : {AF_INET, AF_INET6}) {
    RuleSet& set = family == AF_INET6 ? rules6_ : rules4_;
    if (set.pairs == 0) continue;
    Result<std::vector<PolicyRule>> rules = dumpRules(family);
    if (!rules) return rules.error();
    // A main rule must be the engine's and carry the place's suppressed length. A tunnel rule must
    // name this session's table and carry that length, or none at the last place.
    auto present = [&](std::uint32_t priority, bool of_main, std::uint32_t suppressed, bool suppressing) {
      return std::any_of(rules->begin(), rules->end(), [&](const PolicyRule& rule) {
        if (rule.priority != priority) return false;
        if (of_main) return isOwnSuppressRule(rule) && rule.suppress_prefixlength == suppressed;
        return isOwnFwmarkRule(rule) && rule.table == table() &&
               (suppressing ? rule.suppress_prefixlength == suppressed : !rule.suppress_prefixlength);
      });
    };
    const char* family_name = family == AF_INET6 ? "IPv6" : "IPv4";
    for (unsigned place = 0; place < placesOf(family); ++place) {
      if ((set.pairs >> place & 1) == 0) continue;
      const std::uint32_t priority = set.base + 2 * place;
      const std::uint32_t suppressed = suppressedAt(family, place);
      std::vector<CommandLine> pair = pairCommands(family, set, place, true);
      if (!present(priority, true, suppressed, true)) {
        put_back.push_back(pair[0]);
        what.push_back(std::string("the ") + family_name + " rule of the host's own routes at " +
                       std::to_string(priority));
      }
      // The two rules of a pair are checked and queued apart, so only a missing half is added.
      if (!present(priority + 1, false, suppressed, place + 1 != placesOf(family))) {
        put_back.push_back(pair[1]);
        what.push_back(std::string("the ") + family_name + " rule of the tunnel's table at " +
                       std::to_string(priority + 1));
      }
    }
  }
  // Lines run in the order they were queued: address, network route, routes, IPv6 refusal, then
  // rules.
  if (put_back.empty()) return false;
  std::string listed;
  for (const std::string& item : what) listed += (listed.empty() ? "" : ", ") + item;
  logWarning("[ROUTING] Putting back what was removed of the tunnel's routing: %s", listed.c_str());
  for (const CommandLine& command : put_back) {
    // A stop request is checked before each command. The first failure ends the restore, and
    // whatever is still queued is not put back.
    if (stopping_ != nullptr && stopping_->isSet()) return EngineError::Cancelled;
    Result<ProcessOutcome> outcome = inner_->run(command, kRuleCommandTimeLimitMs);
    if (!outcome || !outcome->succeeded()) return EngineError::CommandFailed;
  }
  return true;
}

void HostCommandRunner::release() {
  // Deleted only when a refusal was recorded and the runner is still bound; the result is ignored.
  if (ipv6_refused_ && bound()) {
    (void)inner_->run(CommandLine{ipProgramPath(), "-6", "route", "del", "unreachable", "default", "table",
                                  tableText(table())},
                      kRuleCommandTimeLimitMs);
  }
  removeRules(AF_INET);
  removeRules(AF_INET6);
  // The record is dropped and the index zeroed, so target() gives nothing until bindTunnel runs
  // again.
  ipv6_refused_ = false;
  address_.reset();
  routes_.clear();
  interface_index_ = 0;
}

const std::string& ipProgramPath() {
  static const std::string path = [] {
    // Never a search of PATH: these commands may run holding CAP_NET_ADMIN,
    // and a PATH of the user's could name any program. Without `ip` in the
    // system folders the first place is used and the command fails to start.
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      // The first executable candidate is used and kept for the life of the process.
      if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::string("/usr/sbin/ip");
  }();
  return path;
}

}  // namespace varnel
