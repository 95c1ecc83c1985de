// The host configuration commands of the engine, run on Linux. The engine
// builds its address and route commands in the forms it logs ("cmd.exe /C
// netsh interface ip set address ...", "route add -net ...");
// HostCommandRunner translates each into `ip` commands on the tunnel
// interface and runs those from argument lists. It checks every value it is
// given and runs nothing for a command it does not know.
//
// The session's routes live in a routing table of its own, chosen by
// policy rules for every packet that does not carry the engine's mark (the
// engine marks its own sockets, so its connections to the server and a
// proxy keep the host's path whatever happens to the host's routes). The
// rules come in pairs, one pair for each prefix length L of the table's
// routes, longest first, so that between the host's main table and the
// session's the longer route decides, the host's on a tie:
//   pref P    not fwmark M  lookup main    suppress_prefixlength L-1
//   pref P+1  not fwmark M  lookup <table> suppress_prefixlength L-1
// and for the full tunnel's halves and default routes (L of 1 or 0) the
// last pair:
//   pref P    not fwmark M  lookup main    suppress_prefixlength 0
//   pref P+1  not fwmark M  lookup <table>
// which keeps every route of the host's but its default routes before the
// tunnel's. Each length has its own place in a block that ends right
// before the host's first rule, so the host's own rules come after the
// tunnel's. The table is kTunnelTableBase plus the tunnel's interface
// index; rules and routes carry the protocol kRoutingProtocol, which is
// how a later session knows what a killed one left.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/atomic_flag.h"
#include "platform/process_runner.h"

namespace varnel {

using CommandLine = std::vector<std::string>;

// The mark of the engine's own sockets (SO_MARK), which the rules pass by.
inline constexpr std::uint32_t kOwnTrafficMark = 0x766e6c;
// A session's table: this plus the tunnel's interface index, which must
// be below kTunnelTableSpan.
inline constexpr std::uint32_t kTunnelTableBase = 0x76000000;
inline constexpr std::uint32_t kTunnelTableSpan = 0x01000000;
// The protocol of the rules and routes the engine adds.
inline constexpr std::uint8_t kRoutingProtocol = 118;

// Where a translated command acts: the tunnel interface by its name now,
// and the session's table.
struct TunnelTarget {
  std::string device;
  std::uint32_t table = 0;
};

// The `ip` commands for one engine command on the tunnel:
// - cmd.exe /C "netsh interface ip set address name="<adapter>" static A M G":
//   the interface's IPv4 addresses flushed, A with the prefix of M added
//   (without the kernel's route of its network, which would be the host's
//   and take the session's own connections to a server inside it), the
//   link set up, and the route of A's network on the tunnel in the table.
//   A must be a unicast host address, M a contiguous mask of 1 to 32 bits;
//   G is checked (0.0.0.0 or a unicast address) but installs no route.
// - route add default G / route add -net N/P G: the route through G on the
//   tunnel interface in the table ("onlink": the tunnel has no link layer,
//   so G need not be inside the tunnel's own network).
// - route delete -host A / route delete -net N/P / route delete default:
//   that route of the table on the tunnel interface.
// - route add -inet6 default ::1 -reject / route delete -inet6 default: an
//   unreachable IPv6 default route in the table (and that route deleted):
//   IPv6 beyond the host's own networks is refused.
// InvalidArgument for anything else and for a value that does not check
// out; logical_adapter is the adapter name the netsh line must name.
Result<std::vector<CommandLine>> translateHostCommand(std::span<const std::string> argv,
                                                      std::string_view logical_adapter, const TunnelTarget& tunnel);

// Runs the translated commands through networkAdminProcessRunner by
// default, so they hold CAP_NET_ADMIN whenever this process may. It acts on
// the interface of the index it was bound to, by that interface's name at
// the time of each command: once that interface is gone, a deletion has
// nothing left to do and an addition fails, and nothing is done to an
// interface that took the name meanwhile (another session's). It puts the
// rules in place before the first address or route of their family goes
// into the table, records what the session's routing holds, and can put
// back what went missing of it.
class HostCommandRunner final : public ProcessRunner {
 public:
  explicit HostCommandRunner(std::string logical_adapter, ProcessRunner& inner = networkAdminProcessRunner())
      : logical_adapter_(std::move(logical_adapter)), inner_(&inner) {}
  ~HostCommandRunner() override = default;
  HostCommandRunner(const HostCommandRunner&) = delete;
  HostCommandRunner& operator=(const HostCommandRunner&) = delete;

