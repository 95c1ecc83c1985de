/*
 * Helpers that change a VarnelClient's shared state: recording the server endpoint, wiping login
 * key material, and the policy override cycle. notePolicySetter marks the fields the host sets
 * while an override exists. restoreConfiguredPolicy puts every other field back to its configured
 * value and then drops the override.
 */
#include "session/client.h"

#include <openssl/crypto.h>

namespace varnel {

void recordServerAddress(VarnelClient& client, const IpEndpoint& endpoint) {
  client.server_socket_address = endpoint;
  client.effective_server_address = endpoint;
  // The release store lets a thread that loads this address with acquire also see the endpoint
  // fields written just before.
  client.effective_server_ipv4.store(endpoint.address.ipv4Value(), std::memory_order_release);
}

namespace {

template <std::size_t N>
void wipe(std::optional<std::array<std::uint8_t, N>>& secret) {
  // The bytes are cleansed in place before the optional is reset, because resetting alone would
  // leave the key bytes behind in memory.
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
  // A field the host has set keeps the host's value; every other field gets its configured value
  // back.
  if (!o.setByHost(PolicyField::max_connections)) config.max_connections = o.configured_max_connections;
  if (!o.setByHost(PolicyField::half_connection)) config.half_connection = o.configured_half_connection;
  if (!o.setByHost(PolicyField::use_compress)) config.use_compress = o.configured_use_compress;
  if (!o.setByHost(PolicyField::use_encrypt)) config.use_encrypt = o.configured_use_encrypt;
  client.policy_override.reset();
}

void notePolicySetter(VarnelClient& client, PolicyField field) {
  // Does nothing when no override exists, so these marks only count between the override's
  // creation and its restoration.
  if (client.policy_override) client.policy_override->set_by_host[static_cast<std::size_t>(field)] = true;
}

}  // namespace varnel
