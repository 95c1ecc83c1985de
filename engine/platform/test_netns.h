// Test helper: runs a body on its own thread inside a new network namespace,
// so real interfaces, addresses and routes stay out of the host's and out
// of every other test's way. Network namespaces belong to a thread; the
// namespace goes away when the thread ends, with everything created in it.
// Needs root; callers skip when the namespace cannot be made.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace varnel {

// Why this process cannot make network namespaces, or nothing when it can.
inline std::optional<std::string> networkNamespaceUnavailable() {
  if (::geteuid() != 0) return std::string("needs root to create a network namespace");
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return std::string("no /dev/net/tun on this host");
  return std::nullopt;
}

// Runs body in a fresh namespace; an error text when it could not be made.
inline std::optional<std::string> runInNewNetworkNamespace(const std::function<void()>& body) {
  std::optional<std::string> failure;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    body();
  });
  worker.join();
  return failure;
}

}  // namespace varnel
