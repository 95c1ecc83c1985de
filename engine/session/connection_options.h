// The TLS options every connection to the VPN server is made with (the
// primary connection, a redirect target, the additional connections); only
// the server name differs between them.
#pragma once

#include <string_view>

#include "session/client_config.h"
#include "transport/dial.h"
#include "transport/tls_options.h"

namespace varnel {

// The longest one read of the handshake waits for data (0 means 30000).
inline std::uint32_t handshakeReadTimeoutMs(const ClientConfig& config) {
  return config.read_timeout != 0 ? config.read_timeout : kDefaultConnectTimeoutMs;
}

// The connect time-out (0 means 30000): each wait of a connection's
// connect, and the additional connections of a session together.
inline std::uint32_t connectTimeoutMs(const ClientConfig& config) {
  return config.connect_timeout != 0 ? config.connect_timeout : kDefaultConnectTimeoutMs;
}

// The client certificate and key for a certificate client, the proxy, the
// connect timeout, verification as configured and TCP_NODELAY; `stop` ends
// the connect's waits. The texts are borrowed from `config`.
inline TlsOptions serverTlsOptions(const ClientConfig& config, std::string_view sni_host, const AtomicFlag* stop) {
  TlsOptions options;
  if (config.auth_kind == AuthKind::certificate) {
    const std::vector<std::uint8_t>& cert = config.credentials.cert_pem;
    const std::vector<std::uint8_t>& key = config.credentials.key_pem.bytes();
    options.client_cert_pem = std::string_view(reinterpret_cast<const char*>(cert.data()), cert.size());
    options.client_key_pem = std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
  }
  options.sni_host = sni_host;
  options.proxy = config.proxy;
  options.timeout_ms = config.connect_timeout;
  options.verify = config.verify_certificate;
  options.skip_verify = !config.verify_certificate;
  options.tcp_nodelay = config.tcp_nodelay;
  options.stop = stop;
  return options;
}

}  // namespace varnel
