/*
 * Creates and frees client handles. Each create function checks its required arguments, builds the
 * record through newClient, copies texts and key material in, and hands the pointer to the C
 * caller with release(); if memory runs out the result is nullptr instead. destroyClient takes the
 * pointer back into a unique_ptr, cuts off events, disconnects, and then reaps the data-loop
 * thread and closes the session under the lock before the record is freed. The constructor creates
 * the AdapterWrapper, UdpAccel, Dhcpv6Client and ConnectionManager that the handle owns.
 */
#include "api/client_lifecycle.h"

#include <new>

#include "api/connect_steps.h"
#include "api/teardown.h"
#include "dataplane/connection_manager.h"
#include "dataplane/udp_accel.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/dhcpv6_client.h"

VarnelClient::VarnelClient()
    : adapter(std::make_unique<varnel::AdapterWrapper>()),
      udp_accel(std::make_unique<varnel::UdpAccel>()),
      dhcpv6(std::make_unique<varnel::Dhcpv6Client>()),
      connection_manager(std::make_unique<varnel::ConnectionManager>()) {}
// Runs however the record is freed, including when a create function's unique_ptr unwinds after
// bad_alloc.
VarnelClient::~VarnelClient() { varnel::wipeLoginSecrets(*this); }

namespace varnel {
namespace {

std::unique_ptr<VarnelClient> newClient(std::string_view server, std::uint16_t port, std::string_view hub,
                                        AuthKind kind) {
  auto client = std::make_unique<VarnelClient>();
  client->config.server_address.assign(server);
  client->config.hub.assign(hub);
  client->config.port = port;
  client->config.auth_kind = kind;
  client->dial_port = port;
  // A fresh handle starts its reconnect wait at the initial delay, which is 1000 ms by default.
  client->reconnect_delay_ms = client->config.reconnect_initial_delay_ms;
  return client;
}

}  // namespace

ConnectSteps& stepsOf(VarnelClient& client) {
  // Handles with no steps installed, which includes every freshly created one, use the shared
  // default; tests point steps at fakes.
  return client.steps != nullptr ? *client.steps : defaultConnectSteps();
}

VarnelClient* createPasswordClient(std::string_view server, std::uint16_t port, std::string_view hub,
                                   std::string_view username, std::string_view password) {
  if (server.empty() || hub.empty() || username.empty()) return nullptr;
  try {
    auto client = newClient(server, port, hub, AuthKind::password);
    client->config.credentials.username.assign(username);
    // An empty or NULL password leaves the password field default-constructed.
    if (!password.empty()) client->config.credentials.password = SecretString(password);
    // From here the C caller owns the record and frees it with varnel_destroy.
    return client.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VarnelClient* createAnonymousClient(std::string_view server, std::uint16_t port, std::string_view hub) {
  if (server.empty() || hub.empty()) return nullptr;
  try {
    return newClient(server, port, hub, AuthKind::anonymous).release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VarnelClient* createCertificateClient(std::string_view server, std::uint16_t port, std::string_view hub,
                                      const std::uint8_t* cert_pem, std::uint32_t cert_len,
                                      const std::uint8_t* key_pem, std::uint32_t key_len) {
  // A NULL buffer cannot be read whatever length comes with it.
  if (server.empty() || hub.empty() || cert_len == 0 || key_len == 0 || cert_pem == nullptr || key_pem == nullptr) {
    return nullptr;
  }
  try {
    auto client = newClient(server, port, hub, AuthKind::certificate);
    // The certificate is copied by length, so an embedded NUL byte is kept.
    client->config.credentials.cert_pem.assign(cert_pem, cert_pem + cert_len);
    client->config.credentials.key_pem = SecretBytes(key_pem, key_len);
    return client.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void destroyClient(VarnelClient* raw) {
  if (raw == nullptr) return;
  // Retakes ownership so the record is freed whether this function returns normally or throws.
  std::unique_ptr<VarnelClient> client(raw);
  {
    // From here on no new event reaches the application.
    std::lock_guard<std::mutex> hold(client->lock);
    // Cleared before disconnect so that none of the teardown's events reach the host; the Destroy
    // test sees zero events in every state.
    client->event_sink.store(nullptr, std::memory_order_release);
  }
  // Called without holding the lock, in the same way varnel_disconnect calls it.
  disconnect(*client);
  {
    std::lock_guard<std::mutex> hold(client->lock);
    // A thread that ended by itself may still be raising its closing
    // events; its record is waited for either way.
    reapDataLoopThread(*client);
    closeSession(*client);
    client->adapter->clear();
  }
  // The record's destructor releases the kept sinks and the configuration's
  // copies (secrets are wiped on the way).
}

}  // namespace varnel
