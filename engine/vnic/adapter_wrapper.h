// AdapterWrapper: the client's virtual adapter and the record of the host
// routes its session changed, so that close can put them back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process_runner.h"
#include "vnic/mac_address.h"
#include "vnic/wintun_device.h"

struct VarnelClient;

namespace varnel {

struct ChangedRoutes {
  bool changed = false;
  std::uint32_t server_host_route = 0;  // 0: none added
  std::uint32_t previous_gateway = 0;   // 0: none saved
  std::uint32_t tunnel_network = 0;
  std::uint32_t tunnel_netmask = 0;
  std::string previous_interface;  // may be empty
};

class AdapterWrapper {
 public:
  bool live = false;          // a connect set the wrapper up; close leaves it set
  bool real_adapter = false;  // a platform adapter is in use
  std::unique_ptr<WintunDevice> device;
  bool ready = false;  // the device has a running session
  std::uint32_t applied_ip = 0;
  std::uint32_t applied_mask = 0;
  std::uint32_t applied_gateway = 0;
  ChangedRoutes routes;
  // Where route commands go; tests put a recorder here.
  ProcessRunner* runner = &systemProcessRunner();

  // Phase 6 of the connect sequence. Fails with UnsupportedPlatform when the
  // client carries external tunnel handles (after logging them), otherwise
  // with the error of the platform adapter's open.
  Status open(VarnelClient& client);
  // Records the address and hands it to the device; failures are logged,
  // never passed on.
  void configure(std::uint32_t ip, std::uint32_t mask, std::uint32_t gateway);
  // Restores the routes the session changed, then closes the device.
  void close();
};

// The IPv6 step after a static IPv6 address was parsed.
void configureIpv6(AdapterWrapper& wrapper);
// Full-tunnel routing through the gateway.
void configureFullTunnel(AdapterWrapper& wrapper, std::uint32_t gateway);
// One route per valid IPv4 network of ipv4_include through the gateway.
void configureSplitTunnel(AdapterWrapper& wrapper, std::uint32_t gateway, std::string_view ipv4_include);

}  // namespace varnel
