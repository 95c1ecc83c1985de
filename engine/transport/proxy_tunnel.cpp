#include "transport/proxy_tunnel.h"

#include "transport/dial.h"

namespace varnel {

Result<platform::UniqueSocket> tcpConnectWithTimeouts(std::string_view host, std::uint16_t port,
                                                      std::uint32_t connect_timeout_ms,
                                                      std::uint32_t io_timeout_ms, bool set_timeouts) {
  auto address = platform::parseIpLiteral(host, port);
  if (!address) {
    return EngineError::InvalidIPAddressFormat;
  }
  // Bounded like every other connect of the engine: an unanswered proxy
  // must not hold the connect for the system's own, much longer, limit.
  auto socket = connectWithTimeoutSilently(*address, connect_timeout_ms);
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
                                               std::uint16_t target_port, std::uint32_t connect_timeout_ms) {
  auto socket = tcpConnectWithTimeouts(proxy.host, proxy.port, connect_timeout_ms, kProxyIoTimeoutMs, true);
  if (!socket) {
    return socket.error();
  }
  Status negotiated = EngineError::InvalidConfiguration;
  switch (proxy.kind) {
    case ProxyKind::http_connect:
      negotiated = negotiateHttpConnect(socket->get(), proxy, target_host, target_port);
      break;
    case ProxyKind::socks4:
      negotiated = negotiateSocks4(socket->get(), proxy, target_host, target_port);
      break;
    case ProxyKind::socks5:
      negotiated = negotiateSocks5(socket->get(), proxy, target_host, target_port);
      break;
  }
  if (!negotiated) {
    return negotiated.error();  // the socket closes on the way out
  }
  return socket;
}

}  // namespace varnel
