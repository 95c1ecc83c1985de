#ifndef VARNEL_TRANSPORT_PROXY_STREAM_H
#define VARNEL_TRANSPORT_PROXY_STREAM_H

// Byte I/O of one proxy negotiation. Every wait for the proxy shares the
// negotiation's deadline (ConnectionTimedOut once it has passed) and ends
// with OperationCancelled when the stop flag is raised; the socket may be
// blocking (with its own time-outs) or not.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "platform/socket_posix.h"
#include "transport/proxy_tunnel.h"

namespace varnel {

class ProxyStream {
 public:
  ProxyStream(platform::SocketHandle fd, const ProxyWait& wait);

  Status send(std::span<const std::uint8_t> bytes);
  // Exactly buffer.size() bytes; a peer that closes first gives on_close.
  Status readExact(std::span<std::uint8_t> buffer, EngineError on_close);
  // Up to buffer.size() bytes, 0 when the peer closed; with peek the bytes
  // stay in the socket.
  Result<std::size_t> readSome(std::span<std::uint8_t> buffer, bool peek);

 private:
  // Waits until the socket is ready for `events`, within the deadline.
  Status waitFor(short events);

  platform::SocketHandle fd_;
  platform::WaitDeadline deadline_;
  const AtomicFlag* stop_;
};

}  // namespace varnel

#endif
