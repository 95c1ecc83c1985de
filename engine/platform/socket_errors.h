#ifndef VARNEL_PLATFORM_SOCKET_ERRORS_H
#define VARNEL_PLATFORM_SOCKET_ERRORS_H

// Linux errno and resolver codes mapped onto EngineError, one table per
// kind of call because the same errno means different things to them.

#include "base/engine_error.h"

namespace varnel::platform {

// connect() and the SO_ERROR of a connect that completed in the background.
EngineError mapConnectErrno(int err);
// poll() itself failing.
EngineError mapPollErrno(int err);
// socket() failing.
EngineError mapSocketCreateErrno(int err);
// setsockopt()/fcntl() failing.
EngineError mapSocketOptionErrno(int err);
// send()/recv() failing.
EngineError mapTransferErrno(int err);
// setsockopt(TCP_NODELAY) failing. Its reasons are the option call's own,
// not engine errors, so they come as the bare name its log line prints:
// "SocketNotBound", "NetworkSubsystemFailed", "FileDescriptorNotASocket" or
// "Unexpected".
const char* noDelayFailureName(int err);
// getaddrinfo() failing (its EAI_* code; errno for EAI_SYSTEM).
EngineError mapResolverError(int gai_code, int err);

}  // namespace varnel::platform

#endif
