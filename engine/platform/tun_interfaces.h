// Names of the tunnel interfaces this process created. The engine names its
// adapter by a logical name ("Varnel VPN") in log lines and command texts;
// the kernel needs a short name without blanks. The TUN module records
// which kernel interface stands for each logical name, and the host command
// runner looks it up when it translates a command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel {

inline constexpr std::size_t kMaxInterfaceNameLength = 15;  // IFNAMSIZ - 1

// The kernel name for a logical name: ASCII letters and digits kept (lower
// case), every run of other characters one '-', no '-' at either end, at
// most 15 characters; "varnel0" when nothing is left. "Varnel VPN" gives
// "varnel-vpn".
std::string kernelInterfaceNameFor(std::string_view logical_name);

// 1 to 15 characters of letters, digits, '-', '_' and '.', not "." or ".."
// and not starting with '-' (it would read as an option).
bool isValidKernelInterfaceName(std::string_view name);

void registerTunnelInterface(std::string_view logical_name, std::string_view kernel_name);
// Forgets the entry only while it still names kernel_name.
void unregisterTunnelInterface(std::string_view logical_name, std::string_view kernel_name);
std::optional<std::string> tunnelInterfaceFor(std::string_view logical_name);

}  // namespace varnel
