/*
 * Always answers success with "disconnected", whatever the engine is doing now.
 */
#include "platform/vpn_host_status.h"

namespace app {

Result<QString> vpnHostStatus() { return Success<QString>{QStringLiteral("disconnected")}; }

}  // namespace app
