#ifndef VARNEL_TRANSPORT_PROXY_TUNNEL_H
#define VARNEL_TRANSPORT_PROXY_TUNNEL_H

// Outbound proxies: a TCP connection to the proxy, then an HTTP CONNECT,
// SOCKS4 or SOCKS5 negotiation that turns it into a byte stream to the
// target. The TLS handshake then runs over it as over a direct connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/atomic_flag.h"
#include "platform/socket_posix.h"
#include "transport/proxy_config.h"

namespace varnel {

// Receive and send time-out of a proxy socket.
inline constexpr std::uint32_t kProxyIoTimeoutMs = 30000;

// The bound of one negotiation: it fails with ConnectionTimedOut once
// timeout_ms have passed (30000 when 0), and with OperationCancelled as soon
// as `stop` is raised.
struct ProxyWait {
  std::uint32_t timeout_ms = kProxyIoTimeoutMs;
  const AtomicFlag* stop = nullptr;
};

// Connects to an IP literal (anything else: InvalidIPAddressFormat), waiting
// at most connect_timeout_ms (30000 when 0) or until `stop` is raised, then
// sets the receive and the send time-out when set_timeouts is true.
Result<platform::UniqueSocket> tcpConnectWithTimeouts(std::string_view host, std::uint16_t port,
                                                      std::uint32_t connect_timeout_ms,
                                                      std::uint32_t io_timeout_ms, bool set_timeouts,
                                                      const AtomicFlag* stop = nullptr);

// A socket whose byte stream reaches target_host:target_port through the
// proxy, or the proxy's own error; nothing stays open on failure. The
// connect to the proxy and the negotiation each take at most
// connect_timeout_ms (30000 when 0); a raised `stop` ends either at once.
Result<platform::UniqueSocket> connectViaProxy(const ProxyConfig& proxy, std::string_view target_host,
                                               std::uint16_t target_port, std::uint32_t connect_timeout_ms,
                                               const AtomicFlag* stop = nullptr);

// An optional text of the proxy record; absent reads as empty.
inline std::string_view optionalText(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}
inline std::string_view optionalText(const std::optional<SecretString>& text) {
  return text ? text->view() : std::string_view();
}

// The negotiations on a connected proxy socket, blocking or not; each
// wait for the proxy is bounded by `wait`.
Status negotiateSocks4(platform::SocketHandle fd, const ProxyConfig& proxy, std::string_view target_host,
                       std::uint16_t target_port, const ProxyWait& wait = {});
Status negotiateSocks5(platform::SocketHandle fd, const ProxyConfig& proxy, std::string_view target_host,
                       std::uint16_t target_port, const ProxyWait& wait = {});
Status negotiateHttpConnect(platform::SocketHandle fd, const ProxyConfig& proxy, std::string_view target_host,
                            std::uint16_t target_port, const ProxyWait& wait = {});

}  // namespace varnel

#endif
