#ifndef VARNEL_PLATFORM_NAME_LOOKUP_H
#define VARNEL_PLATFORM_NAME_LOOKUP_H

// Name lookups through the system resolver that end on a stop and at their
// time-out. The system's own call cannot be cancelled and waits as long as
// the name servers' settings say (tens of seconds when none answers), so it
// runs on a worker thread of its own; the caller waits only for its
// deadline or its stop and leaves a lookup that outlives it to finish in
// the background, where it touches nothing of the caller's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/atomic_flag.h"
#include "platform/socket_posix.h"

namespace varnel::platform {

// How many system lookups may run at once, also the ones nobody waits for
// any more: name servers that never answer must not make the process start
// threads without end. A lookup of a name and port that is already being
// looked up, and began less than the caller's time-out ago, waits for that
// one instead of starting another; one that finds every worker busy waits
// for one to finish, within its own deadline.
inline constexpr std::size_t kMaxRunningLookups = 8;

// The addresses of host (any family, for TCP, the port as numeric service),
// each with the port. OperationCancelled once `stop` is raised, which the
// wait looks at every 50 ms; TemporaryNameServerFailure when no answer came
// within timeout_ms, as the system reports name servers that do not answer
// in time; the resolver's own error (socket_errors.h) otherwise, and
// UnknownHostName when it gave no IPv4 or IPv6 address.
Result<std::vector<SocketAddress>> resolveTcpWithin(const std::string& host, std::uint16_t port,
                                                    std::uint32_t timeout_ms, const AtomicFlag* stop = nullptr);

// The system lookups that run now, those left in the background included.
std::size_t runningLookups();

}  // namespace varnel::platform

#endif
