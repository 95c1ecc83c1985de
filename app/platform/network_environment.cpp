/*
 * Holds process-wide host redirections and extra certificate authorities in one static instance;
 * mapHost stores an endpoint under a case-insensitive host:port key that mapped reads back, and
 * clear empties both.
 */
#include "platform/network_environment.h"

namespace app {

namespace {

// Only the host is lowercased, so "Api.Host" and "api.host" on port 443 share the key
// "api.host:443".
QString hostKey(const QString& host, quint16 port) {
  return host.toLower() + QLatin1Char(':') + QString::number(port);
}

}  // namespace

NetworkEnvironment& NetworkEnvironment::current() {
  static NetworkEnvironment environment;
  return environment;
}

void NetworkEnvironment::mapHost(const QString& host, quint16 port, const QString& address, quint16 targetPort) {
  // Mapping the same host and port again replaces the earlier endpoint.
  _hosts.insert(hostKey(host, port), NetworkEndpoint{address, targetPort});
}

std::optional<NetworkEndpoint> NetworkEnvironment::mapped(const QString& host, quint16 port) const {
  const auto it = _hosts.constFind(hostKey(host, port));
  if (it == _hosts.constEnd()) return std::nullopt;
  return *it;
}

void NetworkEnvironment::clear() {
  _hosts.clear();
  _caCertificates.clear();
}

}  // namespace app
