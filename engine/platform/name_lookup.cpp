#include "platform/name_lookup.h"

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "platform/socket_errors.h"
#include "platform/thread.h"

namespace varnel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kStopLook{50};
// The resolver's own buffers live on the heap; this leaves room for the
// name service modules it loads.
constexpr std::size_t kLookupStackSize = 1024u * 1024u;

// The system call itself, which blocks for as long as the resolver's
// settings say.
Result<std::vector<SocketAddress>> resolveTcpBlocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return mapResolverError(rc, errno);
  }
  std::vector<SocketAddress> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      out.push_back(SocketAddress::fromSockaddr(ai->ai_addr, ai->ai_addrlen));
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) {
    return EngineError::UnknownHostName;
  }
  return out;
}

// One system lookup, shared by its worker and everyone who waits for it;
// the last of them to let go frees it, so a worker that finishes after its
// callers left writes only here.
struct Lookup {
  Lookup(std::string h, std::uint16_t p) : host(std::move(h)), port(p), started(Clock::now()) {}
  const std::string host;
  const std::uint16_t port;
  const Clock::time_point started;
  bool done = false;  // guarded by the registry's lock, as is answer
  Result<std::vector<SocketAddress>> answer = EngineError::Unexpected;
};

// The lookups that run. Never destroyed: a worker may finish while static
// destructors run.
struct Registry {
  std::mutex lock;
  std::condition_variable finished;  // a lookup has its answer, and its worker's place is free
  std::vector<std::shared_ptr<Lookup>> running;

  static Registry& process() {
    static Registry* registry = new Registry();
    return *registry;
  }
};

void runLookup(const std::shared_ptr<Lookup>& lookup) {
  Result<std::vector<SocketAddress>> answer = EngineError::OutOfMemory;
  try {
    answer = resolveTcpBlocking(lookup->host, lookup->port);
  } catch (const std::bad_alloc&) {
    answer = EngineError::OutOfMemory;
  }
  Registry& registry = Registry::process();
  {
    std::lock_guard guard(registry.lock);
    lookup->answer = std::move(answer);
    lookup->done = true;
    std::erase(registry.running, lookup);
  }
  registry.finished.notify_all();
}

// The running lookup of host and port, or a new one when a worker's place
// is free; null when every place is taken. Called with the lock held. Only
// a lookup younger than the caller's own time-out is joined: one that began
// while the name servers were down may go on for the resolver's own limit
// (tens of seconds), and a caller that joined it would fail at its time-out
// even after they answer again.
Result<std::shared_ptr<Lookup>> joinOrStart(Registry& registry, const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds timeout) {
  const Clock::time_point now = Clock::now();
  for (const std::shared_ptr<Lookup>& lookup : registry.running) {
    if (lookup->port == port && lookup->host == host && now - lookup->started < timeout) return lookup;
  }
  if (registry.running.size() >= kMaxRunningLookups) return std::shared_ptr<Lookup>();
  auto lookup = std::make_shared<Lookup>(host, port);
  registry.running.push_back(lookup);
  Result<Thread> worker = Thread::start([lookup] { runLookup(lookup); }, kLookupStackSize);
  if (!worker) {
    std::erase(registry.running, lookup);
    return worker.error() == EngineError::OutOfMemory ? EngineError::OutOfMemory : EngineError::SystemResources;
  }
  worker->detach();
  return lookup;
}

Result<std::vector<SocketAddress>> waitForLookup(const std::string& host, std::uint16_t port,
                                                 std::uint32_t timeout_ms, const AtomicFlag* stop) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Registry& registry = Registry::process();
  std::unique_lock guard(registry.lock);
  std::shared_ptr<Lookup> lookup;
  for (;;) {
    if (stop != nullptr && stop->isSet()) return EngineError::OperationCancelled;
    if (!lookup) {
      Result<std::shared_ptr<Lookup>> joined = joinOrStart(registry, host, port, std::chrono::milliseconds(timeout_ms));
      if (!joined) return joined.error();
      lookup = std::move(*joined);
    }
    if (lookup && lookup->done) return lookup->answer;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return EngineError::TemporaryNameServerFailure;
    registry.finished.wait_until(guard, std::min(deadline, now + kStopLook));
  }
}

}  // namespace

Result<std::vector<SocketAddress>> resolveTcpWithin(const std::string& host, std::uint16_t port,
                                                    std::uint32_t timeout_ms, const AtomicFlag* stop) {
  try {
    return waitForLookup(host, port, timeout_ms, stop);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
}

std::size_t runningLookups() {
  Registry& registry = Registry::process();
  std::lock_guard guard(registry.lock);
  return registry.running.size();
}

}  // namespace varnel::platform
