/*
 * Opens the TCP socket beneath a TLS connection along one of four paths, chosen in order: a dial
 * hook, a proxy, a direct IP literal, or a name resolved through a DNS cache and tried address by
 * address. A stop request comes back as OperationCancelled on the literal and name paths and is
 * never logged as a server failure; their other failures collapse to ConnectionFailed.
 * connectBounded does each direct connect: non-blocking start, a bounded poll that a stop can end,
 * the pending socket error, then back to blocking mode.
 */
#include "transport/dial.h"

#include <new>

#include "base/log.h"
#include "transport/tcp_dial_slot.h"
#include "platform/name_lookup.h"
#include "platform/socket_errors.h"
#include "transport/proxy_tunnel.h"

namespace varnel {

namespace {

// The dial path's lines name an error by its bare name ("ConnectionRefused"),
// not in the "error." form of other lines.
std::string nameOf(EngineError error) { return std::string(errorName(error)); }

// The host is copied to get a terminated text for the hook. The options' time-out and stop are not
// passed on, so the hook alone bounds its wait.
Result<DialedSocket> dialViaHook(TcpDialCallback hook, std::string_view host, std::uint16_t port) {
  const std::string host_copy(host);
  logInfo("TLS: dialing %s:%u via host callback", host_copy.c_str(), static_cast<unsigned>(port));
  const std::int32_t fd = hook(host_copy.c_str(), port);
  if (fd < 0) {
    logError("TLS: host dial callback returned %d for %s:%u", static_cast<int>(fd), host_copy.c_str(),
             static_cast<unsigned>(port));
    return EngineError::ConnectionFailed;
  }
  return DialedSocket{platform::UniqueSocket(fd), true};
}

Result<DialedSocket> dialLiteral(const platform::SocketAddress& address, std::string_view host, std::uint16_t port,
                                 const TlsOptions& options) {
  auto socket = connectWithTimeout(address, options.timeout_ms, options.stop);
  if (!socket && socket.error() == EngineError::OperationCancelled) {
    return EngineError::OperationCancelled;  // a stop, not a failure of the server
  }
  if (!socket) {
    const std::string host_copy(host);
    logError("TLS: TCP connect to %s:%u failed: %s", host_copy.c_str(), static_cast<unsigned>(port),
             nameOf(socket.error()).c_str());
    return EngineError::ConnectionFailed;
  }
  return DialedSocket{std::move(*socket), false};
}

Result<DialedSocket> dialName(std::string_view host, std::uint16_t port, const TlsOptions& options,
                              const DialEnvironment& environment) {
  DnsCache& cache = environment.cache != nullptr ? *environment.cache : DnsCache::process();
  const std::string host_copy(host);

  std::vector<platform::SocketAddress> addresses;
  // A cached list skips resolution entirely; a stale entry goes away only after every one of its
  // addresses fails.
  if (auto cached = cache.lookup(host)) {
    addresses = std::move(*cached);
  } else {
    // The resolver takes a terminated text; a NUL inside would have it
    // resolve a different, shorter name.
    // The lookup is one of the connect's waits: its time-out bounds it and
    // a stop ends it.
    const std::uint32_t wait_ms = options.timeout_ms == 0 ? kDefaultConnectTimeoutMs : options.timeout_ms;
    // An embedded NUL fails as UnknownHostName without resolving. A test resolver gets neither the
    // wait nor the stop. The system resolver gets both.
    auto resolved = host.find('\0') != std::string_view::npos ? Result<std::vector<platform::SocketAddress>>(
                                                                    EngineError::UnknownHostName)
                    : environment.resolver ? environment.resolver(host_copy, port)
                                           : platform::resolveTcpWithin(host_copy, port, wait_ms, options.stop);
    if (!resolved && resolved.error() == EngineError::OperationCancelled) {
      return EngineError::OperationCancelled;  // a stop, not a failure of the name
    }
    // An empty result counts as an unknown name, so the cache never stores an empty list and the
    // connect loop always has an address.
    if (resolved && resolved->empty()) {
      resolved = EngineError::UnknownHostName;
    }
    if (!resolved) {
      logError("TLS: DNS resolution failed: %s", nameOf(resolved.error()).c_str());
      return EngineError::ConnectionFailed;
    }
    // A failed store is reported as OutOfMemory and fails the dial, even though resolution
    // succeeded.
    if (!cache.store(host, *resolved)) {
      logError("TLS: DNS resolution failed: %s", nameOf(EngineError::OutOfMemory).c_str());
      return EngineError::ConnectionFailed;
    }
    addresses = std::move(*resolved);
  }

  EngineError last = EngineError::ConnectionFailed;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    platform::SocketAddress address = addresses[i];
    address.setPort(port);  // the list may have been resolved for another port
    // Each address gets the full time-out: three addresses at the default 30000 ms can take 90000
    // ms, plus the lookup.
    auto socket = connectWithTimeout(address, options.timeout_ms, options.stop);
    if (socket) {
      return DialedSocket{std::move(*socket), false};
    }
    if (socket.error() == EngineError::OperationCancelled) {
      return EngineError::OperationCancelled;  // the name's addresses did not fail
    }
    last = socket.error();
    logWarning("TLS: TCP connect to DNS result #%zu failed: %s (trying next)", i, nameOf(last).c_str());
  }
  // Dropping the entry makes the next dial resolve the name afresh.
  cache.invalidate(host);
  logError("TLS: All %zu DNS results failed for %s, last err: %s", addresses.size(), host_copy.c_str(),
           nameOf(last).c_str());
  return EngineError::ConnectionFailed;
}

Result<DialedSocket> dialTcpOrThrow(std::string_view host, std::uint16_t port, const TlsOptions& options,
                                    const DialEnvironment& environment) {
  // A per-connection callback takes precedence over the process-wide one.
  TcpDialCallback hook = options.dial_callback != nullptr ? options.dial_callback : tcpDialCallback();
  if (hook != nullptr) {
    return dialViaHook(hook, host, port);
  }
  // The proxy receives the unresolved host. Its own error is returned unchanged instead of being
  // collapsed to ConnectionFailed.
  if (options.proxy.present) {
    auto socket = connectViaProxy(options.proxy, host, port, options.timeout_ms, options.stop);
    if (!socket) {
      return socket.error();
    }
    return DialedSocket{std::move(*socket), false};
  }
  // A literal is connected directly, so it never touches the resolver or the cache.
  if (auto literal = platform::parseIpLiteral(host, port)) {
    return dialLiteral(*literal, host, port, options);
  }
  return dialName(host, port, options, environment);
}

}  // namespace

