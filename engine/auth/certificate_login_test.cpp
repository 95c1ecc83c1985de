// The certificate login Pack with RSA and EC keys, and its failures.
#include "auth/certificate_login.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "auth/test_certificates.h"
#include "auth/test_random.h"
#include "base/log_capture.h"

namespace varnel {
namespace {

using testing::makeIdentity;
using testing::TestIdentity;

// A view over the string's own bytes, with no copy; it is valid only while the string lives and
// stays unchanged.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The input passed to buildCertificateAuthPack points at settings and random, and its
// server_random span views this array. The rig therefore has to outlive build, and the test reads
// server_random again afterwards.
struct CertRig {
  LoginSettings settings;
  testing::CountingRandom random;
  std::array<std::uint8_t, 20> server_random{};

  Result<std::vector<std::uint8_t>> build(const std::string& cert, const std::string& key) {
    // Bytes 0x70 to 0x83 for k from 0 to 19, the same on every build, so the signature can be
    // checked against known input.
    for (std::size_t k = 0; k < server_random.size(); ++k) server_random[k] = static_cast<std::uint8_t>(0x70 + k);
    CertificateLoginInput input;
    input.cert_pem = bytesOf(cert);
    input.key_pem = bytesOf(key);
    input.hub = "HUB";
    input.server_random = server_random;
    input.host_text = "192.0.2.1";
    input.settings = &settings;
    input.random = &random;
    return buildCertificateAuthPack(input);
  }
};

// True only when both the SHA-256 verify set-up and the verification with the certificate's public
// key return 1.
bool signatureVerifies(const std::string& cert_pem, std::span<const std::uint8_t> random,
                       std::span<const std::uint8_t> signature) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = X509_get_pubkey(cert);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), random.data(), random.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

// min_sig and max_sig bound the signature length in bytes, inclusive.
struct KeyRow {
  const char* name;
  const char* key_type;
  std::string cn;
  std::string expected_user;
  std::size_t min_sig, max_sig;
};

TEST(CertificateLogin, PackForRsaEcAndCommonNames) {
  // The RSA row expects exactly 256 bytes. The EC rows allow 68 to 72, since the DER form of an EC
  // signature varies in length. An empty common name falls back to certificate_user. A 300-byte
  // name comes back as its first 255 bytes, because the name buffer keeps one byte for the
  // terminator.
  const KeyRow rows[] = {
      {"rsa", "RSA", "alice", "alice", 256, 256},
      {"ec", "EC", "bob", "bob", 68, 72},
      {"no_cn", "EC", "", "certificate_user", 68, 72},
      {"long_cn", "EC", std::string(300, 'c'), std::string(255, 'c'), 68, 72},
  };
  for (const KeyRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    const TestIdentity id = makeIdentity(row.key_type, row.cn);
    CertRig rig;
    Result<std::vector<std::uint8_t>> bytes = rig.build(id.cert_pem, id.key_pem);
    ASSERT_TRUE(bytes.ok()) << errorLabel(bytes.error());
    Result<Pack> pack = Pack::parse(*bytes);
    ASSERT_TRUE(pack.ok());
    auto user = *pack->firstBytes("username", PackValueType::Str);
    EXPECT_EQ(std::string(user.begin(), user.end()), row.expected_user);
    // The certificate kind's authtype must be 3 in the serialized Pack.
    EXPECT_EQ(pack->firstInt("authtype"), 3u);
    auto cert = *pack->firstBytes("cert", PackValueType::Data);
    auto sign = *pack->firstBytes("sign", PackValueType::Data);
    EXPECT_EQ(cert[0], 0x30);  // DER, not the PEM text
    EXPECT_GE(sign.size(), row.min_sig);
    EXPECT_LE(sign.size(), row.max_sig);
    EXPECT_TRUE(signatureVerifies(id.cert_pem, rig.server_random, sign));
    // The certificate Pack carries neither a hello nor a UniqueId element.
    EXPECT_EQ(pack->findElement("hello"), nullptr);
    EXPECT_EQ(pack->findElement("UniqueId"), nullptr);
    // The info line's lengths are taken from the Pack's own cert and sign fields, so they match
    // what was sent.
    EXPECT_TRUE(log.contains("CertAuth: username=" + row.expected_user + ", cert_der_len=" +
                             std::to_string(cert.size()) + ", sig_len=" + std::to_string(sign.size())));
  }
}

struct FailureRow {
  const char* name;
  std::string cert;
  std::string key;
  EngineError error;
  std::string line;  // the one line that says what cannot be used
};

// Each failure says in one error line what of the certificate or its key
// cannot be used (the login's summary after it says only that it failed);
// an unreadable certificate is reported before the key is looked at.
TEST(CertificateLogin, Failures) {
  // The second identity's key is protected by the pass phrase "secret". The Ed25519 key cannot
  // make a SHA-256 signature.
  const TestIdentity ec = makeIdentity("EC", "x");
  const TestIdentity encrypted = makeIdentity("EC", "x", "secret");
  const TestIdentity ed = makeIdentity("ED25519", "x");
  // With both inputs unreadable, the certificate error is still the one reported, because the DER
  // encoding runs before the key is read. A certificate given as the key has no ENCRYPTED in its
  // text, so it counts as not a PEM private key.
  const FailureRow rows[] = {
      {"unreadable_certificate", "not a certificate", ec.key_pem, EngineError::InvalidCertificate,
       "Certificate login failed: the certificate is not a PEM certificate"},
      {"unreadable_certificate_and_key", "not a certificate", "not a key", EngineError::InvalidCertificate,
       "Certificate login failed: the certificate is not a PEM certificate"},
      {"key_is_a_certificate", ec.cert_pem, ec.cert_pem, EngineError::InvalidPrivateKey,
       "Certificate login failed: the private key is not a PEM private key"},
      {"encrypted_key", ec.cert_pem, encrypted.key_pem, EngineError::InvalidPrivateKey,
       "Certificate login failed: the private key is protected by a pass phrase"},
      {"ed25519", ed.cert_pem, ed.key_pem, EngineError::SigningFailed,
       "Certificate login failed: the private key (ED25519) cannot sign with SHA-256"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    CertRig rig;
    Result<std::vector<std::uint8_t>> bytes = rig.build(row.cert, row.key);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), row.error);
    // The log must hold that single line and nothing else, so no CertAuth info line and no further
    // error line may appear after a failure.
    EXPECT_EQ(log.lines(), (std::vector<LoggedLine>{{0, row.line}}));
  }
}

}  // namespace
}  // namespace varnel
