#ifndef VARNEL_TRANSPORT_TLS_OPTIONS_H
#define VARNEL_TRANSPORT_TLS_OPTIONS_H

// The options of one TlsSocket::connect call, built by the caller on its
// stack. The texts are borrowed and not used after the call returns.

#include <cstdint>
#include <string_view>

#include "platform/atomic_flag.h"
#include "transport/proxy_config.h"
#include "varnel.h"

namespace varnel {

struct TlsOptions {
  std::string_view client_cert_pem;  // empty: no client certificate
  std::string_view client_key_pem;   // empty: no client key
  std::string_view sni_host;         // empty: the dialled host
  ProxyConfig proxy;                 // used only when present
  TcpDialCallback dial_callback = nullptr;  // none: the process-wide hook
  // Each wait of the connect: the TCP connect, a proxy's negotiation and
  // the TLS handshake as a whole; also the socket's receive and send
  // time-outs (0 means 30000 for all).
  std::uint32_t timeout_ms = 0;
  bool verify = false;
  bool skip_verify = false;  // wins over verify
  bool tcp_nodelay = false;  // only on sockets the engine dialled itself
  // Set: the connect's waits (TCP connect, proxy negotiation, TLS
  // handshake) give up with OperationCancelled once it is raised, so a
  // host's stop does not wait out a silent peer.
  const AtomicFlag* stop = nullptr;
};

}  // namespace varnel

#endif
