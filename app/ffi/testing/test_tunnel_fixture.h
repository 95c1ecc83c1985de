#pragma once

// The fixture of the tests that drive the real engine to the test VPN server
// from the program's own code: each test runs in a network namespace of its
// own (TunnelNamespace, named after the prefix given) with the built engine,
// whose path the test program defines as VARNEL_ENGINE_LIBRARY, and is
// skipped where namespaces cannot be made (not root, no /dev/net/tun).
// startServer() starts the test's server in that namespace; the server and
// then the namespace go at the end of the test.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "ffi/testing/test_tunnel_namespace.h"
#include "test_server_fixture.h"

namespace app::test {

class TunnelTest : public ::testing::Test {
 protected:
  explicit TunnelTest(std::string namespacePrefix = "vnapp") : _namespacePrefix(std::move(namespacePrefix)) {}

  void SetUp() override {
    if (auto why = varnel::namespacesUnavailable()) GTEST_SKIP() << *why;
    tunnel = std::make_unique<TunnelNamespace>(_namespacePrefix, QStringLiteral(VARNEL_ENGINE_LIBRARY));
  }
  void TearDown() override {
    server.reset();
    tunnel.reset();
  }

  // Starts `server`, in place of one started before; a failure says why it
  // did not start.
  ::testing::AssertionResult startServer(varnel::testing::TestServerConfig config = varnel::testing::aliceServer()) {
    server.reset();
    server = std::make_unique<varnel::testing::TestServer>(std::move(config));
    if (!server->start()) return ::testing::AssertionFailure() << server->error();
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<TunnelNamespace> tunnel;
  std::unique_ptr<varnel::testing::TestServer> server;

 private:
  std::string _namespacePrefix;
};

}  // namespace app::test
