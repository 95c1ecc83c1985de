// Names of the tunnel interfaces. The engine names its adapter by a logical
// name ("Varnel VPN") in log lines and command texts; the kernel needs a
// short name without blanks. Once made, an interface is known by its index
// (the adapter's LUID on this platform), whatever its name becomes.
#pragma once

#include <cstdint>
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

// The TUN interfaces this process made and still holds, by their index in
// the calling thread's network namespace: the TUN module records each one
// it makes and forgets it when it lets it go. Only such an interface is one
// the host commands may act on (an in-memory adapter names none).
void registerTunnelInterface(std::uint32_t index);
void unregisterTunnelInterface(std::uint32_t index);
bool isTunnelInterfaceOfThisProcess(std::uint32_t index);

}  // namespace varnel
