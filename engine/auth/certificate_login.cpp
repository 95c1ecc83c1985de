#include "auth/certificate_login.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <new>
#include <string_view>

#include "base/log.h"
#include "transport/log_text.h"

namespace varnel {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::unique_ptr<BIO, BioFree> memoryBio(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Reads the first certificate without a pass-phrase callback.
std::unique_ptr<X509, X509Free> readCertificate(std::span<const std::uint8_t> pem) {
  auto bio = memoryBio(pem);
  if (!bio) return nullptr;
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// A pass-phrase callback that supplies none, so an encrypted key fails
// instead of prompting on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// The login's summary says only that it failed; this line, before it, says
// what of the certificate or its key cannot be used.
void logUnusable(const char* why) { logError("Certificate login failed: %s", why); }

// A key PEM that asks for a pass phrase says so in its header (PKCS#8
// "ENCRYPTED PRIVATE KEY", or the traditional form's "Proc-Type: 4,ENCRYPTED").
bool looksEncrypted(std::span<const std::uint8_t> pem) {
  const std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
  return text.find("ENCRYPTED") != std::string_view::npos;
}

Result<std::vector<std::uint8_t>> derOf(std::span<const std::uint8_t> cert_pem) {
  auto cert = readCertificate(cert_pem);
  if (!cert) {
    logUnusable("the certificate is not a PEM certificate");
    return EngineError::InvalidCertificate;
  }
  const int length = i2d_X509(cert.get(), nullptr);
  if (length <= 0) {
    logUnusable("the certificate cannot be encoded");
    return EngineError::EncodingFailed;
  }
  std::vector<std::uint8_t> der;
  try {
    der.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
  unsigned char* out = der.data();
  if (i2d_X509(cert.get(), &out) != length) {
    logUnusable("the certificate cannot be encoded");
    return EngineError::EncodingFailed;
  }
  return der;
}

Result<std::vector<std::uint8_t>> signRandom(std::span<const std::uint8_t> key_pem,
                                             std::span<const std::uint8_t> random) {
  auto bio = memoryBio(key_pem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassphrase, nullptr) : nullptr);
  if (!key) {
    logUnusable(looksEncrypted(key_pem) ? "the private key is protected by a pass phrase"
                                        : "the private key is not a PEM private key");
    return EngineError::InvalidPrivateKey;
  }
  // A key whose type makes no SHA-256 signature (Ed25519, Ed448) fails
  // at the first of these steps; the line names its type.
  const auto cannotSign = [&key] {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    logError("Certificate login failed: the private key (%s) cannot sign with SHA-256",
             type != nullptr ? escapeLogText(type).c_str() : "of an unknown type");
    return EngineError::SigningFailed;
  };
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return EngineError::SigningFailed;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return cannotSign();
  if (EVP_DigestSignUpdate(ctx.get(), random.data(), random.size()) != 1) return cannotSign();
  std::size_t length = 0;
  if (EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1) return cannotSign();
  std::vector<std::uint8_t> signature;
  try {
    signature.resize(length);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
  if (EVP_DigestSignFinal(ctx.get(), signature.data(), &length) != 1) return cannotSign();
  signature.resize(length);
  return signature;
}

}  // namespace

std::string certificateUserName(std::span<const std::uint8_t> cert_pem) {
  auto cert = readCertificate(cert_pem);
  if (cert) {
    char name[256];
    const int length = X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name,
                                                 static_cast<int>(sizeof(name)));
    if (length >= 1) {
      try {
        return std::string(name, static_cast<std::size_t>(length));
      } catch (const std::bad_alloc&) {
      }
    }
  }
  return std::string(kCertificateFallbackUser);
}

Result<std::vector<std::uint8_t>> buildCertificateAuthPack(const CertificateLoginInput& input) {
  const std::string username = certificateUserName(input.cert_pem);
  Result<std::vector<std::uint8_t>> der = derOf(input.cert_pem);
  // The queue holds the parser's complaints; they belong to no later line
  // (the failure's own line has said what cannot be used).
  if (!der) {
    ERR_clear_error();
    return der.error();
  }
  Result<std::vector<std::uint8_t>> signature = signRandom(input.key_pem, input.server_random);
  if (!signature) {
    ERR_clear_error();
    return signature.error();
  }
  logInfo("CertAuth: username=%s, cert_der_len=%zu, sig_len=%zu", escapeLogText(username).c_str(), der->size(),
          signature->size());

  LoginPackInput pack;
  pack.kind = LoginAuthType::certificate;
  pack.hub = input.hub;
  pack.username = username;
  pack.cert_der = *der;
  pack.signature = *signature;
  pack.settings = input.settings;
  pack.udp_acceleration = input.udp_acceleration;
  pack.udp_keys = input.udp_keys;
  pack.server_host_text = input.host_text;
  pack.server_ip = input.server_ip;
  pack.random = input.random;
  return serializeLoginPack(pack);
}

}  // namespace varnel
