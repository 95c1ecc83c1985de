#include "vnic/adapter_wrapper.h"

#include <cstdint>

#include "base/log.h"
#include "platform/socket_posix.h"
#include "platform/tun_interfaces.h"
#include "session/client.h"
#include "vnic/host_routes.h"
#include "vnic/vnic_log.h"

namespace varnel {
namespace {

constexpr std::size_t kWrapperNameLimit = 32;

// The IPv4 address the session's primary connection reaches (the server,
// or a proxy); 0 for none or an IPv6 one.
std::uint32_t ownPeerOf(const VarnelClient& client) {
  if (!client.primary_socket) return 0;
  Result<std::uint32_t> peer = platform::peerIpv4(client.primary_socket->socket());
  return peer ? *peer : 0;
}

}  // namespace

Status AdapterWrapper::open(VarnelClient& client) {
  // Whatever an earlier open left goes first; the seams stay.
  clear();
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
  // The adapter's own interface, by its index (the device's LUID): the
  // commands and the watch follow it, whatever its name becomes and whoever
  // takes the name once it is gone. An adapter that is no TUN interface of
  // this process (an in-memory one) has none: its commands have no
  // interface to act on.
  if (device->luid <= UINT32_MAX && isTunnelInterfaceOfThisProcess(static_cast<std::uint32_t>(device->luid))) {
    interface_index = static_cast<std::uint32_t>(device->luid);
  }
  HostCommandRunner* host = hostCommands();
  if (host != nullptr && interface_index != 0) {
    const std::uint32_t index = interface_index;
    if (Status bound = host->bindTunnel(index); !bound) {
      logError("Cannot route through the tunnel interface of index %u: %s", index, errorLabel(bound.error()));
      close();
      client.disconnect_reason.store(kReasonAdapterFailed);
      return bound.error();
    }
    supervisor.start(index, ownPeerOf(client));
  }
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
  supervisor.stop();
  if (real_adapter) {
    restoreRoutes(*this);
    if (device) {
      device->close();
      device.reset();
    }
    // The rules, and what of the table is not on the interface (the kernel
    // dropped the rest with it).
    host_commands_.release();
  }
  is_up = false;
}

void AdapterWrapper::clear() {
  close();
  static_cast<AdapterRecord&>(*this) = AdapterRecord{};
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
