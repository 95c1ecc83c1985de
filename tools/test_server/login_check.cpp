/*
 * Decides whether a login Pack is accepted and which session policy the welcome carries.
 * checkLogin first reads what the client asked for, then checks the hub name, then checks the
 * credential of the given authtype against the configured accounts, a certificate and client CA,
 * or an HMAC ticket. Password and ticket checks are bound to the 20-byte random from the hello. A
 * refusal still keeps the fields read so far. makeTicket builds the same ticket that a ticket
 * login is later checked against. decidePolicy combines the request with the server switches.
 */
#include "login_check.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

#include "auth/sha0.h"

namespace varnel::testserver {
namespace {

// The sizes are compared first, so packNamesEqual only sees names of the same length.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && packNamesEqual(a, b);
}

// Takes the decision by value and returns it, so the username and request already filled in stay
// in the refusal.
LoginDecision refuse(LoginDecision d, std::uint32_t code, std::string text) {
  d.accepted = false;
  d.error = code;
  d.error_text = std::move(text);
  return d;
}

// Returns the first configured account that matches. Returns nullptr when none does, and each
// caller treats that as an authentication failure.
const Account* findAccount(const ServerOptions& options, std::string_view name) {
  for (const auto& account : options.accounts) {
    if (equalsIgnoreCase(account.name, name)) return &account;
  }
  return nullptr;
}

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Different lengths return false without comparing any bytes. CRYPTO_memcmp takes the same time
  // wherever the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<UdpKey> key16(const Pack& pack, std::string_view name) {
  auto bytes = pack.firstBytes(name, PackValueType::Data);
  // Data shorter than 16 bytes gives no key. Longer data is cut to its first 16 bytes.
  if (!bytes || bytes->size() < 16) return std::nullopt;
  UdpKey key{};
  std::memcpy(key.data(), bytes->data(), 16);
  return key;
}

// The signature over the hello's random, checked with the certificate's key;
// with a client CA the certificate must also chain to it.
bool certificateSignatureValid(const ServerOptions& options, std::span<const std::uint8_t> der,
                               std::span<const std::uint8_t> signature, std::span<const std::uint8_t, 20> random,
                               std::string& why) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // The comma expression sets the reason and then returns false.
  if (cert == nullptr) return why = "certificate does not parse", false;
  bool ok = false;
  // A get0 accessor, so the key belongs to the certificate and is released by X509_free below, not
  // on its own.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signature must be a SHA-256 signature over the 20 raw random bytes, made with the key of
  // the certificate the client sent.
  if (key != nullptr && md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, signature.data(), signature.size(), random.data(), random.size()) == 1) {
    ok = true;
  } else {
    why = "signature over the random does not verify";
  }
  EVP_MD_CTX_free(md);
  // The chain is checked only after the signature verifies. The CA file is loaded again on every
  // login.
  if (ok && !options.client_ca_file.empty()) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    ok = store != nullptr && ctx != nullptr &&
         X509_STORE_load_file(store, options.client_ca_file.c_str()) == 1 &&
         X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 && X509_verify_cert(ctx) == 1;
    if (!ok) why = "certificate is not signed by the client CA";
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
  }
  X509_free(cert);
  return ok;
}

}  // namespace

