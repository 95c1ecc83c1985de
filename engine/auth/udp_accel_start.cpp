// The start of the UDP fast path after an accepted login: keys chosen from
// the answer and the client's offer, the socket opened and bound, and the
// record put into probing for the data loop.
#include <openssl/evp.h>

#include <algorithm>

#include "auth/login_answer.h"
#include "base/log.h"
#include "dataplane/udp_accel.h"
#include "session/client.h"
#include "session/server_address.h"

namespace varnel {
namespace {

std::array<std::uint8_t, 20> sha1Of(const std::array<std::uint8_t, 16>& key) {
  std::array<std::uint8_t, 20> digest{};
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha1(), nullptr);
  return digest;
}

// The server's host text of the fast path: the recorded address (IPv6 in
// brackets), else server_address as configured.
std::string udpServerHost(const VarnelClient& client) { return clientHostText(client); }

Status openSocket(UdpAccel& udp) {
  Result<platform::UniqueSocket> socket = platform::createDatagramSocketV4();
  if (!socket) return socket.error();
  const platform::SocketHandle fd = socket->get();
  if (Status s = platform::setNonBlocking(fd, true); !s) return s;
  if (Status s = platform::setReuseAddress(fd); !s) return s;
  if (Status s = platform::bindAnyV4(fd, 0); !s) return s;
  Result<std::uint16_t> port = platform::boundPort(fd);
  if (!port) return port.error();
  udp.socket = std::move(*socket);
  udp.local_port = *port;
  udp.socket_open = true;
  (void)platform::setReceiveBufferSize(fd, kUdpAccelSocketBufferBytes);
  (void)platform::setSendBufferSize(fd, kUdpAccelSocketBufferBytes);
  return success();
}

Status start(VarnelClient& client, const AuthResult& answer, UdpAccel& udp) {
  const std::array<std::uint8_t, 32>& offered = *client.udp_accel_client_keys;
  std::copy_n(offered.begin(), 16, udp.tx_key.begin());
  std::copy_n(offered.begin() + 16, 16, udp.rx_key.begin());
  // The server's sending key is this client's receiving key.
  if (answer.has_bulk_on_rudp_recv_key) udp.tx_key = answer.bulk_on_rudp_recv_key;
  if (answer.has_bulk_on_rudp_send_key) udp.rx_key = answer.bulk_on_rudp_send_key;
  udp.tx_hmac_key = sha1Of(udp.tx_key);
  udp.rx_hmac_key = sha1Of(udp.rx_key);
  udp.server_host = udpServerHost(client);
  udp.server_port = answer.udp_acceleration_client_port;
  udp.use_encryption = answer.udp_acceleration_use_encryption;
  udp.live = true;

  // A server that names no port has no endpoint to probe.
  if (udp.server_port == 0) return EngineError::InvalidPort;
  if (Status opened = openSocket(udp); !opened) return opened;

  // A strict dotted address or a bare IPv6 literal; the bracketed form of
  // an IPv6 host text does not parse.
  std::optional<platform::SocketAddress> server;
  if (parseStrictIpv4(udp.server_host) || parseIpv6(udp.server_host)) {
    server = platform::parseIpLiteral(udp.server_host, udp.server_port);
  }
  if (!server) {
    udp.socket.reset();
    udp.local_port = 0;
    udp.socket_open = false;
    return EngineError::InvalidIPAddressFormat;
  }
  udp.server_addr = *server;
  udp.server_addr_set = true;
  udp.state = UdpAccelState::probing;
  udp.probe_started_ms = client.clock->monotonicMs();
  udp.last_probe_ms = 0;
  udp.tx_counter = 0;
  udp.rx_highest_counter = 0;
  logScopedf(LogLevel::info, LogScope::udp_accel, "UDP accel started, probing %s:%u", udp.server_host.c_str(),
             static_cast<unsigned>(udp.server_port));
  return success();
}

}  // namespace

void startUdpAcceleration(VarnelClient& client, const AuthResult& answer) {
  // Only keys this client offered can be paired with the server's.
  if (!client.udp_accel_client_keys) return;
  UdpAccel& udp = *client.udp_accel;
  udp.clear();
  if (Status started = start(client, answer, udp); !started) {
    logWarning("Failed to start UDP acceleration: %s", errorLabel(started.error()));
    udp.clear();
  }
}

}  // namespace varnel
