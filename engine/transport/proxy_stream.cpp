#include "transport/proxy_stream.h"

namespace varnel {

namespace {

// On a socket with a receive or send time-out, would-block means the time
// ran out.
EngineError timedOutIfWouldBlock(EngineError e) {
  return e == EngineError::WouldBlock ? EngineError::ConnectionTimedOut : e;
}

}  // namespace

Status ProxyStream::send(std::span<const std::uint8_t> bytes) { return platform::sendAll(fd_, bytes); }

Status ProxyStream::readExact(std::span<std::uint8_t> buffer, EngineError on_close) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = platform::receiveSome(fd_, buffer.subspan(got));
    if (!n) {
      return timedOutIfWouldBlock(n.error());
    }
    if (*n == 0) {
      return on_close;
    }
    got += *n;
  }
  return success();
}

Result<std::size_t> ProxyStream::readSome(std::span<std::uint8_t> buffer, bool peek) {
  auto n = platform::receiveSome(fd_, buffer, peek);
  if (!n) {
    return timedOutIfWouldBlock(n.error());
  }
  return *n;
}

}  // namespace varnel
