#include "session/client.h"

namespace varnel {

void recordServerAddress(VarnelClient& client, const IpEndpoint& endpoint) {
  client.server_socket_address = endpoint;
  client.effective_server_address = endpoint;
  client.effective_server_ipv4.store(endpoint.address.ipv4Value(), std::memory_order_release);
}

}  // namespace varnel
