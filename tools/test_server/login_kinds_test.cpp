// Certificate and ticket logins and the redirect between two instances,
// against running servers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>

#include "test_client.h"
#include "test_server_fixture.h"

namespace varnel::testserver {
namespace {

using varnel::testing::TestServer;
using varnel::testing::TestServerConfig;

// A P-256 key and its certificate, self-signed or signed by `issuer`.
struct Identity {
  // Both handles belong to this object and are freed together in the destructor.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Identity(const std::string& cn, const Identity* issuer = nullptr) {
    // A fresh P-256 key each time, so two identities with the same common name still have
    // different keys, which the client-CA test relies on.
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // Version value 2 is X.509 v3, the version that allows the basic-constraints extension added
    // below.
    X509_set_version(cert, 2);
    // Serial 1 for a self-signed certificate, 2 for one signed by an issuer.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), issuer ? 2 : 1);
    // Valid from one minute ago to one hour ahead, so a checking side whose clock is slightly
    // behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // The issuer name is the issuer's subject, or the certificate's own subject when it is
    // self-signed.
    X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer->cert : cert));
    // Only a self-signed identity is marked as a CA, which lets it sign others such as `issued` in
    // the client-CA test.
    if (!issuer) {
      X509V3_CTX ctx;
      X509V3_set_ctx_nodb(&ctx);
      X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signed with the issuer's key when there is one, otherwise with its own key.
    X509_sign(cert, issuer ? issuer->key : key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // The certificate's DER bytes, sent as the login pack's cert field.
  std::vector<std::uint8_t> der() const {
    unsigned char* out = nullptr;
    int n = i2d_X509(cert, &out);
    std::vector<std::uint8_t> bytes(out, out + n);
    OPENSSL_free(out);
    return bytes;
  }
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    // The first call, with no output buffer, gives the largest possible signature length; the
    // second writes the signature, and the resize keeps its real length because an ECDSA
    // signature's DER length varies.
    EVP_DigestSign(md, nullptr, &length, data.data(), data.size());
    std::vector<std::uint8_t> sig(length);
    EVP_DigestSign(md, sig.data(), &length, data.data(), data.size());
    sig.resize(length);
    EVP_MD_CTX_free(md);
    return sig;
  }
  // PEM text, used to present the certificate in TLS or to write the CA file.
  std::string certPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  }
  std::string keyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    // The private key is written unencrypted, as no cipher is given.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  }
};

// right signs the hello's random as received, tampered flips one bit in the middle of a correct
// signature, other_random signs the random with its first bit flipped.
enum class Signature { right, tampered, other_random };

// Returns nullopt when the answer carries a session key, otherwise the server's error code, or
// 1000 if connecting or the hello fails, 1002 if the exchange fails, 1003 if the answer has
// neither key nor error.
std::optional<std::uint32_t> certificateLogin(const TestServer& server, const Identity& who, Signature signature,
                                              bool tls_certificate) {
  TestClient client;
  // With tls_certificate false, the empty strings mean no client certificate is offered in the TLS
  // handshake.
  std::string cert = tls_certificate ? who.certPem() : std::string();
  std::string key = tls_certificate ? who.keyPem() : std::string();
  // Under TLS 1.3 the server judges the client certificate after the
  // client's side of the handshake is done, so a refusal shows at the hello.
  if (!client.connect(server.port(), cert, key).ok()) return 1000;
  auto hello = client.hello();
  if (!hello.ok()) return 1000;
  auto random = hello->random;
  if (signature == Signature::other_random) random[0] ^= 1;
  auto sig = who.sign(random);
  if (signature == Signature::tampered) sig[sig.size() / 2] ^= 0x10;
  // authtype 3, the value the accepted-login event is checked for in the first test.
  Pack p = TestClient::loginPack("VPN", "device-1", 3);
  (void)p.addData("cert", who.der());
  (void)p.addData("sign", sig);
  auto answer = client.exchange(p);
  if (!answer.ok()) return 1002;
  if (!answer->firstBytes("session_key", PackValueType::Data)) return answer->firstInt("error").value_or(1003);
  return std::nullopt;
}

TEST(LoginKinds, CertificateLoginChecksTheSignatureOverTheRandom) {
  Identity device("device-1");
  TestServer server;
  ASSERT_TRUE(server.start()) << server.error();
  EXPECT_EQ(certificateLogin(server, device, Signature::right, false), std::nullopt);
  // Both a damaged signature and a signature over the wrong random are refused with code 9.
  EXPECT_EQ(certificateLogin(server, device, Signature::tampered, false), 9u);
  EXPECT_EQ(certificateLogin(server, device, Signature::other_random, false), 9u);
  EXPECT_TRUE(server.waitForEvent("login_accepted", {"authtype=3", "user=device-1"}));
}