  // The tunnel the commands act on from now on: the interface of this
  // index. First removes what sessions of this engine left that were
  // killed (their rules and the routes of their tables: recognised by the
  // protocol, a table of the engine's range whose interface is gone, and
  // the rule pairs' form), never a rule of the host's own. InvalidArgument
  // for an index the table range cannot hold, NoDevice for one that is no
  // TUN interface this process made (tun_interfaces.h).
  Status bindTunnel(std::uint32_t interface_index);
  bool bound() const { return interface_index_ != 0; }
  std::uint32_t interfaceIndex() const { return interface_index_; }
  std::uint32_t table() const { return kTunnelTableBase + interface_index_; }

  // Runs the translated commands in order within the time limit each; the
  // first that does not succeed ends the run with its outcome.
  Result<ProcessOutcome> run(std::span<const std::string> argv, std::uint32_t time_limit_ms) override;

  // Puts back what the kernel no longer holds of the session's routing:
  // the tunnel's address (and with it every route through the tunnel), a
  // route of the table, a rule. Each put back is logged; true when anything
  // was, CommandFailed when it could not be, NoDevice when the interface is
  // gone.
  Result<bool> restore();
  // While this flag is set, a put-back runs no further command and ends
  // with Cancelled: a session that is stopping takes its routing away
  // anyway, and its stop must not wait for commands that each may take
  // seconds. The flag outlives the runner.
  void stopPutBacksWhen(const AtomicFlag* stopping) { stopping_ = stopping; }

  // Removes the session's rules and what its table holds that is not on the
  // tunnel interface; the kernel drops the rest with the interface. The
  // runner is unbound afterwards. Harmless when run twice.
  void release();

 private:
  struct TableEntry {
    std::uint32_t network = 0;
    std::uint32_t prefix = 0;
    std::uint32_t gateway = 0;  // 0: on the tunnel's link (its address's network)
    bool operator==(const TableEntry&) const = default;
  };
  // The rule pairs of one family in place: their block's first priority
  // and which places of it hold a pair (place k at base + 2k).
  struct RuleSet {
    bool placed = false;
    std::uint32_t base = 0;
    std::uint64_t pairs = 0;  // bit k: the pair of place k
  };

  Result<ProcessOutcome> runLines(const std::vector<CommandLine>& commands, std::uint32_t time_limit_ms);
  // The pair for routes of that prefix length, put in place unless it is.
  Status ensureRules(int family, std::uint32_t prefix_length);
  std::vector<CommandLine> pairCommands(int family, const RuleSet& set, unsigned place, bool add) const;
  void removeRules(int family);
  void removeLeftovers();
  void record(std::span<const std::string> argv);
  std::optional<TunnelTarget> target() const;

  std::string logical_adapter_;
  ProcessRunner* inner_;
  const AtomicFlag* stopping_ = nullptr;
  std::uint32_t interface_index_ = 0;
  // What the session's routing holds: the tunnel's address and prefix, the
  // IPv4 routes of the table through a gateway, the IPv6 refusal, the rules.
  std::optional<TableEntry> address_;  // network field: the address itself
  std::vector<TableEntry> routes_;
  bool ipv6_refused_ = false;
  RuleSet rules4_;
  RuleSet rules6_;
};

// The absolute path of the `ip` program: the first of the system folders
// that holds it, never a search of PATH.
const std::string& ipProgramPath();

}  // namespace varnel
