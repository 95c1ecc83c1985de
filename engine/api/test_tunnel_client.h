// Test helper for whole sessions through the engine's real TUN adapter:
// alice's client of the test server, destroyed with its
// owner, the connect that every such session starts with, and what the
// tests look at afterwards.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "platform/test_namespaces.h"
#include "test_server_fixture.h"
#include "varnel.h"

namespace varnel {

// The test server's user alice (test_server_fixture.h).
using testing::aliceServer;

// A handle, destroyed with its owner (a session it still runs ends first).
using OwnedClient = std::unique_ptr<VarnelClient, void (*)(VarnelClient*)>;

// alice's client of the server's hub at `address`, which does not check the
// test server's own certificate; null when it could not be made.
inline OwnedClient aliceClient(const std::string& address, const testing::TestServer& server) {
  OwnedClient client(varnel_create(address.c_str(), server.port(), server.hub().c_str(), "alice", "Secret"),
                     &varnel_destroy);
  if (client) varnel_set_verify_certificate(client.get(), false);
  return client;
}

// Runs body on a thread in the namespace with the client that make() makes
// there, which goes after it; false when the namespace could not be entered
// or the client not be made.
inline bool runWithClient(const Namespace& ns, const std::function<OwnedClient()>& make,
                          const std::function<void(VarnelClient*)>& body) {
  bool made = false;
  const bool entered = ns.run([&] {
    OwnedClient client = make();
    made = client != nullptr;
    if (made) body(client.get());
  });
  if (entered && !made) ADD_FAILURE() << "no client";
  return entered && made;
}

// Connects and waits up to 15 s for the lease. A failure says what the
// connect returned or that no lease came, with `diagnostics()` (the
// server's output, dnsmasq's log).
inline ::testing::AssertionResult connectsWithALease(VarnelClient* client,
                                                     const std::function<std::string()>& diagnostics) {
  if (const int result = varnel_connect(client); result != 0) {
    return ::testing::AssertionFailure() << "varnel_connect returned " << result << "\n" << diagnostics();
  }
  if (!waitFor([&] { return varnel_get_assigned_ip(client) != 0; }, 15000)) {
    return ::testing::AssertionFailure() << "no lease within 15 s\n" << diagnostics();
  }
  return ::testing::AssertionSuccess();
}

// The error-level lines of a captured log, in order.
inline std::vector<std::string> loggedErrors(const LogCapture& log) {
  std::vector<std::string> found;
  for (const LoggedLine& line : log.lines()) {
    if (line.level == VARNEL_LOG_ERROR) found.push_back(line.text);
  }
  return found;
}

// The path the session's own connections take to an address: the kernel's
// route for a packet that carries the engine's mark.
inline std::string ownPathTo(const std::string& address) {
  return programOutput({"ip", "-4", "route", "get", address, "mark", std::to_string(kOwnTrafficMark)});
}

}  // namespace varnel