// A missing field and an empty string both give an empty result.
std::string packText(const Pack& pack, std::string_view name) {
  auto bytes = pack.firstBytes(name, PackValueType::Str);
  if (!bytes) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Ticket makeTicket(std::span<const std::uint8_t> secret, std::string_view hub, std::string_view ticket_username) {
  std::string lowered_hub(hub);
  // Only ASCII letters are lowered, so the ticket does not depend on the hub's letter case. The
  // user name is kept as it is, so the user's case does matter.
  std::transform(lowered_hub.begin(), lowered_hub.end(), lowered_hub.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  // The NUL separator keeps different splits apart: hub "ab" with user "c" and hub "a" with user
  // "bc" hash different messages.
  std::string message = lowered_hub + '\0' + std::string(ticket_username);
  unsigned int length = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  Ticket ticket{};
  // HMAC-SHA1 produces 20 bytes, exactly the size of a Ticket, so the whole digest is copied.
  std::memcpy(ticket.data(), digest, ticket.size());
  return ticket;
}

std::string ticketUsername(std::uint32_t authtype, std::string_view username) {
  if (authtype == kAuthCertificate) return "certificate";
  if (authtype == kAuthAnonymous) return "anonymous";
  return std::string(username);
}

// The request fields are read before anything is validated, so every decision, refused or not,
// carries them.
LoginDecision checkLogin(const ServerOptions& options, const Pack& login, std::span<const std::uint8_t, 20> random) {
  LoginDecision d;
  d.username = packText(login, "username");
  d.request.client_str = packText(login, "client_str");
  // A missing value means 1. Values outside 1..32 are clamped, so 0 becomes 1 and 100 becomes 32.
  d.request.max_connection = std::clamp<std::uint32_t>(login.firstInt("max_connection").value_or(1), 1, 32);
  d.request.half_connection = login.firstInt("half_connection").value_or(0) != 0;
  d.request.use_compress = login.firstInt("use_compress").value_or(0) != 0;
  // Unlike the other switches, encryption counts as asked for when the field is missing.
  d.request.use_encrypt = login.firstInt("use_encrypt").value_or(1) != 0;
  d.request.udp_acceleration = login.firstInt("use_udp_acceleration").value_or(0) != 0;
  d.request.client_send_key = key16(login, "bulk_on_rudp_send_key");
  d.request.client_recv_key = key16(login, "bulk_on_rudp_recv_key");

  auto authtype = login.firstInt("authtype");
  // authtype, hubname and username must all be present before any credential is looked at.
  if (!authtype || !login.findElement("hubname") || !login.findElement("username")) {
    return refuse(d, refusal::kMalformed, "malformed login request");
  }
  d.authtype = *authtype;
  const std::string hub = packText(login, "hubname");
  if (!equalsIgnoreCase(hub, options.hub)) return refuse(d, refusal::kUnknownHub, "hub '" + hub + "' not found");

  switch (d.authtype) {
    case kAuthAnonymous:
      if (!options.allow_anonymous) return refuse(d, refusal::kAnonymousRefused, "anonymous login is not allowed");
      break;
    case kAuthPassword: {
      const Account* account = findAccount(options, d.username);
      auto secure = login.firstBytes("secure_password", PackValueType::Data);
      if (account == nullptr || !secure) return refuse(d, refusal::kAuthFailed, "authentication failed");
      // The account's name as configured: its case is folded by the hash anyway.
      Sha0Digest expected = computeSecurePassword(hashPassword(account->password, account->name), random);
      if (!sameBytes(*secure, expected)) return refuse(d, refusal::kAuthFailed, "authentication failed");
      break;
    }
    case kAuthPlainPassword: {
      const Account* account = findAccount(options, d.username);
      auto password = login.firstBytes("password", PackValueType::Str);
      // expected is null only when there is no account, and the check below stops at that test
      // before it builds a span from expected.
      const auto* expected = account ? reinterpret_cast<const std::uint8_t*>(account->password.data()) : nullptr;
      if (account == nullptr || !password ||
          !sameBytes(*password, std::span<const std::uint8_t>(expected, account->password.size()))) {
        return refuse(d, refusal::kAuthFailed, "authentication failed");
      }
      break;
    }
    case kAuthCertificate: {
      auto cert = login.firstBytes("cert", PackValueType::Data);
      auto sign = login.firstBytes("sign", PackValueType::Data);
      std::string why;
      if (!cert || !sign || !certificateSignatureValid(options, *cert, *sign, random, why)) {
        // An empty reason means that cert or sign was missing, because certificateSignatureValid
        // always sets one when it fails.
        return refuse(d, refusal::kAuthFailed, why.empty() ? "certificate or signature missing" : why);
      }
      break;
    }
    case kAuthTicket: {
      auto ticket = login.firstBytes("ticket", PackValueType::Data);
      // With no ticket secret configured, every ticket login is refused.
      if (options.ticket_secret.empty() || !ticket) return refuse(d, refusal::kTicketRejected, "ticket rejected");
      // The ticket is rebuilt from the configured hub and the username the Pack carries, so it
      // only matches for the user it was issued to.
      Ticket expected = makeTicket(options.ticket_secret, options.hub, d.username);
      if (!sameBytes(*ticket, expected)) return refuse(d, refusal::kTicketRejected, "ticket rejected");
      break;
    }
    default:
      return refuse(d, refusal::kMalformed, "unknown authtype " + std::to_string(d.authtype));
  }
  d.accepted = true;
  return d;
}

SessionPolicy decidePolicy(const ServerOptions& options, const ClientRequest& request) {
  SessionPolicy p;
  // The smaller of the client's request and the server limit: asking 8 against a limit of 2 gives
  // 2.
  p.max_connection = std::min(request.max_connection, options.max_connections);
  // Choice::client follows the request. on and off force true and false whatever the client asked.
  auto choose = [](Choice c, bool asked) { return c == Choice::client ? asked : c == Choice::on; };
  // Half connection needs at least two connections after the cap, so a single connection never
  // gets it.
  p.half_connection = p.max_connection >= 2 && choose(options.half_connection, request.half_connection);
  p.use_compress = choose(options.compression, request.use_compress);
  // Only the server switch decides encryption; the client's use_encrypt is not consulted.
  p.use_encrypt = options.encryption;
  return p;
}

}  // namespace varnel::testserver
