/*
 * Table tests for the errno mappings. Each row carries a name that SCOPED_TRACE prints, so a
 * failing row can be told from the others within one loop. The last test spot-checks the transfer,
 * poll, option and resolver tables rather than covering them in full.
 */
#include "platform/socket_errors.h"

#include <netdb.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace varnel::platform {
namespace {

TEST(SocketErrorsTest, ConnectErrnoTable) {
  struct Case {
    const char* name;
    int err;
    EngineError expected;
  };
  // Every errno the connect table lists, plus EPERM as one it does not, which must fall through to
  // Unexpected.
  const Case cases[] = {
      {"family", EAFNOSUPPORT, EngineError::AddressFamilyNotSupported},
      {"in_use", EADDRINUSE, EngineError::AddressInUse},
      {"not_available", EADDRNOTAVAIL, EngineError::AddressNotAvailable},
      {"net_unreachable", ENETUNREACH, EngineError::NetworkUnreachable},
      {"host_unreachable", EHOSTUNREACH, EngineError::NetworkUnreachable},
      {"reset", ECONNRESET, EngineError::ConnectionResetByPeer},
      {"no_buffers", ENOBUFS, EngineError::SystemResources},
      {"timed_out", ETIMEDOUT, EngineError::ConnectionTimedOut},
      {"refused", ECONNREFUSED, EngineError::ConnectionRefused},
      {"other", EPERM, EngineError::Unexpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mapConnectErrno(c.err), c.expected);
  }
}

TEST(SocketErrorsTest, NoDelayFailureNamesTable) {
  struct Case {
    const char* name;
    int err;
    const char* expected;
  };
  // EBADF and ENOTSOCK both have rows because the table folds both into one name.
  const Case cases[] = {
      {"invalid", EINVAL, "SocketNotBound"},
      {"network_down", ENETDOWN, "NetworkSubsystemFailed"},
      {"not_a_socket", ENOTSOCK, "FileDescriptorNotASocket"},
      {"bad_descriptor", EBADF, "FileDescriptorNotASocket"},
      {"other", ENOMEM, "Unexpected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(noDelayFailureName(c.err), c.expected);
  }
}

// A sample of entries from each of the remaining tables, not every row of them.
TEST(SocketErrorsTest, TransferAndResolverTables) {
  EXPECT_EQ(mapTransferErrno(EAGAIN), EngineError::WouldBlock);
  EXPECT_EQ(mapTransferErrno(EPIPE), EngineError::BrokenPipe);
  EXPECT_EQ(mapTransferErrno(ECONNRESET), EngineError::ConnectionResetByPeer);
  EXPECT_EQ(mapPollErrno(ENOMEM), EngineError::SystemResources);
  // An errno the poll table does not list falls through to Unexpected.
  EXPECT_EQ(mapPollErrno(EINVAL), EngineError::Unexpected);
  EXPECT_EQ(mapSocketOptionErrno(ENOTSOCK), EngineError::NotSocket);
  // The errno argument is 0 here because the resolver table reads it only for EAI_SYSTEM.
  EXPECT_EQ(mapResolverError(EAI_NONAME, 0), EngineError::UnknownHostName);
  EXPECT_EQ(mapResolverError(EAI_AGAIN, 0), EngineError::TemporaryNameServerFailure);
  EXPECT_EQ(mapResolverError(EAI_FAIL, 0), EngineError::NameServerFailure);
}

}  // namespace
}  // namespace varnel::platform
