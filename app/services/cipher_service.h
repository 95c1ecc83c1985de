#pragma once

// The symmetric cipher of credential payloads and of the backend's encrypted
// answers. AES-256-CBC with PKCS#7 padding under one key and one IV for
// every message (the backend's scheme; the payload carries no IV of its
// own):
//   key = the first 32 lower-case hex digits of SHA-256(cipherKeyPhrase), as
//         their ASCII bytes;
//   IV  = the first 16 lower-case hex digits of SHA-256(cipherIvPhrase), as
//         their ASCII bytes.
// Payload = base64(ASCII bytes of base64(ciphertext)): base64 twice over,
// standard alphabet with "=" padding.

#include <QByteArray>
#include <QString>

#include <array>

#include "core/result.h"

namespace app {

// Why a payload did not decrypt.
enum class CipherFailure {
  notConfigured,   // no provisioning settings to derive the key from
  outerNotBase64,  // the payload is not base64
  innerNotUtf8,    // its decoded bytes are not UTF-8 text
  innerNotBase64,  // that text is not base64
  notWholeBlocks,  // the ciphertext is empty or not a whole number of blocks
  badPadding,      // the padding after decryption is not valid
};

class CipherService {
 public:
  CipherService(const QString& keyPhrase, const QString& ivPhrase);

  // Fails only when the cipher library does (out of memory).
  Result<QString> encryptText(const QString& text) const;
  // The plain text; malformed UTF-8 in it becomes U+FFFD. Never a partial
  // text: any failure gives a Failure, and `failure` (when given) its kind.
  Result<QString> decryptText(const QString& payload, CipherFailure* failure = nullptr) const;

  // Over the process-wide provisioning settings; the key and IV are derived
  // on first use and kept while the phrases stay the same.
  static Result<QString> encrypt(const QString& text);
  static Result<QString> decrypt(const QString& payload, CipherFailure* failure = nullptr);

  // Strict base64 reading: the standard alphabet (the URL-safe "-" and "_"
  // are taken too), "=" padding optional but correct when present, no white
  // space. nullopt for anything else.
  static std::optional<QByteArray> decodeBase64(QByteArrayView text);

 private:
  std::array<unsigned char, 32> _key{};
  std::array<unsigned char, 16> _iv{};
};

}  // namespace app
