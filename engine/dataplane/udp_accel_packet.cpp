/*
 * Builds and opens the fast path's datagrams with OpenSSL. Two kinds of crypto sit side by side.
 * The free functions aes128CbcEncrypt, aes128CbcDecrypt and hmacSha1 load their key into a
 * per-thread context on every call. UdpCryptoContexts instead holds one context per session key:
 * ensureCrypto prepares it from the record's keys at the first sealed use, and after that each
 * packet changes only the IV or restarts the MAC state. A sealed packet is laid out as type, IV,
 * then counter, frame and padding encrypted together, then the tag. openSealedPacket checks the
 * tag before it decrypts, and the counter window stays a separate step.
 */
#include "dataplane/udp_accel_packet.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "dataplane/block_codec.h"
#include "dataplane/udp_accel.h"

namespace varnel {
namespace {

// AES block length; ciphertext lengths and the padding byte are measured in these units.
constexpr std::size_t kAesBlock = 16;

// One cipher context per thread, set up again for every packet: the key is
// expanded per call, but nothing is allocated after the first.
EVP_CIPHER_CTX* threadCipher() {
  struct Holder {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Holder() { EVP_CIPHER_CTX_free(ctx); }
  };
  // Each thread builds its context once and frees it when the thread ends, so callers on different
  // threads never share cipher state.
  thread_local Holder holder;
  return holder.ctx;
}

bool runCbc(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
            std::size_t length) {
  EVP_CIPHER_CTX* ctx = threadCipher();
  if (ctx == nullptr) return false;
  // Key and IV are loaded again on every call, so nothing carries over from the previous packet.
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
  // Padding is off because every caller passes whole blocks, so no EVP_CipherFinal_ex step is
  // needed to flush output.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int written = 0;
  if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(length)) != 1) return false;
  // With padding off and whole blocks, a successful update writes exactly the input length; any
  // other count is treated as failure.
  return static_cast<std::size_t>(written) == length;
}

// HMAC-SHA1 over the data with one MAC context per thread and key length.
struct MacHolder {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  ~MacHolder() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

EVP_CIPHER_CTX* cipherOf(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }
EVP_MAC_CTX* macOf(void* p) { return static_cast<EVP_MAC_CTX*>(p); }

EVP_MAC_CTX* newHmacSha1(std::span<const std::uint8_t> key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The new context holds its own reference to the fetched algorithm, so this one can be released
  // at once.
  EVP_MAC_free(mac);
  if (ctx == nullptr) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

EVP_CIPHER_CTX* newAesCbc(std::span<const std::uint8_t, 16> key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  // The IV is left null here; cbcWith supplies a fresh IV per packet, while the expanded key stays
  // in the context.
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

// A tag from a context that holds its key: the key stays, the state restarts.
bool tagWith(EVP_MAC_CTX* ctx, std::span<const std::uint8_t> data, std::span<std::uint8_t, kUdpTagSize> out) {
  std::size_t length = 0;
  return ctx != nullptr && EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
         EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1 && length == out.size();
}

bool cbcWith(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t, 16> iv, const std::uint8_t* in, std::uint8_t* out,
             std::size_t length) {
  int written = 0;
  // An enc argument of -1 keeps the direction chosen at creation, and the null cipher and key keep
  // the existing key schedule; only the IV changes.
  return ctx != nullptr && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1) == 1 &&
         EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(length)) == 1 &&
         static_cast<std::size_t>(written) == length;
}

}  // namespace

