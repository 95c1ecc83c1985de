/*
 * Resolves the engine's exported entry points by name from an already opened library and fills an
 * EngineExports table with them. A small Binder wraps the lookups: required slots record the first
 * name the library lacks, while optional slots are simply left null when absent. bind makes one
 * call per field, then turns a recorded missing name into a Failure, and otherwise returns the
 * filled table.
 */
#include "ffi/engine_exports.h"

namespace app::ffi {

namespace {

// Collects the lookup results for one bind pass; it holds a reference to the library, so it must
// not outlive it.
class Binder {
 public:
  explicit Binder(const EngineLibrary& library) : _library(library) {}

  template <typename Fn>
  void required(Fn& slot, const char* name) {
    // Once one required export is missing, later required lookups are skipped and their slots keep
    // their default null; the result is a failure anyway, and the first missing name is the one
    // reported.
    if (_missing) return;
    // The untyped address is cast to the slot's function pointer type, so the slot's signature
    // must match the engine's export, since nothing checks it.
    slot = reinterpret_cast<Fn>(_library.lookup(name));
    if (!slot) _missing = name;
  }
  template <typename Fn>
  void optional(Fn& slot, const char* name) {
    // Optional slots are looked up even after a required miss; a null result just stays in the
    // slot, and callers must test it before use.
    slot = reinterpret_cast<Fn>(_library.lookup(name));
  }
  const char* missing() const { return _missing; }

 private:
  const EngineLibrary& _library;
  // Points at the literal name passed in by bind, so it stays valid after bind returns.
  const char* _missing = nullptr;
};

}  // namespace

Result<EngineExports> EngineExports::bind(const EngineLibrary& library) {
  EngineExports e;
  Binder b(library);
  b.required(e.connect, "varnel_connect");
  b.required(e.disconnect, "varnel_disconnect");
  b.required(e.runDataLoop, "varnel_run_data_loop");
  b.required(e.create, "varnel_create");
  b.required(e.createAnonymous, "varnel_create_anonymous");
  b.optional(e.createCertificate, "varnel_create_certificate");
  b.required(e.destroy, "varnel_destroy");
  b.required(e.requestStop, "varnel_request_stop");
  b.required(e.getState, "varnel_get_state");
  b.required(e.isConnected, "varnel_is_connected");
  b.required(e.getStats, "varnel_get_stats");
  b.required(e.getAssignedIp, "varnel_get_assigned_ip");
  b.required(e.getGatewayIp, "varnel_get_gateway_ip");
  b.required(e.getAssignedMask, "varnel_get_assigned_mask");
  b.optional(e.getEffectiveServerIp, "varnel_get_effective_server_ip");
  b.required(e.setEncryption, "varnel_set_encryption");
  b.required(e.setCompression, "varnel_set_compression");
  b.required(e.setVerifyCertificate, "varnel_set_verify_certificate");
  b.required(e.setDefaultRoute, "varnel_set_default_route");
  b.required(e.setMtu, "varnel_set_mtu");
  b.required(e.setReconnect, "varnel_set_reconnect");
  b.required(e.setMaxConnections, "varnel_set_max_connections");
  b.required(e.setHalfConnection, "varnel_set_half_connection");
  b.required(e.setQos, "varnel_set_qos");
  b.optional(e.setUdpAcceleration, "varnel_set_udp_acceleration");
  b.optional(e.setConnectTimeout, "varnel_set_connect_timeout");
  b.optional(e.setReadTimeout, "varnel_set_read_timeout");
  b.optional(e.setKeepaliveInterval, "varnel_set_keepalive_interval");
  b.optional(e.setIpVersion, "varnel_set_ip_version");
  b.optional(e.setPlainPassword, "varnel_set_plain_password");
  b.optional(e.setProxy, "varnel_set_proxy");
  b.optional(e.setStaticIpv4, "varnel_set_static_ipv4");
  b.optional(e.setStaticIpv4Netmask, "varnel_set_static_ipv4_netmask");
  b.optional(e.setStaticIpv4Gateway, "varnel_set_static_ipv4_gateway");
  b.optional(e.setStaticIpv6, "varnel_set_static_ipv6");
  b.optional(e.setStaticIpv6Prefix, "varnel_set_static_ipv6_prefix");
  b.optional(e.setStaticIpv6Gateway, "varnel_set_static_ipv6_gateway");
  b.optional(e.setDnsServers, "varnel_set_dns_servers");
  b.optional(e.setHostname, "varnel_set_hostname");
  b.optional(e.setClientStr, "varnel_set_client_str");
  b.optional(e.setClientVer, "varnel_set_client_ver");
  b.optional(e.setClientBuild, "varnel_set_client_build");
  b.optional(e.setOsInfo, "varnel_set_os_info");
  b.optional(e.setAcceptPushedRoutes, "varnel_set_accept_pushed_routes");
  b.optional(e.setEnableCustomRoutes, "varnel_set_enable_custom_routes");
  b.optional(e.setIpv4Include, "varnel_set_ipv4_include");
  b.optional(e.setIpv4Exclude, "varnel_set_ipv4_exclude");
  b.optional(e.setIpv6Include, "varnel_set_ipv6_include");
  b.optional(e.setIpv6Exclude, "varnel_set_ipv6_exclude");
  b.optional(e.setTunnelFd, "varnel_set_tunnel_fd");
  b.optional(e.replaceTunFd, "varnel_replace_tun_fd");
  b.optional(e.setEventCallback, "varnel_set_event_callback");
  b.optional(e.setLogCallback, "varnel_set_log_callback");
  b.required(e.version, "varnel_version");
  // For example, a library without varnel_set_mtu yields "Failed to lookup symbol
  // 'varnel_set_mtu': undefined symbol: varnel_set_mtu", since arg fills both %1 markers.
  if (const char* name = b.missing()) {
    return Failure{Exception(QStringLiteral("Failed to lookup symbol '%1': undefined symbol: %1")
                                 .arg(QString::fromLatin1(name)))};
  }
  // Success holds the table by value; its function pointers stay callable only while the library
  // they came from remains mapped.
  return Success<EngineExports>{e};
}

}  // namespace app::ffi