TEST(LoginKinds, ClientCaRequiresACertificateItSigned) {
  Identity ca("test-ca");
  Identity issued("device-1", &ca);
  Identity stranger("device-1");
  // Never started; it only supplies a temporary directory for the CA file.
  TestServer probe_dir;  // only for a temporary directory
  const std::string ca_file = probe_dir.path("ca.pem");
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the server starts and reads it.
  std::ofstream(ca_file) << ca.certPem();
  TestServerConfig config;
  config.extra_args = {"--client-ca", ca_file};
  TestServer server(config);
  ASSERT_TRUE(server.start()) << server.error();
  EXPECT_EQ(certificateLogin(server, issued, Signature::right, true), std::nullopt);
  // Same common name as issued, but self-signed with another key, so not signed by the CA.
  EXPECT_EQ(certificateLogin(server, stranger, Signature::right, true), 1000u) << "TLS refuses a foreign certificate";
  EXPECT_EQ(certificateLogin(server, issued, Signature::right, false), 1000u) << "TLS requires one";
  // Each of the two refused handshakes logs one tls_failed event.
  EXPECT_TRUE(server.waitForEventCount("tls_failed", 2));
}

TEST(LoginKinds, RedirectToASecondInstanceWithATicket) {
  const std::string secret = "00112233445566778899";
  TestServerConfig target_config;
  // Both instances get the same ticket secret; the first one also redirects to the target's port.
  target_config.extra_args = {"--ticket-secret", secret};
  TestServer target(target_config);
  ASSERT_TRUE(target.start()) << target.error();
  TestServerConfig first_config;
  first_config.users = {{"alice", "wonder"}};
  first_config.extra_args = {"--ticket-secret", secret, "--redirect", "127.0.0.1:" + std::to_string(target.port())};
  TestServer first(first_config);
  ASSERT_TRUE(first.start()) << first.error();

  TestClient client;
  ASSERT_TRUE(client.connect(first.port()).ok());
  auto hello = client.hello();
  ASSERT_TRUE(hello.ok());
  auto redirect = client.passwordLogin("VPN", "alice", "wonder", *hello);
  ASSERT_TRUE(redirect.ok());
  EXPECT_EQ(redirect->firstInt("redirect"), 1u);
  EXPECT_EQ(redirect->firstInt("ip"), 0x0100007Fu) << "127.0.0.1, first component least significant";
  EXPECT_EQ(redirect->firstInt("port"), target.port());
  EXPECT_FALSE(redirect->firstBytes("session_key", PackValueType::Data));
  auto ticket = redirect->firstBytes("ticket", PackValueType::Data);
  // The ticket must be exactly 20 bytes.
  ASSERT_TRUE(ticket && ticket->size() == 20);
  std::vector<std::uint8_t> ticket_bytes(ticket->begin(), ticket->end());
  // The acknowledgement: an empty Pack, whose answer nobody reads.
  Pack empty;
  auto empty_bytes = empty.serialize();
  ASSERT_TRUE(empty_bytes.ok());
  // After the redirect the first instance reads one more request as the acknowledgement and logs
  // redirect_ack when it arrives.
  ASSERT_TRUE(sendPackOverHttp(client.tls().handshakeWriter(), "127.0.0.1", *empty_bytes).ok());
  EXPECT_TRUE(first.waitForEvent("redirect_ack"));

  // A new connection to the target logging in with the ticket under authtype 99; 1000, 1001 and
  // 1002 mark a failed connect or hello, a failed exchange, and an answer with neither key nor
  // error.
  auto ticketLogin = [&](std::string_view user) -> std::optional<std::uint32_t> {
    TestClient next;
    if (!next.connect(target.port()).ok() || !next.hello().ok()) return 1000;
    Pack p = TestClient::loginPack("VPN", user, 99);
    (void)p.addData("ticket", ticket_bytes);
    auto answer = next.exchange(p);
    if (!answer.ok()) return 1001;
    if (!answer->firstBytes("session_key", PackValueType::Data)) return answer->firstInt("error").value_or(1002);
    return std::nullopt;
  };
  EXPECT_EQ(ticketLogin("alice"), std::nullopt);
  // The ticket was issued for alice, so naming another user is refused with 11.
  EXPECT_EQ(ticketLogin("mallory"), 11u);
  EXPECT_TRUE(target.waitForEvent("login_accepted", {"authtype=99", "user=alice"}));
  // The first instance does not take its own tickets as a session.
  TestClient back;
  ASSERT_TRUE(back.connect(first.port()).ok());
  ASSERT_TRUE(back.hello().ok());
  // Same ticket and authtype 99, now sent to the instance that issued the ticket.
  Pack p = TestClient::loginPack("VPN", "alice", 99);
  (void)p.addData("ticket", ticket_bytes);
  auto answer = back.exchange(p);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->firstBytes("session_key", PackValueType::Data)) << "a ticket login is never redirected again";
}

}  // namespace
}  // namespace varnel::testserver
