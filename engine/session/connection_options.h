// The TLS options every connection to the VPN server is made with (the
// primary connection, a redirect target, the additional connections); only
// the server name differs between them.
#pragma once

#include <string_view>

#include "session/client_config.h"
#include "transport/tls_options.h"

namespace varnel {

// The client certificate and key for a certificate client, the proxy, the
// connect timeout, verification as configured and TCP_NODELAY. The texts
// are borrowed from `config`.
inline TlsOptions serverTlsOptions(const ClientConfig& config, std::string_view sni_host) {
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
  return options;
}

}  // namespace varnel
