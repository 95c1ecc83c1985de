#include "api/connect_steps.h"

#include <algorithm>
#include <vector>

#include "api/cluster_probe.h"
#include "api/loop_host_bridge.h"
#include "auth/login.h"
#include "base/log.h"
#include "dataplane/connection_manager.h"
#include "dataplane/data_loop.h"
#include "dataplane/udp_accel.h"
#include "platform/host_command_runner.h"
#include "platform/sleep.h"
#include "platform/socket_posix.h"
#include "session/client.h"
#include "session/connection_options.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/host_routes.h"

namespace varnel {
void EngineConnectSteps::clusterProbe(VarnelClient& client) { varnel::clusterProbe(client, probe_resolver); }

Status EngineConnectSteps::openPrimaryConnection(VarnelClient& client) {
  const ClientConfig& config = client.config;
  const std::string_view sni = config.hostname ? std::string_view(*config.hostname) : std::string_view();
  const TlsOptions options = serverTlsOptions(config, sni, &client.stop_requested);
  Result<TlsSocket> socket = TlsSocket::connect(config.server_address, config.port, options);
  if (!socket) return socket.error();
  client.primary_socket = std::move(*socket);
  return success();
}

Status EngineConnectSteps::authenticate(VarnelClient& client) { return varnel::authenticate(client); }

Status EngineConnectSteps::establishConnections(VarnelClient& client) {
  varnel::establishConnections(client);
  return success();
}

namespace {

// The session's connections to the server (or the proxy): the primary, or
// the pool it went into.
std::vector<platform::SocketHandle> connectionSockets(const VarnelClient& client) {
  std::vector<platform::SocketHandle> sockets;
  if (client.primary_socket) sockets.push_back(client.primary_socket->socket());
  for (const Connection& slot : client.connection_manager->slots) {
    if (slot.in_use) sockets.push_back(slot.tls.socket());
  }
  std::erase(sockets, platform::kInvalidSocket);
  return sockets;
}

// What the supervisor watches of the session's own connections: the
// address they reach, and the host's addresses they leave from.
OwnConnections ownConnectionsOf(const VarnelClient& client) {
  OwnConnections own;
  own.through_proxy = client.config.proxy.present;
  for (platform::SocketHandle socket : connectionSockets(client)) {
    ++own.count;
    if (Result<std::uint32_t> peer = platform::peerIpv4(socket); peer && own.peer == 0) own.peer = *peer;
    Result<std::uint32_t> local = platform::localIpv4(socket);
    if (local && std::find(own.local_addresses.begin(), own.local_addresses.end(), *local) == own.local_addresses.end()) {
      own.local_addresses.push_back(*local);
    }
  }
  return own;
}

// Marks every connection of the session (and its UDP socket) as the
// engine's own, so the routing rules of the tunnel pass them by: they keep
// the host's path, whatever the tunnel's routes and the host's own do.
Status markOwnTraffic(VarnelClient& client) {
  std::vector<platform::SocketHandle> sockets = connectionSockets(client);
  if (client.udp_accel->socket_open) sockets.push_back(client.udp_accel->socket.get());
  for (platform::SocketHandle socket : sockets) {
    if (socket == platform::kInvalidSocket) continue;
    if (Status marked = platform::setSocketMark(socket, kOwnTrafficMark); !marked) return marked;
  }
  return success();
}

}  // namespace

Status EngineConnectSteps::openAdapter(VarnelClient& client) {
  Status opened = client.adapter->open(client);
  // Without the session's rules (commands recorded, or no interface of
  // its own) there is nothing to pass by.
  HostCommandRunner* host = client.adapter->hostCommands();
  if (!opened || host == nullptr || !host->bound()) return opened;
  host->stopPutBacksWhen(&client.stop_requested);
  if (Status marked = markOwnTraffic(client); !marked) {
    // Unmarked, they would follow the tunnel's routes into the tunnel.
    logError("Cannot keep the session's own connections off the tunnel: %s", errorLabel(marked.error()));
    client.adapter->close();
    client.disconnect_reason.store(kReasonAdapterFailed);
    return marked.error();
  }
  client.adapter->supervisor.followOwnConnections(ownConnectionsOf(client));
  return success();
}

void EngineConnectSteps::requestRoutesAtConnect(VarnelClient& client) { varnel::requestRoutesAtConnect(client); }

Result<Thread> EngineConnectSteps::startDataLoopThread(std::function<void()> body) {
  return Thread::start(std::move(body), Thread::kDataLoopStackSize);
}

Status EngineConnectSteps::runDataLoop(VarnelClient& client) {
  EngineLoopHost host(client);
  return dataChannelLoop(client, host);
}

void EngineConnectSteps::stopUdpAcceleration(VarnelClient& client) {
  UdpAccel& accel = *client.udp_accel;
  if (accel.live) stopUdpAccel(accel);
  accel.clear();
}

void EngineConnectSteps::closeConnections(VarnelClient& client) {
  ConnectionManager& pool = *client.connection_manager;
  if (pool.live) pool.reset();
  if (client.primary_socket) {
    client.primary_socket->close();
    client.primary_socket.reset();
  }
}

ConnectSteps& defaultConnectSteps() {
  static EngineConnectSteps steps;
  return steps;
}

}  // namespace varnel
