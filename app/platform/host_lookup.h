#pragma once

// The operating system's host-name resolution, as a coroutine of the
// user-interface thread. The start-up service turns the VPN server's host
// name into the IP address the engine needs through it; tests put a lookup
// of their own in its place.

#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>

#include "core/result.h"
#include "core/task.h"

namespace app {

// Addresses of either family in the resolver's order; a failure carries the
// resolver's reason (an unknown name among them).
using HostAddresses = Result<QList<QHostAddress>>;
using HostLookup = std::function<Task<HostAddresses>(QString name)>;

// QHostInfo's lookup.
Task<HostAddresses> lookupHostAddresses(QString name);

}  // namespace app
