/*
 * Writes the fixed messages for opening the adapter and for the virtual host, each through
 * logError or logWarning. Failed sends on the link (GARP, ARP, DHCP) are warnings; the others are
 * errors. String views are printed with %.*s and an explicit length, because a view need not end
 * in a null character.
 */
#include "vnic/vnic_log.h"

#include <string>

#include "base/log.h"
#include "platform/system_error.h"
#include "platform/tun_interfaces.h"
#include "vnic/wintun_device.h"

namespace varnel {
namespace {

// Narrows the size to int, because the precision of %.*s is an int.
int len(std::string_view text) { return static_cast<int>(text.size()); }

}  // namespace

void logWintunOpenFailed(EngineError error) {
  logError("Failed to open Windows TUN adapter (Wintun): %s", errorLabel(error));
}
void logAdapterOpenFailed(EngineError error) {
  logError("Failed to open virtual network adapter: %s", errorLabel(error));
}
void logTunNeedsRootNote() { logError("Note: Creating a TUN/TAP device requires root privileges."); }
void logRunElevatedHint() {
  logError("Hint: run the program as administrator (on Linux as root, or with the CAP_NET_ADMIN capability).");
}
void logAdapterOpenCause(EngineError error, int system_error) {
  // A system_error of 0 means no cause was given. In that case, and for privilege refusals, the
  // root note and the elevation hint replace the system's error text.
  if (system_error == 0 || platform::isPrivilegeError(system_error)) {
    logTunNeedsRootNote();
    logRunElevatedHint();
    return;
  }
  // The message names the kernel's interface name, derived from kAdapterName, rather than the
  // adapter name itself.
  const std::string name = kernelInterfaceNameFor(kAdapterName);
  const std::string text = platform::systemErrorText(system_error);
  // StartSessionFailed is reported as the start step; any other error is reported as create.
  const char* step = error == EngineError::StartSessionFailed ? "start" : "create";
  // Only a name-in-use error adds the remark that the interface already exists; otherwise an empty
  // string is appended.
  const char* because = platform::isNameInUseError(system_error) ? " (an interface of that name exists already)" : "";
  logError("Could not %s the tunnel interface %s: %s%s", step, name.c_str(), text.c_str(), because);
}
void logExternalFdsOpenFailed(std::int32_t rx_fd, std::int32_t tx_fd, EngineError error) {
  logError("Failed to open tunnel with external fds rx_fd=%d tx_fd=%d: %s", rx_fd, tx_fd, errorLabel(error));
}
void logExternalFdOpenFailed(std::int32_t fd, EngineError error) {
  logError("Failed to open tunnel with external fd=%d: %s", fd, errorLabel(error));
}
void logWintunDllMissing() {
  logError("Failed to load wintun.dll \xE2\x80\x94 Wintun driver not installed.");
}
void logWintunDownloadHint(std::string_view location) {
  logError("Download from: %.*s and place wintun.dll in the application directory or System32.", len(location),
           location.data());
}
void logWintunInitFailed() { logError("Wintun initialization failed. VPN tunnel cannot be created."); }
void logWintunInstallHint(std::string_view location) {
  logError("Ensure Wintun is installed: %.*s", len(location), location.data());
}
void logWintunCreateAdapterFailed() { logError("WintunCreateAdapter failed"); }
void logWintunStartSessionFailed() { logError("WintunStartSession failed"); }
void logConfigureDeviceFailed(EngineError error) { logError("Failed to configure device: %s", errorLabel(error)); }
void logStaticIpv6ParseFailed(std::string_view text) {
  logError("Failed to parse static IPv6 address: %.*s", len(text), text.data());
}

void logGarpSendFailed(EngineError error) { logWarning("sendBlocks (GARP) failed: %s", errorLabel(error)); }
void logArpSendFailed(EngineError error) { logWarning("sendBlocks (ARP) failed: %s", errorLabel(error)); }
void logDhcpSendFailed(EngineError error) { logWarning("sendBlocks (DHCP) failed: %s", errorLabel(error)); }
void logDhcpDiscoverFailed(EngineError error) { logError("Failed to send DHCP discover: %s", errorLabel(error)); }
void logDhcpv6SolicitFailed(EngineError error) { logError("Failed to send DHCPv6 Solicit: %s", errorLabel(error)); }

}  // namespace varnel
