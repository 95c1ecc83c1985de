#pragma once

// Process-wide facts about the network that the HTTP clients honour: where a
// host and port are really reached, and which certificate authorities are
// trusted beside the system's.
//
// A running program leaves both empty. Tests map the service's host names
// onto servers on the loopback address and trust the authority that signed
// their certificates; the request keeps its host name for the Host header,
// the TLS server name and the certificate check, so the names under test are
// the real ones.
//
// Used from the user-interface thread only.

#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <optional>

namespace app {

struct NetworkEndpoint {
  QString address;
  quint16 port = 0;
};

class NetworkEnvironment {
 public:
  static NetworkEnvironment& current();

  // Connections to `host`:`port` go to `address`:`targetPort` instead.
  void mapHost(const QString& host, quint16 port, const QString& address, quint16 targetPort);
  std::optional<NetworkEndpoint> mapped(const QString& host, quint16 port) const;

  void addCaCertificates(const QList<QSslCertificate>& certificates) { _caCertificates += certificates; }
  const QList<QSslCertificate>& caCertificates() const { return _caCertificates; }

  void clear();

 private:
  QHash<QString, NetworkEndpoint> _hosts;
  QList<QSslCertificate> _caCertificates;
};

}  // namespace app
