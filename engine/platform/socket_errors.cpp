/*
 * Switch tables that map errno values, and getaddrinfo's codes, onto EngineError, one function per
 * kind of call. A code a table does not list becomes Unexpected, or the name "Unexpected" for the
 * no-delay table. The same errno lands differently by table: EBADF is NotSocket for option and
 * transfer calls but Unexpected for connect and poll, and ENETDOWN is NetworkSubsystemFailed for
 * options but NetworkDown for transfers.
 */
#include "platform/socket_errors.h"

#include <netdb.h>

#include <cerrno>

namespace varnel::platform {

EngineError mapConnectErrno(int err) {
  switch (err) {
    case EAFNOSUPPORT:
      return EngineError::AddressFamilyNotSupported;
    case EADDRINUSE:
      return EngineError::AddressInUse;
    case EADDRNOTAVAIL:
      return EngineError::AddressNotAvailable;
    case ENETUNREACH:
    // Network and host unreachable are one error to the engine.
    case EHOSTUNREACH:
      return EngineError::NetworkUnreachable;
    case ECONNRESET:
      return EngineError::ConnectionResetByPeer;
    // Out of buffers while connecting counts as a lack of system resources, not a network fault.
    case ENOBUFS:
      return EngineError::SystemResources;
    case ETIMEDOUT:
      return EngineError::ConnectionTimedOut;
    case ECONNREFUSED:
      return EngineError::ConnectionRefused;
    default:
      return EngineError::Unexpected;
  }
}

EngineError mapPollErrno(int err) {
  switch (err) {
    case ENETDOWN:
      return EngineError::NetworkSubsystemFailed;
    case ENOMEM:
    case ENOBUFS:
      return EngineError::SystemResources;
    default:
      return EngineError::Unexpected;
  }
}

EngineError mapSocketCreateErrno(int err) {
  switch (err) {
    case EAFNOSUPPORT:
      return EngineError::AddressFamilyNotSupported;
    case EPROTONOSUPPORT:
      return EngineError::ProtocolNotSupported;
    case EACCES:
    case EPERM:
      return EngineError::PermissionDenied;
    case EMFILE:
      return EngineError::ProcessFdQuotaExceeded;
    case ENFILE:
      return EngineError::SystemFdQuotaExceeded;
    case ENOBUFS:
    case ENOMEM:
      return EngineError::SystemResources;
    default:
      return EngineError::Unexpected;
  }
}

EngineError mapSocketOptionErrno(int err) {
  switch (err) {
    case EBADF:
    case ENOTSOCK:
      return EngineError::NotSocket;
    case ENETDOWN:
      return EngineError::NetworkSubsystemFailed;
    case ENOMEM:
    case ENOBUFS:
      return EngineError::SystemResources;
    default:
      return EngineError::Unexpected;
  }
}

// Returns string literals, so the pointer stays valid for the whole run of the program.
const char* noDelayFailureName(int err) {
  switch (err) {
    // EINVAL is the only code reported as SocketNotBound.
    case EINVAL:
      return "SocketNotBound";
    case ENETDOWN:
      return "NetworkSubsystemFailed";
    case EBADF:
    case ENOTSOCK:
      return "FileDescriptorNotASocket";
    default:
      return "Unexpected";
  }
}

EngineError mapTransferErrno(int err) {
  switch (err) {
    // EWOULDBLOCK equals EAGAIN on Linux, and two case labels of one value would not compile,
    // hence the guard around the second.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return EngineError::WouldBlock;
    case EPIPE:
      return EngineError::BrokenPipe;
    case ECONNRESET:
      return EngineError::ConnectionResetByPeer;
    case ETIMEDOUT:
      return EngineError::ConnectionTimedOut;
    case ENOTCONN:
      return EngineError::SocketNotConnected;
    case ENETDOWN:
      return EngineError::NetworkDown;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return EngineError::NetworkUnreachable;
    case ENOMEM:
    case ENOBUFS:
      return EngineError::SystemResources;
    case EBADF:
    case ENOTSOCK:
      return EngineError::NotSocket;
    default:
      return EngineError::Unexpected;
  }
}

EngineError mapResolverError(int gai_code, int err) {
  switch (gai_code) {
    // EAI_NODATA and EAI_ADDRFAMILY are not defined by every C library; when present, both count
    // as an unknown host name like EAI_NONAME.
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return EngineError::UnknownHostName;
    case EAI_AGAIN:
      return EngineError::TemporaryNameServerFailure;
    case EAI_FAIL:
      return EngineError::NameServerFailure;
    case EAI_MEMORY:
      return EngineError::OutOfMemory;
    case EAI_SERVICE:
      return EngineError::InvalidServiceName;
    case EAI_FAMILY:
      return EngineError::AddressFamilyNotSupported;
    // EAI_SYSTEM puts the real cause in errno; only ENOMEM is told apart from the rest.
    case EAI_SYSTEM:
      return err == ENOMEM ? EngineError::SystemResources : EngineError::Unexpected;
    default:
      return EngineError::Unexpected;
  }
}

}  // namespace varnel::platform
