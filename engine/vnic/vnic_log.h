// The log lines of the adapter open and of the virtual host.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/engine_error.h"

namespace varnel {

void logWintunOpenFailed(EngineError error);
void logAdapterOpenFailed(EngineError error);
void logTunNeedsRootNote();
// The last line after a failed adapter open: how to run with the rights a
// virtual adapter needs.
void logRunElevatedHint();
// The lines that follow the two adapter failure lines: the note on
// privileges and its hint where the system refused for want of them (or
// gave no cause), otherwise the system's own error (system_error, an errno
// value) for the tunnel interface.
void logAdapterOpenCause(EngineError error, int system_error);
void logExternalFdsOpenFailed(std::int32_t rx_fd, std::int32_t tx_fd, EngineError error);
void logExternalFdOpenFailed(std::int32_t fd, EngineError error);
void logWintunDllMissing();
void logWintunDownloadHint(std::string_view location);
void logWintunInitFailed();
void logWintunInstallHint(std::string_view location);
void logWintunCreateAdapterFailed();
void logWintunStartSessionFailed();
void logConfigureDeviceFailed(EngineError error);
void logStaticIpv6ParseFailed(std::string_view text);

void logGarpSendFailed(EngineError error);
void logArpSendFailed(EngineError error);
void logDhcpSendFailed(EngineError error);
void logDhcpDiscoverFailed(EngineError error);
void logDhcpv6SolicitFailed(EngineError error);

}  // namespace varnel
