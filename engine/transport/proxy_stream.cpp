/*
 * Carries the byte I/O of one proxy negotiation over a socket. The deadline is fixed when the
 * stream is built, and every later wait draws on what is left of it. send and readSome try the
 * socket first. Only on WouldBlock do they call waitFor, which polls until the socket is ready,
 * the deadline passes or the stop flag is raised. readExact repeats readSome until the buffer is
 * full.
 */
#include "transport/proxy_stream.h"

namespace varnel {

// A timeout_ms of 0 selects kProxyIoTimeoutMs.
ProxyStream::ProxyStream(platform::SocketHandle fd, const ProxyWait& wait)
    : fd_(fd),
      deadline_(platform::WaitDeadline::after(wait.timeout_ms == 0 ? kProxyIoTimeoutMs : wait.timeout_ms)),
      stop_(wait.stop) {}

Status ProxyStream::waitFor(short events) {
  // Once the deadline has passed, this fails without polling.
  const std::uint32_t left = deadline_.leftMs();
  if (left == 0) {
    return EngineError::ConnectionTimedOut;
  }
  const platform::PollResult ready = platform::pollSocketUnlessStopped(fd_, events, left, stop_);
  switch (ready.outcome) {
    case platform::PollOutcome::ready:
      return success();
    case platform::PollOutcome::cancelled:
      return EngineError::OperationCancelled;
    case platform::PollOutcome::timed_out:
      return EngineError::ConnectionTimedOut;
    case platform::PollOutcome::failed:
      break;
  }
  return ready.error;
}

Status ProxyStream::send(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto sent = platform::sendSome(fd_, bytes.subspan(done));
    if (sent) {
      done += *sent;
      continue;
    }
    // Would-block: no room now (or a blocking socket's send time-out ran out).
    if (sent.error() != EngineError::WouldBlock) {
      return sent.error();
    }
    if (Status ready = waitFor(platform::kPollWritable); !ready) {
      return ready;
    }
  }
  return success();
}

Status ProxyStream::readExact(std::span<std::uint8_t> buffer, EngineError on_close) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = readSome(buffer.subspan(got), false);
    if (!n) {
      return n.error();
    }
    if (*n == 0) {
      return on_close;
    }
    got += *n;
  }
  return success();
}

Result<std::size_t> ProxyStream::readSome(std::span<std::uint8_t> buffer, bool peek) {
  for (;;) {
    auto n = platform::receiveSome(fd_, buffer, peek);
    // A byte count, including 0 for a closed peer, or any error other than WouldBlock is returned
    // unchanged.
    if (n || n.error() != EngineError::WouldBlock) {
      return n;
    }
    if (Status ready = waitFor(platform::kPollReadable); !ready) {
      return ready.error();
    }
  }
}

}  // namespace varnel
