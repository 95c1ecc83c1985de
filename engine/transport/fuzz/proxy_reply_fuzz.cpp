// Feeds arbitrary bytes as a proxy's replies to the HTTP CONNECT, SOCKS4 and
// SOCKS5 negotiations. The first byte picks the negotiation and whether
// credentials are offered; the rest is what the proxy sends before it closes.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/log.h"
#include "transport/proxy_tunnel.h"

namespace {

void silence(int32_t, const char*) {}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnel::setLogCallback(&silence);
  if (size < 1 || size > 65536) return 0;
  const std::uint8_t mode = data[0];

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
  const int engine_side = pair[0];
  const int proxy_side = pair[1];
  // The whole reply waits in the socket; the proxy then closes its sending half
  // so every read past it sees the end of the stream instead of waiting.
  const int buffer = 1 << 20;
  ::setsockopt(proxy_side, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(engine_side, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (!writeAll(proxy_side, data + 1, size - 1)) std::abort();
  ::shutdown(proxy_side, SHUT_WR);

  varnel::ProxyConfig proxy;
  proxy.present = true;
  proxy.host = "127.0.0.1";
  proxy.port = 3128;
  if (mode & 0x04) {
    proxy.username = "user";
    proxy.password = varnel::SecretString("pass");
  }
  const char* target = (mode & 0x08) ? "2001:db8::1" : "vpn.example.net";
  switch (mode & 0x03) {
    case 0:
      (void)varnel::negotiateHttpConnect(engine_side, proxy, target, 443);
      break;
    case 1:
      (void)varnel::negotiateSocks4(engine_side, proxy, (mode & 0x08) ? "192.0.2.7" : target, 443);
      break;
    default:
      (void)varnel::negotiateSocks5(engine_side, proxy, target, 443);
      break;
  }
  ::close(engine_side);
  ::close(proxy_side);
  return 0;
}
