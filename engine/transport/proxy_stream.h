#ifndef VARNEL_TRANSPORT_PROXY_STREAM_H
#define VARNEL_TRANSPORT_PROXY_STREAM_H

// Blocking byte I/O of the proxy negotiations over a socket that carries
// receive and send time-outs.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "platform/socket_posix.h"

namespace varnel {

class ProxyStream {
 public:
  explicit ProxyStream(platform::SocketHandle fd) : fd_(fd) {}

  Status send(std::span<const std::uint8_t> bytes);
  // Exactly buffer.size() bytes; a peer that closes first gives on_close.
  Status readExact(std::span<std::uint8_t> buffer, EngineError on_close);
  // Up to buffer.size() bytes, 0 when the peer closed; with peek the bytes
  // stay in the socket.
  Result<std::size_t> readSome(std::span<std::uint8_t> buffer, bool peek);

 private:
  platform::SocketHandle fd_;
};

}  // namespace varnel

#endif
