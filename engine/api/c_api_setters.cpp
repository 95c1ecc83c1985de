// Exports: configuration setters. For use between create and connect; they
// take no lock and check no state.
#include "api/c_api_support.h"
#include "session/client.h"
#include "session/config_setters.h"
#include "varnel.h"

using namespace varnel;

namespace {

// Applies f to client->config. A NULL handle is ignored, and any exception f throws is swallowed
// by guarded, which leaves in place whatever f had already changed.
template <typename F>
void withConfig(VarnelClient* client, F&& f) {
  if (client == nullptr) return;
  guarded([&] { f(client->config); });
}

// A setter of a value a server's answer may replace: what it stores stays
// at the next connect.
template <typename F>
void withPolicyField(VarnelClient* client, PolicyField field, F&& f) {
  // Same NULL and exception handling as withConfig.
  if (client == nullptr) return;
  guarded([&] {
    // The field is noted only when f reports that it stored the value, so a value the helper
    // rejects leaves the note as it was.
    if (f(client->config)) notePolicySetter(*client, field);
  });
}

}  // namespace

extern "C" {

// The lambda always returns true, so every call is noted as a policy setting, even one that
// repeats the current value.
void varnel_set_encryption(VarnelClient* c, bool on) {
  withPolicyField(c, PolicyField::use_encrypt, [&](ClientConfig& k) {
    k.use_encrypt = on;
    return true;
  });
}
void varnel_set_compression(VarnelClient* c, bool on) {
  withPolicyField(c, PolicyField::use_compress, [&](ClientConfig& k) {
    k.use_compress = on;
    return true;
  });
}
// A plain configuration value that is not noted as a policy field, unlike encryption, compression,
// half connection and max connections.
void varnel_set_verify_certificate(VarnelClient* c, bool on) {
  withConfig(c, [&](ClientConfig& k) { k.verify_certificate = on; });
}
void varnel_set_default_route(VarnelClient* c, bool on) { withConfig(c, [&](ClientConfig& k) { k.default_route = on; }); }
void varnel_set_accept_pushed_routes(VarnelClient* c, bool on) {
  withConfig(c, [&](ClientConfig& k) { k.accept_pushed_routes = on; });
}
void varnel_set_enable_custom_routes(VarnelClient* c, bool on) {
  withConfig(c, [&](ClientConfig& k) { k.enable_custom_routes = on; });
}
void varnel_set_half_connection(VarnelClient* c, bool on) {
  withPolicyField(c, PolicyField::half_connection, [&](ClientConfig& k) {
    k.half_connection = on;
    return true;
  });
}
void varnel_set_qos(VarnelClient* c, bool on) { withConfig(c, [&](ClientConfig& k) { k.qos = on; }); }
void varnel_set_udp_acceleration(VarnelClient* c, bool on) {
  withConfig(c, [&](ClientConfig& k) { k.udp_acceleration = on; });
}
void varnel_set_tcp_nodelay(VarnelClient* c, bool on) { withConfig(c, [&](ClientConfig& k) { k.tcp_nodelay = on; }); }

// These two report only whether there was a handle; a value out of range is
// still ignored silently.
bool varnel_set_mtu(VarnelClient* c, uint16_t mtu) {
  withConfig(c, [&](ClientConfig& k) { setMtu(k, mtu); });
  return c != nullptr;
}
bool varnel_set_max_connections(VarnelClient* c, uint8_t n) {
  // Only a count that setMaxConnections accepts gets noted as a policy field.
  withPolicyField(c, PolicyField::max_connections, [&](ClientConfig& k) { return setMaxConnections(k, n); });
  return c != nullptr;
}
void varnel_set_ip_version(VarnelClient* c, int32_t v) { withConfig(c, [&](ClientConfig& k) { setIpVersion(k, v); }); }
void varnel_set_connect_timeout(VarnelClient* c, uint32_t ms) {
  withConfig(c, [&](ClientConfig& k) { k.connect_timeout = ms; });
}
void varnel_set_read_timeout(VarnelClient* c, uint32_t ms) { withConfig(c, [&](ClientConfig& k) { k.read_timeout = ms; }); }
void varnel_set_keepalive_interval(VarnelClient* c, uint32_t ms) {
  withConfig(c, [&](ClientConfig& k) { k.keepalive_interval = ms; });
}
void varnel_set_garp_interval(VarnelClient* c, uint32_t ms) {
  withConfig(c, [&](ClientConfig& k) { k.garp_interval = ms; });
}
// Both values are stored together. A fresh handle holds 0 attempts here, which the defaults test
// lists as no limit.
void varnel_set_reconnect(VarnelClient* c, bool enabled, uint32_t max_attempts) {
  withConfig(c, [&](ClientConfig& k) {
    k.reconnect_enabled = enabled;
    k.reconnect_max_attempts = max_attempts;
  });
}
void varnel_set_plain_password(VarnelClient* c) { withConfig(c, [&](ClientConfig& k) { setPlainPassword(k); }); }
void varnel_set_client_ver(VarnelClient* c, uint32_t v) {
  // A member pointer lets one helper serve both client_ver and client_build. A fresh handle has no
  // identity block, yet its identity accessors still return 444 and 9807.
  withConfig(c, [&](ClientConfig& k) { setIdentityNumber(k, &ClientIdentity::client_ver, v); });
}
void varnel_set_client_build(VarnelClient* c, uint32_t v) {
  withConfig(c, [&](ClientConfig& k) { setIdentityNumber(k, &ClientIdentity::client_build, v); });
}
void varnel_set_static_ipv6_prefix(VarnelClient* c, uint8_t prefix) {
  withConfig(c, [&](ClientConfig& k) { setStaticIpv6Prefix(k, prefix); });
}
// The descriptor is only stored; nothing here checks it.
void varnel_set_tunnel_fd(VarnelClient* c, int32_t fd) { withConfig(c, [&](ClientConfig& k) { k.tunnel_fd = fd; }); }
// Transmit and receive descriptors are kept separately from the single tunnel_fd.
void varnel_set_tunnel_fds(VarnelClient* c, int32_t tx_fd, int32_t rx_fd) {
  withConfig(c, [&](ClientConfig& k) {
    k.tunnel_tx_fd = tx_fd;
    k.tunnel_rx_fd = rx_fd;
  });
}

// textArg turns a NULL pointer into an empty view, so NULL and "" reach replaceText the same way.
void varnel_set_hostname(VarnelClient* c, const char* text) {
  withConfig(c, [&](ClientConfig& k) { replaceText(k.hostname, textArg(text)); });
}
void varnel_set_client_str(VarnelClient* c, const char* text) {
  withConfig(c, [&](ClientConfig& k) { replaceIdentityText(k, &ClientIdentity::client_str, textArg(text)); });
}
void varnel_set_os_info(VarnelClient* c, const char* name, const char* version, const char* title) {
  withConfig(c, [&](ClientConfig& k) { setOsInfo(k, textArg(name), textArg(version), textArg(title)); });
}
void varnel_set_ipv4_include(VarnelClient* c, const char* text) {
  withConfig(c, [&](ClientConfig& k) { replaceText(k.ipv4_include, textArg(text)); });
}
void varnel_set_ipv4_exclude(VarnelClient* c, const char* text) {
  withConfig(c, [&](ClientConfig& k) { replaceText(k.ipv4_exclude, textArg(text)); });
}
void varnel_set_ipv6_include(VarnelClient* c, const char* text) {
  withConfig(c, [&](ClientConfig& k) { replaceText(k.ipv6_include, textArg(text)); });
}
void varnel_set_ipv6_exclude(VarnelClient* c, const char* text) {
  withConfig(c, [&](ClientConfig& k) { replaceText(k.ipv6_exclude, textArg(text)); });
}
// The static address texts go to replaceStaticText with a member pointer into StaticIpConfig; a
// fresh handle has no static block at all.
void varnel_set_static_ipv4(VarnelClient* c, const char* text) {
  withConfig(c, [&](ClientConfig& k) { replaceStaticText(k, &StaticIpConfig::static_ipv4, textArg(text)); });
}
void varnel_set_static_ipv4_netmask(VarnelClient* c, const char* text) {
  withConfig(c, [&](ClientConfig& k) { replaceStaticText(k, &StaticIpConfig::static_ipv4_netmask, textArg(text)); });
}
void varnel_set_static_ipv4_gateway(VarnelClient* c, const char* text) {
  withConfig(c, [&](ClientConfig& k) { replaceStaticText(k, &StaticIpConfig::static_ipv4_gateway, textArg(text)); });
}
void varnel_set_static_ipv6(VarnelClient* c, const char* text) {
  withConfig(c, [&](ClientConfig& k) { replaceStaticText(k, &StaticIpConfig::static_ipv6, textArg(text)); });
}
void varnel_set_static_ipv6_gateway(VarnelClient* c, const char* text) {
  withConfig(c, [&](ClientConfig& k) { replaceStaticText(k, &StaticIpConfig::static_ipv6_gateway, textArg(text)); });
}
// The whole list reaches setDnsServers as a single text; any splitting into entries happens there.
void varnel_set_dns_servers(VarnelClient* c, const char* list) {
  withConfig(c, [&](ClientConfig& k) { setDnsServers(k, textArg(list)); });
}
// type and port are passed on unchecked here, and NULL texts become empty views.
void varnel_set_proxy(VarnelClient* c, int32_t type, const char* host, uint16_t port, const char* username,
                      const char* password) {
  withConfig(c, [&](ClientConfig& k) { setProxy(k, type, textArg(host), port, textArg(username), textArg(password)); });
}

}  // extern "C"