Result<DialedSocket> dialTcp(std::string_view host, std::uint16_t port, const TlsOptions& options,
                             const DialEnvironment& environment) {
  // The host copies, the address lists and the proxy's buffers are the
  // allocations of a dial; running out of memory fails the dial, and every
  // socket opened so far closes on the way out.
  try {
    return dialTcpOrThrow(host, port, options, environment);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
}

namespace {

Result<platform::UniqueSocket> connectBounded(const platform::SocketAddress& address, std::uint32_t timeout_ms,
                                              const AtomicFlag* stop, bool log_failure) {
  // Checking the stop before creating a socket lets a cancelled session skip the system calls.
  if (stop != nullptr && stop->isSet()) {
    return EngineError::OperationCancelled;
  }
  auto created = platform::createStreamSocket(address.family());
  if (!created) {
    return created.error();
  }
  platform::UniqueSocket socket = std::move(*created);
  // Non-blocking mode makes startConnect return at once, so the poll below bounds the whole wait.
  if (Status s = platform::setNonBlocking(socket.get(), true); !s) {
    return s.error();
  }
  if (Status s = platform::startConnect(socket.get(), address); !s) {
    return s.error();
  }
  const std::uint32_t wait_ms = timeout_ms == 0 ? kDefaultConnectTimeoutMs : timeout_ms;
  const platform::PollResult ready =
      platform::pollSocketUnlessStopped(socket.get(), platform::kPollWritable, wait_ms, stop);
  if (ready.outcome == platform::PollOutcome::cancelled) {
    return EngineError::OperationCancelled;
  }
  if (ready.outcome == platform::PollOutcome::failed) {
    return ready.error;
  }
  if (ready.outcome == platform::PollOutcome::timed_out) {
    return EngineError::ConnectionTimedOut;
  }
  // The connect's own error says why it failed (refused, unreachable, ...);
  // the poll bits alone cannot tell those apart.
  const int pending = platform::pendingSocketError(socket.get());
  // A positive pending error maps to its specific cause. A failure flag with no pending error
  // falls back to ConnectionRefused.
  if ((ready.revents & platform::kPollFailed) != 0 || pending != 0) {
    if (log_failure) {
      logError("TLS: TCP connect failed (poll revents=%x)",
               static_cast<unsigned>(static_cast<unsigned short>(ready.revents)));
    }
    if (pending > 0) {
      return platform::mapConnectErrno(pending);
    }
    return EngineError::ConnectionRefused;
  }
  // The caller's reads and writes expect a blocking socket. On every earlier return the
  // UniqueSocket goes out of scope and closes the descriptor.
  if (Status s = platform::setNonBlocking(socket.get(), false); !s) {
    return s.error();
  }
  return socket;
}

}  // namespace

Result<platform::UniqueSocket> connectWithTimeout(const platform::SocketAddress& address, std::uint32_t timeout_ms,
                                                  const AtomicFlag* stop) {
  return connectBounded(address, timeout_ms, stop, true);
}

// Identical to connectWithTimeout except that a failed connect writes no log line.
Result<platform::UniqueSocket> connectWithTimeoutSilently(const platform::SocketAddress& address,
                                                          std::uint32_t timeout_ms, const AtomicFlag* stop) {
  return connectBounded(address, timeout_ms, stop, false);
}

}  // namespace varnel
