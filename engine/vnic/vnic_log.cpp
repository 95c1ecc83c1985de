#include "vnic/vnic_log.h"

#include "base/log.h"

namespace varnel {
namespace {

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
