#ifndef VARNEL_TRANSPORT_DIAL_H
#define VARNEL_TRANSPORT_DIAL_H

// How TlsSocket::connect gets its TCP socket: the host's dial hook, else the
// proxy, else a direct connect to an IP literal, else the name's addresses
// (cached process-wide) tried in order.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/socket_posix.h"
#include "transport/dns_cache.h"
#include "transport/tls_options.h"
#include "varnel.h"

namespace varnel {

// Waits for a TCP connect when the caller gives 0.
inline constexpr std::uint32_t kDefaultConnectTimeoutMs = 30000;

struct DialedSocket {
  platform::UniqueSocket socket;
  bool from_host_callback = false;  // supplied by the hook, not dialled here
};

using TcpResolver =
    std::function<Result<std::vector<platform::SocketAddress>>(const std::string& host, std::uint16_t port)>;

// What a dial reaches beyond its arguments; tests replace the resolver and
// the cache.
struct DialEnvironment {
  TcpResolver resolver;        // empty: the system resolver
  DnsCache* cache = nullptr;   // null: the process-wide cache
};

Result<DialedSocket> dialTcp(std::string_view host, std::uint16_t port, const TlsOptions& options,
                             const DialEnvironment& environment = {});

// Non-blocking connect with a bounded wait (30000 ms when timeout_ms is 0);
// the socket comes back connected and in blocking mode, and is closed on
// every failure. A raised `stop` ends the wait with OperationCancelled.
Result<platform::UniqueSocket> connectWithTimeout(const platform::SocketAddress& address, std::uint32_t timeout_ms,
                                                  const AtomicFlag* stop = nullptr);
// The same without its log line: the proxy path reports its failures by
// their error alone.
Result<platform::UniqueSocket> connectWithTimeoutSilently(const platform::SocketAddress& address,
                                                          std::uint32_t timeout_ms, const AtomicFlag* stop = nullptr);

}  // namespace varnel

#endif
