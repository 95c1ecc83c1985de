#pragma once

// For the tests that drive the real engine to the test VPN server: moves
// the test's main thread (and every thread and program it starts from then
// on) into a network namespace of its own with its loopback up, and points
// the engine binding at the built library; both are undone at the end.
// test_tunnel_fixture.h makes one for each test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ffi/library_loader.h"
#include "platform/file_descriptor.h"
#include "platform/test_namespaces.h"

namespace app::test {

class TunnelNamespace {
 public:
  // Fails the calling test when the namespace cannot be entered; callers
  // skip first when varnel::namespacesUnavailable() says why it cannot.
  TunnelNamespace(const std::string& name, const QString& engineLibrary) : _namespace(name) {
    EXPECT_TRUE(_namespace.made());
    const FileDescriptor fd(::open(("/var/run/netns/" + _namespace.name()).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0);
    if (fd.get() < 0) return;
    _original = FileDescriptor(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::setns(fd.get(), CLONE_NEWNET), 0);
    EXPECT_EQ(varnel::runProgram({"ip", "link", "set", "lo", "up"}), 0);
    setEngineLibraryPath(engineLibrary);
  }
  ~TunnelNamespace() {
    setEngineLibraryPath({});
    if (_original.get() >= 0) ::setns(_original.get(), CLONE_NEWNET);
  }
  TunnelNamespace(const TunnelNamespace&) = delete;
  TunnelNamespace& operator=(const TunnelNamespace&) = delete;

 private:
  varnel::Namespace _namespace;
  FileDescriptor _original;
};

// Pings `target` once a try until it answers or `limitMs` has passed, and
// gives ping's last exit code. The engine reports its lease before the
// address command on the adapter has run, and on a loaded machine the first
// tries can still find no route to the hub.
inline int pingUntilAnswered(const std::string& target, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int code = -1;
  do {
    code = varnel::runProgram({"ping", "-c", "1", "-W", "1", target});
    if (code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return code;
}

}  // namespace app::test