bool UdpCryptoContexts::prepare(std::span<const std::uint8_t, 16> tx_key, std::span<const std::uint8_t, 16> rx_key,
                                std::span<const std::uint8_t, 20> tx_hmac_key,
                                std::span<const std::uint8_t, 20> rx_hmac_key) {
  // Frees any earlier contexts first, so preparing a second time does not leak them.
  reset();
  encrypt_ = newAesCbc(tx_key, true);
  decrypt_ = newAesCbc(rx_key, false);
  tx_mac_ = newHmacSha1(tx_hmac_key);
  rx_mac_ = newHmacSha1(rx_hmac_key);
  ready_ = encrypt_ != nullptr && decrypt_ != nullptr && tx_mac_ != nullptr && rx_mac_ != nullptr;
  // Either all four contexts exist or none do; a partial set is never left marked ready.
  if (!ready_) reset();
  return ready_;
}

void UdpCryptoContexts::reset() {
  EVP_CIPHER_CTX_free(cipherOf(encrypt_));
  EVP_CIPHER_CTX_free(cipherOf(decrypt_));
  EVP_MAC_CTX_free(macOf(tx_mac_));
  EVP_MAC_CTX_free(macOf(rx_mac_));
  // The free calls accept null, so reset is harmless on a record that was never prepared.
  encrypt_ = decrypt_ = tx_mac_ = rx_mac_ = nullptr;
  ready_ = false;
}

bool UdpCryptoContexts::encrypt(std::span<const std::uint8_t, 16> iv, std::span<std::uint8_t> data) {
  return cbcWith(cipherOf(encrypt_), iv, data.data(), data.data(), data.size());
}

bool UdpCryptoContexts::decrypt(std::span<const std::uint8_t, 16> iv, std::span<const std::uint8_t> in,
                                std::span<std::uint8_t> out) {
  // decrypt refuses an output shorter than the input rather than write past it.
  return out.size() >= in.size() && cbcWith(cipherOf(decrypt_), iv, in.data(), out.data(), in.size());
}

bool UdpCryptoContexts::txTag(std::span<const std::uint8_t> data, std::span<std::uint8_t, kUdpTagSize> out) {
  return tagWith(macOf(tx_mac_), data, out);
}

bool UdpCryptoContexts::rxTag(std::span<const std::uint8_t> data, std::span<std::uint8_t, kUdpTagSize> out) {
  return tagWith(macOf(rx_mac_), data, out);
}

namespace {

bool ensureCrypto(UdpAccel& accel) {
  // Contexts are built lazily from the keys at first use; if prepare fails, the next call tries
  // again.
  return accel.crypto.ready() ||
         accel.crypto.prepare(accel.tx_key, accel.rx_key, accel.tx_hmac_key, accel.rx_hmac_key);
}

}  // namespace

Status aes128CbcEncrypt(std::span<std::uint8_t, 32> context, std::span<std::uint8_t> data) {
  if (data.empty() || data.size() % kAesBlock != 0) return EngineError::InvalidBlockSize;
  if (!runCbc(true, context.data(), context.data() + 16, data.data(), data.data(), data.size())) {
    return EngineError::EncryptionError;
  }
  // Copies the last ciphertext block over the IV, so back-to-back calls continue one CBC chain.
  // With 32 bytes of data, bytes 16 to 31 become the next IV.
  std::memcpy(context.data() + 16, data.data() + data.size() - kAesBlock, kAesBlock);
  return success();
}

Status aes128CbcDecrypt(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv,
                        std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.empty() || in.size() % kAesBlock != 0 || out.size() < in.size()) return EngineError::InvalidBlockSize;
  if (!runCbc(false, key.data(), iv.data(), in.data(), out.data(), in.size())) return EngineError::EncryptionError;
  return success();
}

void hmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
              std::span<std::uint8_t, kUdpTagSize> out) {
  // Unlike UdpCryptoContexts, the key is loaded afresh on every call, so any key length is
  // accepted.
  thread_local MacHolder holder;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
      OSSL_PARAM_construct_end(),
  };
  std::size_t length = 0;
  if (holder.ctx == nullptr || EVP_MAC_init(holder.ctx, key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(holder.ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(holder.ctx, out.data(), &length, out.size()) != 1 || length != out.size()) {
    // A tag that matches nothing: the packet is dropped rather than sent or
    // taken unauthenticated.
    for (auto& b : out) b = 0;
    out[0] = 1;
  }
}

void buildControlPacket(std::span<std::uint8_t, kUdpControlPacketSize> out, UdpAccelPacketType type,
                        RandomSource& random) {
  out[0] = static_cast<std::uint8_t>(type);
  // Only byte 0 carries meaning; the other 15 bytes are random.
  random.fill(out.subspan(1));
}

std::size_t sealedCiphertextLength(std::size_t frame_length) {
  std::size_t body = 4 + frame_length;
  // Always adds at least one padding byte. A 10-byte frame gives a 14-byte body and 16 bytes of
  // ciphertext, with 2 padding bytes. A 12-byte frame fills one block exactly and so gets a second
  // block of 16 padding bytes, 32 in all.
  return (body / kAesBlock + 1) * kAesBlock;
}

std::size_t largestUdpFrame(bool use_encryption) {
  if (!use_encryption) return kUdpMaxPlainFrame;
  // The counter and at least one byte of padding share the last block.
  return kUdpMaxCiphertext / kAesBlock * kAesBlock - 4 - 1;
}

std::optional<std::size_t> sealDataPacket(UdpCryptoContexts& crypto, std::uint32_t counter,
                                          std::span<const std::uint8_t> frame,
                                          std::span<const std::uint8_t, kUdpIvSize> iv, std::uint8_t* out) {
  std::size_t cipher_length = sealedCiphertextLength(frame.size());
  if (cipher_length > kUdpMaxCiphertext || !crypto.ready()) return std::nullopt;
  // Layout: type at 0, IV at 1 to 16, then ciphertext, then the 20-byte tag. For a 100-byte frame,
  // the 104-byte body pads to 112, giving 1+16+112+20 = 149 bytes.
  out[0] = static_cast<std::uint8_t>(UdpAccelPacketType::data);
  std::memcpy(out + 1, iv.data(), kUdpIvSize);
  std::uint8_t* body = out + 1 + kUdpIvSize;
  putU32(body, counter);
  if (!frame.empty()) std::memcpy(body + 4, frame.data(), frame.size());
  // PKCS#7: each padding byte holds the padding length, from 1 to 16. It is 8 in the 100-byte
  // example.
  auto pad = static_cast<std::uint8_t>(cipher_length - 4 - frame.size());
  std::memset(body + 4 + frame.size(), pad, pad);
  // Encrypts with the IV copy already written into out, so the ciphertext follows it in place.
  if (!crypto.encrypt(std::span<const std::uint8_t, kUdpIvSize>(out + 1, kUdpIvSize), std::span(body, cipher_length))) {
    return std::nullopt;
  }
  std::size_t authenticated = 1 + kUdpIvSize + cipher_length;
  // The tag covers the type byte, the IV and the ciphertext, and is written directly after them.
  if (!crypto.txTag(std::span<const std::uint8_t>(out, authenticated),
                    std::span<std::uint8_t, kUdpTagSize>(out + authenticated, kUdpTagSize))) {
    return std::nullopt;
  }
  return authenticated + kUdpTagSize;
}

std::optional<std::size_t> buildDataPacket(UdpAccel& accel, std::uint32_t counter,
                                           std::span<const std::uint8_t> frame, RandomSource& random) {
  std::uint8_t* out = accel.tx_buf.data();
  out[0] = static_cast<std::uint8_t>(UdpAccelPacketType::data);
  if (!accel.use_encryption) {
    // The clear layout is type, 4-byte counter, frame. The largest frame, 1467 bytes, gives 1472
    // bytes, exactly kUdpAccelBufferSize.
    if (frame.size() > kUdpMaxPlainFrame) return std::nullopt;
    putU32(out + 1, counter);
    if (!frame.empty()) std::memcpy(out + kUdpPlainHeader, frame.data(), frame.size());
    return kUdpPlainHeader + frame.size();
  }
  // The size is checked before ensureCrypto, so an oversized frame never triggers context set-up.
  if (sealedCiphertextLength(frame.size()) > kUdpMaxCiphertext) return std::nullopt;
  if (!ensureCrypto(accel)) return std::nullopt;
  std::array<std::uint8_t, kUdpIvSize> iv;
  // Every sealed packet gets a fresh random IV.
  random.fill(iv);
  return sealDataPacket(accel.crypto, counter, frame, iv, out);
}

std::optional<OpenedPacket> openSealedPacket(UdpCryptoContexts& crypto, std::span<const std::uint8_t> datagram,
                                            std::span<std::uint8_t> plain, UdpDrop& why) {
  if (datagram.size() < kUdpMinSealedPacket) {
    why = UdpDrop::too_short;
    return std::nullopt;
  }
  // The tag is verified before any decryption, so a forged packet costs only one MAC.
  std::size_t authenticated = datagram.size() - kUdpTagSize;
  std::array<std::uint8_t, kUdpTagSize> tag;
  if (!crypto.ready() || !crypto.rxTag(datagram.first(authenticated), tag) ||
      CRYPTO_memcmp(tag.data(), datagram.data() + authenticated, kUdpTagSize) != 0) {
    why = UdpDrop::bad_tag;
    return std::nullopt;
  }
  // Whatever remains after the type, IV and tag (37 bytes) is ciphertext.
  std::size_t cipher_length = datagram.size() - kUdpSealedOverhead;
  if (cipher_length % kAesBlock != 0 || cipher_length > plain.size()) {
    why = UdpDrop::bad_length;
    return std::nullopt;
  }
  std::span<const std::uint8_t, 16> iv(datagram.data() + 1, kUdpIvSize);
  if (!crypto.decrypt(iv, datagram.subspan(1 + kUdpIvSize, cipher_length), plain)) {
    why = UdpDrop::bad_length;
    return std::nullopt;
  }
  // The padding length is read from the last plaintext byte. It must be 1 to 16 and leave room for
  // the 4-byte counter. With 32 bytes of ciphertext and a pad of 16, the frame is 32-16-4 = 12
  // bytes.
  std::size_t pad = plain[cipher_length - 1];
  if (pad < 1 || pad > kAesBlock || cipher_length - pad < 4) {
    why = UdpDrop::bad_padding;
    return std::nullopt;
  }
  return OpenedPacket{getU32(plain.data()), std::span<const std::uint8_t>(plain.data() + 4, cipher_length - pad - 4)};
}

std::optional<OpenedPacket> openDataPacket(UdpAccel& accel, std::span<const std::uint8_t> datagram, UdpDrop& why) {
  if (!accel.use_encryption) {
    if (datagram.size() < kUdpPlainHeader) {
      why = UdpDrop::too_short;
      return std::nullopt;
    }
    // In the clear, the frame span points into the datagram itself.
    return OpenedPacket{getU32(datagram.data() + 1), datagram.subspan(kUdpPlainHeader)};
  }
  // Contexts are prepared only for packets long enough to be sealed. A shorter packet goes on to
  // openSealedPacket, which reports too_short.
  if (datagram.size() >= kUdpMinSealedPacket && !ensureCrypto(accel)) {
    why = UdpDrop::bad_tag;
    return std::nullopt;
  }
  return openSealedPacket(accel.crypto, datagram, accel.rx_buf, why);
}

bool acceptUdpCounter(std::uint32_t& highest, std::uint32_t counter) {
  if (counter == 0) {
    highest = 0;
    return true;
  }
  // The distance is measured in either direction. With highest at 100, counter 16484 (distance
  // 16384) is taken and raises highest, while 16485 is refused.
  const std::uint32_t distance = counter > highest ? counter - highest : highest - counter;
  if (distance > kUdpCounterWindow) return false;
  highest = std::max(highest, counter);
  return true;
}

}  // namespace varnel
