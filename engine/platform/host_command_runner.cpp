#include "platform/host_command_runner.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "platform/tun_interfaces.h"

namespace varnel {
namespace {

constexpr std::string_view kNetshPrefix = "netsh interface ip set address name=\"";
constexpr std::string_view kNetshStatic = "\" static ";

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
  if (text.empty() || text.size() > 2 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned number = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || ptr != text.data() + text.size() || number > 32) return std::nullopt;
  return number;
}

std::uint32_t maskOf(std::uint32_t prefix) { return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }

// Not 0.0.0.0/8, loopback, multicast or the reserved block above it.
bool isUnicastHost(std::uint32_t address) {
  std::uint32_t first = address >> 24;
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

std::optional<std::string> tunnelName(std::string_view logical_adapter) {
  std::optional<std::string> name = tunnelInterfaceFor(logical_adapter);
  if (!name || !isValidKernelInterfaceName(*name)) return std::nullopt;
  return name;
}

Result<std::vector<CommandLine>> translateNetsh(std::string_view text, std::string_view logical_adapter) {
  if (!text.starts_with(kNetshPrefix)) return EngineError::InvalidArgument;
  text.remove_prefix(kNetshPrefix.size());
  std::size_t name_end = text.find('"');
  if (name_end == std::string_view::npos) return EngineError::InvalidArgument;
  std::string_view adapter = text.substr(0, name_end);
  if (adapter != logical_adapter) return EngineError::InvalidArgument;
  text.remove_prefix(name_end);
  if (!text.starts_with(kNetshStatic)) return EngineError::InvalidArgument;
  text.remove_prefix(kNetshStatic.size());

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

  std::optional<std::string> dev = tunnelName(logical_adapter);
  if (!dev) return EngineError::InvalidArgument;
  std::string with_prefix = std::string(values[0]) + "/" + std::to_string(prefix);
  return std::vector<CommandLine>{
      {ipProgramPath(), "-4", "address", "flush", "dev", *dev},
      {ipProgramPath(), "-4", "address", "add", with_prefix, "dev", *dev},
      {ipProgramPath(), "link", "set", "dev", *dev, "up"},
  };
}

// "route add -host A G -ifp D" and "route add -host A -interface D", and
// the same with "delete": the host route to A through gateway G, or
// straight onto D's link, on an interface other than the tunnel. It keeps A
// on the path it had before the tunnel's address and routes, so it needs no
// open tunnel (it is removed after the tunnel is gone).
std::optional<Result<std::vector<CommandLine>>> translatePinnedHostRoute(std::span<const std::string> argv,
                                                                        std::string_view logical_adapter) {
  bool through_gateway = argv.size() == 7 && argv[5] == "-ifp";
  bool on_link = argv.size() == 6 && argv[4] == "-interface";
  if ((!through_gateway && !on_link) || argv[2] != "-host" || (argv[1] != "add" && argv[1] != "delete")) {
    return std::nullopt;
  }
  bool add = argv[1] == "add";
  std::optional<std::string> host = hostText(argv[3]);
  std::optional<std::string> gateway = through_gateway ? hostText(argv[4]) : std::optional<std::string>("");
  const std::string& device = argv.back();
  std::optional<std::string> tunnel = tunnelInterfaceFor(logical_adapter);
  if (!host || !gateway || !isValidKernelInterfaceName(device) || (tunnel && *tunnel == device)) {
    return Result<std::vector<CommandLine>>(EngineError::InvalidArgument);
  }
  CommandLine command{ipProgramPath(), "-4", "route", add ? "add" : "del", *host + "/32"};
  if (through_gateway) command.insert(command.end(), {"via", *gateway});
  command.insert(command.end(), {"dev", device});
  // The kernel sent to A through G on D, so G is a neighbour there.
  if (through_gateway && add) command.push_back("onlink");
  return Result<std::vector<CommandLine>>(std::vector<CommandLine>{std::move(command)});
}

Result<std::vector<CommandLine>> translateRoute(std::span<const std::string> argv, std::string_view logical_adapter) {
  if (auto pinned = translatePinnedHostRoute(argv, logical_adapter)) return std::move(*pinned);
  std::optional<std::string> dev = tunnelName(logical_adapter);
  if (!dev) return EngineError::InvalidArgument;
  const std::string& ip = ipProgramPath();
  auto is = [&](std::initializer_list<std::string_view> words) {
    if (argv.size() < words.size()) return false;
    std::size_t i = 0;
    for (std::string_view word : words) {
      if (argv[i++] != word) return false;
    }
    return true;
  };

  if (argv.size() == 4 && is({"route", "add", "default"})) {
    std::optional<std::string> gateway = hostText(argv[3]);
    if (!gateway) return EngineError::InvalidArgument;
    return std::vector<CommandLine>{{ip, "-4", "route", "add", "default", "via", *gateway, "dev", *dev, "onlink"}};
  }
  if (argv.size() == 5 && is({"route", "add", "-net"})) {
    std::optional<std::string> network = networkText(argv[3]);
    std::optional<std::string> gateway = hostText(argv[4]);
    if (!network || !gateway) return EngineError::InvalidArgument;
    return std::vector<CommandLine>{{ip, "-4", "route", "add", *network, "via", *gateway, "dev", *dev, "onlink"}};
  }
  if (argv.size() == 4 && is({"route", "delete", "-host"})) {
    std::optional<std::uint32_t> address = strictIpv4(argv[3]);
    if (!address) return EngineError::InvalidArgument;
    return std::vector<CommandLine>{{ip, "-4", "route", "del", argv[3] + "/32", "dev", *dev}};
  }
  if (argv.size() == 3 && is({"route", "delete", "default"})) {
    return std::vector<CommandLine>{{ip, "-4", "route", "del", "default", "dev", *dev}};
  }
  if (argv.size() == 4 && is({"route", "delete", "-net"})) {
    std::optional<std::string> network = networkText(argv[3]);
    if (!network) return EngineError::InvalidArgument;
    return std::vector<CommandLine>{{ip, "-4", "route", "del", *network, "dev", *dev}};
  }
  return EngineError::InvalidArgument;
}

}  // namespace

Result<std::vector<CommandLine>> translateHostCommand(std::span<const std::string> argv,
                                                      std::string_view logical_adapter) {
  if (argv.size() == 3 && argv[0] == "cmd.exe" && argv[1] == "/C") return translateNetsh(argv[2], logical_adapter);
  if (!argv.empty() && argv[0] == "route") return translateRoute(argv, logical_adapter);
  return EngineError::InvalidArgument;
}

Result<ProcessOutcome> HostCommandRunner::run(std::span<const std::string> argv, std::uint32_t time_limit_ms) {
  Result<std::vector<CommandLine>> commands = translateHostCommand(argv, logical_adapter_);
  if (!commands) return commands.error();
  ProcessOutcome last;
  for (const CommandLine& command : *commands) {
    Result<ProcessOutcome> outcome = inner_->run(command, time_limit_ms);
    if (!outcome) return outcome.error();
    last = *outcome;
    if (!last.succeeded()) break;
  }
  return last;
}

const std::string& ipProgramPath() {
  static const std::string path = [] {
    // Never a search of PATH: these commands may run holding CAP_NET_ADMIN,
    // and a PATH of the user's could name any program. Without `ip` in the
    // system folders the first place is used and the command fails to start.
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::string("/usr/sbin/ip");
  }();
  return path;
}

}  // namespace varnel
