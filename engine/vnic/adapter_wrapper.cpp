#include "vnic/adapter_wrapper.h"

#include "base/log.h"
#include "session/client.h"
#include "vnic/host_routes.h"
#include "vnic/vnic_log.h"

namespace varnel {
namespace {

constexpr std::size_t kWrapperNameLimit = 32;

}  // namespace

Status AdapterWrapper::open(VarnelClient& client) {
  LibraryLoader* keep_loader = loader;
  ProcessRunner* keep_runner = runner;
  RouteLookup* keep_lookup = route_lookup;
  HostAddressBook* keep_addresses = host_addresses;
  *this = AdapterWrapper{};
  loader = keep_loader;
  runner = keep_runner;
  route_lookup = keep_lookup;
  host_addresses = keep_addresses;
  real_adapter = true;
  live = true;

  const ClientConfig& config = client.config;
  if (config.tunnel_rx_fd && config.tunnel_tx_fd) {
    logExternalFdsOpenFailed(*config.tunnel_rx_fd, *config.tunnel_tx_fd, EngineError::UnsupportedPlatform);
    client.disconnect_reason.store(kReasonAdapterFailed);
    return EngineError::UnsupportedPlatform;
  }
  if (config.tunnel_fd) {
    logExternalFdOpenFailed(*config.tunnel_fd, EngineError::UnsupportedPlatform);
    client.disconnect_reason.store(kReasonAdapterFailed);
    return EngineError::UnsupportedPlatform;
  }

  Result<std::unique_ptr<WintunDevice>> opened = openWintunDevice(*loader, *client.random, *client.clock,
                                                                  commandRunner(), &open_system_error);
  if (!opened) {
    client.disconnect_reason.store(kReasonAdapterFailed);
    return opened.error();
  }
  device = std::move(opened.value());
  is_up = device->is_open && device->session != nullptr;
  name.assign(device->nameText().substr(0, kWrapperNameLimit));
  mac = device->mac;
  // Through a proxy the connections reach the proxy's address, not the
  // server's. Without one the primary connection went to the configured
  // address, which the cluster probe may have replaced as the server's (the
  // address of the data connections and the UDP path). Each IPv4 one keeps
  // its path; an IPv6 server's traffic is out of reach of IPv4 routes.
  std::uint32_t server_ip = 0;
  if (client.server_socket_address && client.server_socket_address->address.isIpv4()) {
    server_ip = client.server_socket_address->address.ipv4Value();
  }
  const bool through_proxy = client.config.proxy.present;
  std::optional<IpAddress> peer = parseIpLiteral(through_proxy ? client.config.proxy.host : client.config.server_address);
  const std::uint32_t peer_ip = peer && peer->isIpv4() ? peer->ipv4Value() : 0;
  pinServerRoute(*this, server_ip, peer_ip, through_proxy);
  return success();
}

void AdapterWrapper::configure(std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway) {
  ipv4_address = address;
  ipv4_netmask = netmask;
  ipv4_gateway = gateway;
  if (!real_adapter) {
    logWarning("AdapterWrapper.configure: real_adapter is null");
    return;
  }
  if (!device) {
    logWarning("AdapterWrapper.configure: real_adapter set but device is null");
    return;
  }
  logInfo("AdapterWrapper.configure: device present, calling dev.configure()");
  Status configured = device->configure(address, netmask, gateway);
  if (!configured) logConfigureDeviceFailed(configured.error());
}

void AdapterWrapper::close() {
  if (real_adapter) {
    restoreRoutes(*this);
    if (device) {
      device->close();
      device.reset();
    }
    unpinServerRoute(*this);
  }
  is_up = false;
}

void configureIpv6(AdapterWrapper& wrapper) {
  if (!wrapper.real_adapter) return;
  if (!wrapper.device) {
    logError("Failed to configure IPv6: %s", errorLabel(EngineError::DeviceNotOpen));
    return;
  }
  // What this platform does with the address: it is the session's (the
  // queries and the screens show it), but the TUN interface carries no
  // IPv6 address of the hub's.
  logInfo("IPv6 address recorded, not put on the tunnel interface (not implemented on Linux)");
}

}  // namespace varnel
