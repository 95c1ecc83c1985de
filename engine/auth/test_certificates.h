// Test helper: keys and self-signed certificates made in memory with
// OpenSSL, as PEM texts.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace varnel::testing {

struct TestIdentity {
  std::string cert_pem;
  std::string key_pem;
};

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// key_type: "RSA" (2048 bits), "RSA-512" (too short for TLS at any security
// level above 0), "EC" (P-256) or "ED25519". An empty cn gives a subject
// without common name. A passphrase encrypts the key PEM.
inline TestIdentity makeIdentity(const std::string& key_type, const std::string& cn,
                                 const std::string& passphrase = {}) {
  EVP_PKEY* key = nullptr;
  if (key_type == "RSA") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  if (key_type == "RSA-512") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(512));
  if (key_type == "EC") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key_type == "ED25519") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Login Tests"), -1, -1,
                             0);
  if (!cn.empty()) {
    // The string type is given directly, so a name above the usual 64
    // characters goes in as it stands.
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()), -1, 0);
  }
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, key_type == "ED25519" ? nullptr : EVP_sha256());
  TestIdentity identity;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  identity.cert_pem = bioText(cert_bio);
  BIO* key_bio = BIO_new(BIO_s_mem());
  if (passphrase.empty()) {
    PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PKCS8PrivateKey(key_bio, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>(passphrase.c_str()));
  }
  identity.key_pem = bioText(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

}  // namespace varnel::testing
