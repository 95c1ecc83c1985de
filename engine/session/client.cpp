#include "session/client.h"

#include <openssl/crypto.h>

namespace varnel {

void recordServerAddress(VarnelClient& client, const IpEndpoint& endpoint) {
  client.server_socket_address = endpoint;
  client.effective_server_address = endpoint;
  client.effective_server_ipv4.store(endpoint.address.ipv4Value(), std::memory_order_release);
}

namespace {

template <std::size_t N>
void wipe(std::optional<std::array<std::uint8_t, N>>& secret) {
  if (secret) OPENSSL_cleanse(secret->data(), secret->size());
  secret.reset();
}

}  // namespace

void wipeLoginSecrets(VarnelClient& client) {
  wipe(client.session_key);
  wipe(client.udp_accel_client_keys);
}

void restoreConfiguredPolicy(VarnelClient& client) {
  if (!client.policy_override) return;
  const VarnelClient::PolicyOverride& o = *client.policy_override;
  ClientConfig& config = client.config;
  if (!o.max_connections_set) config.max_connections = o.configured_max_connections;
  if (!o.half_connection_set) config.half_connection = o.configured_half_connection;
  if (!o.use_compress_set) config.use_compress = o.configured_use_compress;
  if (!o.use_encrypt_set) config.use_encrypt = o.configured_use_encrypt;
  client.policy_override.reset();
}

void notePolicySetter(VarnelClient& client, PolicyField field) {
  if (!client.policy_override) return;
  VarnelClient::PolicyOverride& o = *client.policy_override;
  switch (field) {
    case PolicyField::max_connections:
      o.max_connections_set = true;
      break;
    case PolicyField::half_connection:
      o.half_connection_set = true;
      break;
    case PolicyField::use_compress:
      o.use_compress_set = true;
      break;
    case PolicyField::use_encrypt:
      o.use_encrypt_set = true;
      break;
  }
}

}  // namespace varnel
