/*
 * Encrypts and decrypts credential text with AES-256-CBC, using a key and IV taken from the first
 * hex digits of SHA-256 of two phrases. Encryption wraps the ciphertext in base64 twice.
 * Decryption undoes each layer in turn and reports which one failed through CipherFailure. The
 * static encrypt and decrypt build their cipher from the current ProvisioningSettings. That cipher
 * is cached in one mutex-guarded, process-wide slot and rebuilt when either phrase changes.
 */
#include "services/cipher_service.h"

#include <QCryptographicHash>
#include <QStringDecoder>

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <optional>

#include "services/provisioning_settings.h"

namespace app {

namespace {

// Frees the OpenSSL context when the unique_ptr is destroyed, so every early return in encryptText
// and decryptText releases it.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

template <std::size_t N>
void deriveAscii(const QString& phrase, std::array<unsigned char, N>& out) {
  // SHA-256 gives 32 bytes, so its hex form has 64 ASCII digits; the key takes the first 32 of
  // them and the IV the first 16.
  const QByteArray hex = QCryptographicHash::hash(phrase.toUtf8(), QCryptographicHash::Sha256).toHex();
  static_assert(N <= 64);
  std::copy_n(hex.constData(), N, out.begin());
}

// Writes the kind only when the caller passed somewhere to put it; encrypt passes nullptr.
Failure fail(CipherFailure kind, CipherFailure* out, const char* message) {
  if (out) *out = kind;
  return Failure{Exception(QString::fromLatin1(message))};
}

// Maps both the standard and the URL-safe alphabet; -1 marks any other byte, including '=',
// whitespace and newline.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// The phrases are stored beside the cipher so a change in the settings can be detected without
// deriving the key again.
struct SharedCipher {
  std::mutex mutex;
  QString keyPhrase;
  QString ivPhrase;
  std::optional<CipherService> cipher;
};

SharedCipher& sharedCipher() {
  static SharedCipher shared;
  return shared;
}

// The process-wide cipher (_ensureInit): derived once per set of phrases.
std::optional<CipherService> _ensureInit() {
  const std::shared_ptr<const ProvisioningSettings> settings = ProvisioningSettings::current();
  if (!settings) return std::nullopt;
  SharedCipher& shared = sharedCipher();
  // The lock covers the comparison, the re-derivation and the copy out, so a caller never sees a
  // cipher whose phrases are only half updated.
  std::lock_guard lock(shared.mutex);
  if (!shared.cipher || shared.keyPhrase != settings->cipherKeyPhrase || shared.ivPhrase != settings->cipherIvPhrase) {
    shared.cipher.emplace(settings->cipherKeyPhrase, settings->cipherIvPhrase);
    shared.keyPhrase = settings->cipherKeyPhrase;
    shared.ivPhrase = settings->cipherIvPhrase;
  }
  // Returns a copy, so the caller can use its cipher after the lock is released even if another
  // thread replaces the shared one.
  return shared.cipher;
}

}  // namespace

CipherService::CipherService(const QString& keyPhrase, const QString& ivPhrase) {
  deriveAscii(keyPhrase, _key);
  deriveAscii(ivPhrase, _iv);
}

std::optional<QByteArray> CipherService::decodeBase64(QByteArrayView text) {
  qsizetype length = text.size();
  qsizetype padding = 0;
  // Strips at most two '='; a third stays in the text and later fails, either on the length check
  // or as a non-digit.
  while (length > 0 && text[length - 1] == '=' && padding < 2) {
    --length;
    ++padding;
  }
  // Padding is only accepted on text whose full length, '=' included, is a multiple of 4.
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  // A single leftover digit holds only 6 bits, which is not enough for a byte.
  if (length % 4 == 1) return std::nullopt;
  if (padding > 0 && (length + padding) % 4 != 0) return std::nullopt;
  QByteArray out;
  out.reserve(length * 3 / 4);
  quint32 bits = 0;
  int count = 0;
  for (qsizetype i = 0; i < length; ++i) {
    // Example "YQ==": Y=24 and Q=16 give bits=24<<6|16=1552 with count 2; 1552>>4=97, the byte
    // 'a'.
    const int digit = base64Digit(text[i]);
    if (digit < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<quint32>(digit);
    if (++count == 4) {
      // The char casts keep only the low 8 bits of each shift.
      out.append(static_cast<char>(bits >> 16));
      out.append(static_cast<char>(bits >> 8));
      out.append(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    out.append(static_cast<char>(bits >> 4));
  } else if (count == 3) {
    out.append(static_cast<char>(bits >> 10));
    out.append(static_cast<char>(bits >> 2));
  }
  return out;
}

Result<QString> CipherService::encryptText(const QString& text) const {
  const QByteArray plain = text.toUtf8();
  // The cap keeps the sizes within the int that the EVP calls take.
  if (plain.size() > 64 * 1024 * 1024) return Failure{Exception(QStringLiteral("text too long to encrypt"))};
  // CBC with PKCS#7 padding adds at most one 16-byte block.
  QByteArray cipher(plain.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(cipher.data());
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, _key.data(), _iv.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), out, &length, reinterpret_cast<const unsigned char*>(plain.constData()),
                        static_cast<int>(plain.size())) != 1) {
    return Failure{Exception(QStringLiteral("credential cipher cannot encrypt"))};
  }
  int total = length;
  if (EVP_EncryptFinal_ex(context.get(), out + total, &length) != 1) {
    return Failure{Exception(QStringLiteral("credential cipher cannot encrypt"))};
  }
  total += length;
  cipher.truncate(total);
  // base64 twice: the ASCII of the first encoding is encoded again.
  return Success<QString>{QString::fromLatin1(cipher.toBase64().toBase64())};
}

Result<QString> CipherService::decryptText(const QString& payload, CipherFailure* failure) const {
  // Anything beyond Latin-1 cannot be base64; toLatin1 would turn it into
  // '?', which is not base64 either.
  const std::optional<QByteArray> outer = decodeBase64(payload.toLatin1());
  if (!outer) return fail(CipherFailure::outerNotBase64, failure, "credential payload is not base64");
  // The decoder is stateless, so hasError reports invalid UTF-8 in this one buffer only.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString inner = decoder.decode(*outer);
  if (decoder.hasError()) return fail(CipherFailure::innerNotUtf8, failure, "credential payload is not UTF-8 text");
  const std::optional<QByteArray> cipher = decodeBase64(inner.toLatin1());
  if (!cipher) return fail(CipherFailure::innerNotBase64, failure, "credential payload's inner text is not base64");
  // The empty plaintext still encrypts to one padding block, so an empty ciphertext can never be
  // valid.
  if (cipher->isEmpty() || cipher->size() % 16 != 0) {
    return fail(CipherFailure::notWholeBlocks, failure, "credential ciphertext is not a whole number of blocks");
  }
  // Decrypted output never exceeds the ciphertext length, so this buffer holds the Update and
  // Final output together.
  QByteArray plain(cipher->size(), '\0');
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, _key.data(), _iv.data()) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        reinterpret_cast<const unsigned char*>(cipher->constData()),
                        static_cast<int>(cipher->size())) != 1) {
    // Init and update failures are reported as badPadding too.
    return fail(CipherFailure::badPadding, failure, "credential payload does not decrypt");
  }
  int total = length;
  if (EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &length) != 1) {
    return fail(CipherFailure::badPadding, failure, "credential payload has a bad padding");
  }
  total += length;
  plain.truncate(total);
  // Malformed sequences become U+FFFD here, as the backend's texts expect.
  return Success<QString>{QString::fromUtf8(plain)};
}

Result<QString> CipherService::encrypt(const QString& text) {
  const std::optional<CipherService> cipher = _ensureInit();
  if (!cipher) return fail(CipherFailure::notConfigured, nullptr, "credential cipher is not configured");
  return cipher->encryptText(text);
}

Result<QString> CipherService::decrypt(const QString& payload, CipherFailure* failure) {
  const std::optional<CipherService> cipher = _ensureInit();
  if (!cipher) return fail(CipherFailure::notConfigured, failure, "credential cipher is not configured");
  return cipher->decryptText(payload, failure);
}

}  // namespace app
