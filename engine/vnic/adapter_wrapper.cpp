#include "vnic/adapter_wrapper.h"

#include "session/client.h"
#include "base/log.h"
#include "vnic/host_routes.h"
#include "vnic/vnic_log.h"

namespace varnel {

Status AdapterWrapper::open(VarnelClient& client) {
  ProcessRunner* keep_runner = runner;
  *this = AdapterWrapper{};
  runner = keep_runner;
  real_adapter = true;
  live = true;
  const ClientConfig& config = client.config;
  if (config.tunnel_rx_fd && config.tunnel_tx_fd) {
    logExternalFdsOpenFailed(*config.tunnel_rx_fd, *config.tunnel_tx_fd, EngineError::UnsupportedPlatform);
    return EngineError::UnsupportedPlatform;
  }
  if (config.tunnel_fd) {
    logExternalFdOpenFailed(*config.tunnel_fd, EngineError::UnsupportedPlatform);
    return EngineError::UnsupportedPlatform;
  }
  // The platform adapter is not part of this build yet.
  return EngineError::OpenFailed;
}

void AdapterWrapper::configure(std::uint32_t ip, std::uint32_t mask, std::uint32_t gateway) {
  applied_ip = ip;
  applied_mask = mask;
  applied_gateway = gateway;
  if (!real_adapter) {
    logWarning("AdapterWrapper.configure: real_adapter is null");
    return;
  }
  if (!device) {
    logWarning("AdapterWrapper.configure: real_adapter set but device is null");
    return;
  }
  logInfo("AdapterWrapper.configure: device present, calling dev.configure()");
  Status configured = device->configure(ip, mask, gateway);
  if (!configured) logConfigureDeviceFailed(configured.error());
}

void AdapterWrapper::close() {
  if (!real_adapter) {
    ready = false;
    return;
  }
  if (routes.changed) {
    if (routes.server_host_route != 0) deleteHostRoute(*runner, routes.server_host_route);
    if (routes.previous_gateway != 0) {
      const std::string del_default[] = {"route", "delete", "default"};
      (void)runner->run(del_default, kRouteCommandTimeLimitMs);
      if (routes.tunnel_network != 0) {
        std::uint8_t net[4] = {static_cast<std::uint8_t>(routes.tunnel_network >> 24),
                               static_cast<std::uint8_t>(routes.tunnel_network >> 16),
                               static_cast<std::uint8_t>(routes.tunnel_network >> 8),
                               static_cast<std::uint8_t>(routes.tunnel_network)};
        char buf[16];
        auto dotted = formatIpv4(buf, std::span<const std::uint8_t, 4>(net));
        if (dotted) {
          auto cidr = formatCidr(*dotted, prefixLength(routes.tunnel_netmask));
          if (cidr) {
            const std::string del_net[] = {"route", "delete", "-net", std::string(cidr->view())};
            (void)runner->run(del_net, kRouteCommandTimeLimitMs);
          }
        }
      }
      std::optional<std::string_view> iface;
      if (!routes.previous_interface.empty()) iface = routes.previous_interface;
      Status restored = addRoute(*runner, 0, 0, routes.previous_gateway, iface);
      if (!restored) logWarning("[ROUTING] Failed to restore original default route: %s", errorLabel(restored.error()));
    }
    routes = ChangedRoutes{};
  }
  device.reset();
  ready = false;
}

void configureIpv6(AdapterWrapper& wrapper) {
  if (!wrapper.real_adapter) return;
  if (!wrapper.device) {
    logError("Failed to configure IPv6: %s", errorLabel(EngineError::DeviceNotOpen));
    return;
  }
  logInfo("IPv6 interface configuration not implemented for windows");
}

void configureFullTunnel(AdapterWrapper& wrapper, std::uint32_t gateway) {
  wrapper.applied_gateway = gateway;
  // Route requests come with the host routing layer.
}

void configureSplitTunnel(AdapterWrapper&, std::uint32_t, std::string_view) {
  // Route requests come with the host routing layer.
}

}  // namespace varnel
