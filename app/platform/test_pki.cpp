/*
 * Builds, once per test program, a set of certificates with the openssl command-line tool in a
 * temporary directory. It makes a trusted authority and a second authority that is never trusted.
 * It then signs server identities: one valid, one from the other authority, one already expired,
 * and one whose names do not cover the test hosts. Any failing step aborts the program.
 * trustTestAuthority adds the trusted authority to NetworkEnvironment's CA list.
 */
#include "platform/test_pki.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>

#include "platform/network_environment.h"

namespace app::test {

namespace {

void run(const QString& folder, const QStringList& arguments) {
  QProcess process;
  process.setWorkingDirectory(folder);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QStringLiteral("openssl"), arguments);
  // A run taking longer than 30 seconds, or exiting nonzero, aborts the program after printing the
  // command and its merged output.
  if (!process.waitForFinished(30000) || process.exitCode() != 0) {
    std::fprintf(stderr, "openssl %s failed: %s\n", qPrintable(arguments.join(u' ')),
                 process.readAll().constData());
    std::abort();
  }
}

QByteArray read(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) std::abort();
  return file.readAll();
}

constexpr char kExtensions[] =
    "subjectAltName=DNS:*.example.invalid,DNS:*.test.invalid,DNS:localhost,IP:127.0.0.1\n"
    "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";

constexpr char kOtherNameExtensions[] =
    "subjectAltName=DNS:other.invalid\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";

// Makes a self-signed P-256 authority with an unencrypted key (-nodes), valid 3 days and marked as
// a CA that may sign certificates and CRLs.
void makeAuthority(const QString& dir, const QString& name) {
  run(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            name + ".key", "-out", name + ".pem", "-days", "3", "-subj", "/CN=" + name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// `days` -1 makes a certificate that expired a day before it was signed.
ServerIdentity makeServer(const QString& dir, const QString& authority, const QString& name,
                          const QString& days = QStringLiteral("2"), const QString& extensions = QStringLiteral("server.ext")) {
  // First a new P-256 key and signing request, then the authority signs it with the given
  // extension file; -CAcreateserial writes the authority's serial file on first use.
  run(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key",
            "-out", name + ".csr", "-subj", "/CN=" + name});
  run(dir, {"x509", "-req", "-in", name + ".csr", "-CA", authority + ".pem", "-CAkey", authority + ".key",
            "-CAcreateserial", "-out", name + ".pem", "-days", days, "-extfile", extensions});
  ServerIdentity identity;
  identity.certificate = QSslCertificate(read(dir + "/" + name + ".pem"));
  identity.key = QSslKey(read(dir + "/" + name + ".key"), QSsl::Ec);
  return identity;
}

}  // namespace

TestPki::TestPki() {
  QTemporaryDir dir;
  // The directory and its files are removed when the constructor returns; only the certificates
  // and keys read into memory remain.
  if (!dir.isValid()) std::abort();
  const QString path = dir.path();
  QFile ext(path + "/server.ext");
  if (!ext.open(QIODevice::WriteOnly) || ext.write(kExtensions) < 0) std::abort();
  ext.close();
  makeAuthority(path, QStringLiteral("test-ca"));
  // Only the rogue authority's signed server identity is kept, not its certificate, so nothing
  // here trusts what it signs.
  makeAuthority(path, QStringLiteral("rogue-ca"));
  authority = QSslCertificate(read(path + "/test-ca.pem"));
  trusted = makeServer(path, QStringLiteral("test-ca"), QStringLiteral("server"));
  untrusted = makeServer(path, QStringLiteral("rogue-ca"), QStringLiteral("rogue"));
  expired = makeServer(path, QStringLiteral("test-ca"), QStringLiteral("expired"), QStringLiteral("-1"));
  QFile otherExt(path + "/other.ext");
  if (!otherExt.open(QIODevice::WriteOnly) || otherExt.write(kOtherNameExtensions) < 0) std::abort();
  otherExt.close();
  otherName = makeServer(path, QStringLiteral("test-ca"), QStringLiteral("other"), QStringLiteral("2"),
                         QStringLiteral("other.ext"));
  if (authority.isNull() || trusted.key.isNull() || untrusted.key.isNull() || expired.key.isNull() ||
      otherName.key.isNull()) {
    std::abort();
  }
}

const TestPki& TestPki::instance() {
  // A function-local static, built on first use and only once, even when first reached from
  // several threads.
  static const TestPki pki;
  return pki;
}

void trustTestAuthority() {
  NetworkEnvironment& environment = NetworkEnvironment::current();
  // The check keeps repeated calls, one per TestNetwork, from adding the same authority again.
  if (!environment.caCertificates().contains(TestPki::instance().authority)) {
    environment.addCaCertificates({TestPki::instance().authority});
  }
}

}  // namespace app::test
