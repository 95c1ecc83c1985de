#include "transport/proxy_tunnel.h"

#include "transport/dial.h"

namespace varnel {

Result<platform::UniqueSocket> tcpConnectWithTimeouts(std::string_view host, std::uint16_t port,
                                                      std::uint32_t connect_timeout_ms,
                                                      std::uint32_t io_timeout_ms, bool set_timeouts,
                                                      const AtomicFlag* stop) {
  auto address = platform::parseIpLiteral(host, port);
  if (!address) {
    return EngineError::InvalidIPAddressFormat;
  }
  // Bounded like every other connect of the engine: an unanswered proxy
  // must not hold the connect for the system's own, much longer, limit.
  auto socket = connectWithTimeoutSilently(*address, connect_timeout_ms, stop);
  if (!socket) {
    return socket.error();
  }
  if (set_timeouts) {
    if (Status s = platform::setReceiveTimeout(socket->get(), io_timeout_ms); !s) {
      return s.error();
    }
    if (Status s = platform::setSendTimeout(socket->get(), io_timeout_ms); !s) {
      return s.error();
    }
  }
  return socket;
}

Result<platform::UniqueSocket> connectViaProxy(const ProxyConfig& proxy, std::string_view target_host,
                                               std::uint16_t target_port, std::uint32_t connect_timeout_ms,
                                               const AtomicFlag* stop) {
  auto socket = tcpConnectWithTimeouts(proxy.host, proxy.port, connect_timeout_ms, kProxyIoTimeoutMs, true, stop);
  if (!socket) {
    return socket.error();
  }
  // The negotiation waits in polls of its own, which watch its time-out and
  // the stop flag; the TLS layer gets the socket back in blocking mode.
  if (Status s = platform::setNonBlocking(socket->get(), true); !s) {
    return s.error();
  }
  const ProxyWait wait{connect_timeout_ms == 0 ? kProxyIoTimeoutMs : connect_timeout_ms, stop};
  Status negotiated = EngineError::InvalidConfiguration;
  switch (proxy.kind) {
    case ProxyKind::http_connect:
      negotiated = negotiateHttpConnect(socket->get(), proxy, target_host, target_port, wait);
      break;
    case ProxyKind::socks4:
      negotiated = negotiateSocks4(socket->get(), proxy, target_host, target_port, wait);
      break;
    case ProxyKind::socks5:
      negotiated = negotiateSocks5(socket->get(), proxy, target_host, target_port, wait);
      break;
  }
  if (!negotiated) {
    return negotiated.error();  // the socket closes on the way out
  }
  if (Status s = platform::setNonBlocking(socket->get(), false); !s) {
    return s.error();
  }
  return socket;
}

}  // namespace varnel
