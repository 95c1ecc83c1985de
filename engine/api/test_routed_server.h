// Test helper: the VPN server behind a router, in network namespaces
// of its own (root only), for whole sessions whose host changes while they
// run.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/test_namespaces.h"
#include "test_server_fixture.h"

namespace varnel {

// The VPN server at 10.99.0.7 behind a router: a server namespace holds
// the address and the server, the client namespace reaches it over a veth
// pair through its default route (192.168.77.1). The client has an IPv6
// way out through the router too (fd00:77::1, its default IPv6 route), to
// 2001:db8:99::7, an address of the router's.
class RoutedServer {
 public:
  // An error text when the namespaces or the server could not be set up.
  std::optional<std::string> start(const std::vector<std::string>& hub_options) {
    if (!server_side.made() || !client_side.made()) return "cannot make network namespaces";
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "vr0", "netns", server_side.name(), "type", "veth", "peer", "name", "vc0", "netns",
              client_side.name()},
             {"ip", "-n", server_side.name(), "address", "add", "192.168.77.1/30", "dev", "vr0"},
             {"ip", "-n", server_side.name(), "address", "add", "10.99.0.7/32", "dev", "lo"},
             {"ip", "-n", client_side.name(), "address", "add", "192.168.77.2/30", "dev", "vc0"},
             {"ip", "-n", server_side.name(), "link", "set", "vr0", "up"},
             {"ip", "-n", client_side.name(), "link", "set", "vc0", "up"},
             {"ip", "-n", server_side.name(), "link", "set", "lo", "up"},
             {"ip", "-n", client_side.name(), "link", "set", "lo", "up"},
             {"ip", "-n", client_side.name(), "route", "add", "default", "via", "192.168.77.1"},
             {"ip", "-n", server_side.name(), "-6", "address", "add", "fd00:77::1/64", "dev", "vr0", "nodad"},
             {"ip", "-n", server_side.name(), "-6", "address", "add", "2001:db8:99::7/128", "dev", "lo"},
             {"ip", "-n", client_side.name(), "-6", "address", "add", "fd00:77::2/64", "dev", "vc0", "nodad"},
             {"ip", "-n", client_side.name(), "-6", "route", "add", "default", "via", "fd00:77::1"}}) {
      if (runProgram(command) != 0) return "set-up failed: " + command[3];
    }
    std::vector<std::string> options;
    if (std::find(hub_options.begin(), hub_options.end(), "--listen") == hub_options.end()) {
      options = {"--listen", "10.99.0.7"};
    }
    options.insert(options.end(), hub_options.begin(), hub_options.end());
    server = std::make_unique<testing::TestServer>(testing::TestServerConfig{
        .users = {{"alice", "Secret"}}, .extra_args = options, .launcher = {"ip", "netns", "exec", server_side.name()}});
    if (!server->start()) return server->error();
    return std::nullopt;
  }
  std::string clientRoutes() const { return programOutput({"ip", "-n", client_side.name(), "-4", "route", "show"}); }
  // The client's IPv4 routes of every table, the session's own among them.
  std::string clientRoutesOfEveryTable() const {
    return programOutput({"ip", "-n", client_side.name(), "-4", "route", "show", "table", "all"});
  }
  // The client's rules of both families.
  std::string clientRules() const {
    return programOutput({"ip", "-n", client_side.name(), "-4", "rule", "show"}) +
           programOutput({"ip", "-n", client_side.name(), "-6", "rule", "show"});
  }
  bool adapterExists() const {
    return runProgram({"ip", "-n", client_side.name(), "link", "show", "dev", "varnel-vpn"}) == 0;
  }

  // An HTTP CONNECT proxy (tinyproxy) at 10.98.0.8:3128 beside the server,
  // which the client reaches through the same default route. An error text
  // when it did not come up.
  std::optional<std::string> startProxy() {
    proxy_config_ = "/tmp/" + server_side.name() + "-tinyproxy.conf";
    {
      std::ofstream out(proxy_config_);
      out << "Port 3128\nListen 10.98.0.8\nTimeout 30\nMaxClients 16\nAllow 192.168.77.0/30\nLogLevel Info\n";
    }
    if (runProgram({"ip", "-n", server_side.name(), "address", "add", "10.98.0.8/32", "dev", "lo"}) != 0) {
      return "cannot give the proxy its address";
    }
    if (!proxy_.start(server_side.exec({"tinyproxy", "-d", "-c", proxy_config_}))) return "tinyproxy did not start";
    bool listening = waitFor(
        [&] {
          return programOutput(server_side.exec({"ss", "-H", "-l", "-t", "-n"})).find("10.98.0.8:3128") !=
                 std::string::npos;
        },
        5000);
    if (!listening) return "tinyproxy did not come up";
    return std::nullopt;
  }
  // The client's IPv4 default route through the router's IPv6 link-local
  // address, as hosts with IPv4 over an IPv6 next hop have it; the kernel
  // names that gateway in a form a host route of this engine cannot take.
  std::optional<std::string> routeThroughIpv6Neighbour() {
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "-n", server_side.name(), "-6", "address", "add", "fe80::1/64", "dev", "vr0", "nodad"},
             {"ip", "-n", client_side.name(), "-6", "address", "add", "fe80::2/64", "dev", "vc0", "nodad"},
             {"ip", "-n", client_side.name(), "-4", "route", "replace", "default", "via", "inet6", "fe80::1", "dev",
              "vc0"}}) {
      if (runProgram(command) != 0) return "set-up failed: " + command[4] + " " + command[5];
    }
    return std::nullopt;
  }
  ~RoutedServer() {
    proxy_.stop();
    if (!proxy_config_.empty()) ::unlink(proxy_config_.c_str());
  }

  Namespace server_side{"vnrsrv"};
  Namespace client_side{"vnrcli"};
  std::unique_ptr<testing::TestServer> server;

 private:
  Background proxy_;
  std::string proxy_config_;
};

}  // namespace varnel
