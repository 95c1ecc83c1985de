#pragma once

// The native host's answer to the VPN status query ("getStatus" on the
// channel com.kelvravpn.vpn/vpn). On this platform the program is its own
// host and the engine runs inside it: no session outlives the program, so
// at every start none is running.

#include <QString>

#include "core/result.h"

namespace app {

Result<QString> vpnHostStatus();

}  // namespace app
