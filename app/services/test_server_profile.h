#pragma once

// For the tests that connect through the real engine to the project's test
// VPN server: the stored profile of alice's password login to it; and to a
// server that takes the connection and never answers (test::SilentServer).

#include <QString>

#include "models/vpn_profile.h"
#include "test_server_fixture.h"

namespace app::test {

inline VpnProfile testServerProfile(const varnel::testing::TestServer& server) {
  VpnProfile p;
  p.name = QStringLiteral("Test server");
  p.address = QStringLiteral("127.0.0.1");
  p.port = server.port();
  p.hub = QString::fromStdString(server.hub());
  p.username = QStringLiteral("alice");
  p.password = QStringLiteral("Secret");
  p.verifyCertificate = false;  // the server's certificate is made at its start
  return p;
}

// A connect to it waits in its TLS handshake for two minutes, longer than
// the program's own 30 s for a connect.
inline VpnProfile silentServerProfile(int port) {
  VpnProfile p;
  p.name = QStringLiteral("Silent server");
  p.address = QStringLiteral("127.0.0.1");
  p.port = port;
  p.hub = QStringLiteral("VPN");
  p.username = QStringLiteral("alice");
  p.password = QStringLiteral("Secret");
  p.verifyCertificate = false;
  p.connectTimeoutMs = 120000;
  return p;
}

}  // namespace app::test
