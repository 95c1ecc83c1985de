#pragma once

// Certificates made by the tests: a test authority and a server certificate
// it signed for the names the tests use (*.example.invalid, *.test.invalid,
// localhost and 127.0.0.1), one that has expired and one for another name,
// plus a second authority that nothing trusts and a server certificate of
// its own for the same names. Made once per test program with the openssl
// command (run from an argv list).

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace app::test {

struct ServerIdentity {
  QSslCertificate certificate;
  QSslKey key;
};

class TestPki {
 public:
  static const TestPki& instance();

  QSslCertificate authority;    // trusted by the clients under test
  ServerIdentity trusted;       // signed by `authority`
  ServerIdentity untrusted;     // signed by an authority nothing trusts
  ServerIdentity expired;       // signed by `authority`, expired before it was signed
  ServerIdentity otherName;     // signed by `authority` for other.invalid only

 private:
  TestPki();
};

// Makes the clients trust the test authority (NetworkEnvironment).
void trustTestAuthority();

}  // namespace app::test
