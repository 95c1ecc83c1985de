// The host configuration commands of the engine, run on Linux. The engine
// builds its address and route commands in the forms it logs ("cmd.exe /C
// netsh interface ip set address ...", "route add -net ...");
// HostCommandRunner translates each into `ip` commands bound to the tunnel
// interface and runs those from argument lists. It checks every value it is
// given and runs nothing for a command it does not know.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process_runner.h"

namespace varnel {

using CommandLine = std::vector<std::string>;

// The `ip` commands for one engine command on the tunnel of the given
// logical adapter name (the tunnel's kernel name comes from the
// interfaces this process created, tun_interfaces.h):
// - cmd.exe /C "netsh interface ip set address name="<adapter>" static A M G":
//   the interface's IPv4 addresses flushed, A with the prefix of M added,
//   the link set up. A must be a unicast host address, M a contiguous mask
//   of 1 to 32 bits; G is checked (0.0.0.0 or a unicast address) but
//   installs no route: routes are the route commands' business.
// - route add default G / route add -net N/P G: the route through G on the
//   tunnel interface ("onlink": the tunnel has no link layer, so G need
//   not be inside the tunnel's own network).
// - route delete -host A / route delete -net N/P / route delete default: that
//   route, and only if it is bound to the tunnel interface.
// - route add -host A G -ifp D / route add -host A -interface D, and the same
//   with delete: the host route to A through G on interface D, or straight
//   on D's link; D is any interface but the tunnel, and the tunnel need not
//   be open (the route that keeps the VPN server off the tunnel).
// InvalidArgument for anything else, for a value that does not check out,
// and (but for the pinned host route) when the adapter's tunnel is not open
// in this process.
Result<std::vector<CommandLine>> translateHostCommand(std::span<const std::string> argv,
                                                      std::string_view logical_adapter);

// The `ip` commands run through networkAdminProcessRunner by default, so
// they hold CAP_NET_ADMIN whenever this process may.
class HostCommandRunner final : public ProcessRunner {
 public:
  explicit HostCommandRunner(std::string logical_adapter, ProcessRunner& inner = networkAdminProcessRunner())
      : logical_adapter_(std::move(logical_adapter)), inner_(&inner) {}

  // Runs the translated commands in order within the time limit each; the
  // first that does not succeed ends the run with its outcome.
  Result<ProcessOutcome> run(std::span<const std::string> argv, std::uint32_t time_limit_ms) override;

 private:
  std::string logical_adapter_;
  ProcessRunner* inner_;
};

// The absolute path of the `ip` program: the first of the system folders
// that holds it, never a search of PATH.
const std::string& ipProgramPath();

}  // namespace varnel
