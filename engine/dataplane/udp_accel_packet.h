// The datagrams of the UDP fast path, byte for byte: control packets (probe,
// keep-alive), data packets in the clear or sealed (AES-128-CBC with PKCS#7
// padding, then HMAC-SHA1 over type, IV and ciphertext), and the window that
// decides which counters a receiver takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "platform/random_source.h"

namespace varnel {

struct UdpAccel;

enum class UdpAccelPacketType : std::uint8_t { data = 1, keep_alive = 2, nat_t_probe = 4 };

inline constexpr std::size_t kUdpControlPacketSize = 16;
inline constexpr std::size_t kUdpIvSize = 16;
inline constexpr std::size_t kUdpTagSize = 20;
// Type, IV, tag: what a sealed packet carries besides its ciphertext.
inline constexpr std::size_t kUdpSealedOverhead = 1 + kUdpIvSize + kUdpTagSize;
inline constexpr std::size_t kUdpPlainHeader = 5;
inline constexpr std::size_t kUdpMaxCiphertext = 1435;
inline constexpr std::size_t kUdpMaxPlainFrame = 1467;
// The smallest sealed packet: one block of ciphertext.
inline constexpr std::size_t kUdpMinSealedPacket = kUdpSealedOverhead + 16;
// Counters further than this from the highest one taken are refused.
inline constexpr std::uint32_t kUdpCounterWindow = 16384;

// Encrypts data in place with AES-128-CBC. context: the 16-byte key followed
// by the 16-byte IV; the IV is replaced by the last ciphertext block.
// InvalidBlockSize when data is not a whole number of blocks (or empty).
Status aes128CbcEncrypt(std::span<std::uint8_t, 32> context, std::span<std::uint8_t> data);
// The inverse, from `in` to `out` (same length).
Status aes128CbcDecrypt(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv,
                        std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
void hmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
              std::span<std::uint8_t, kUdpTagSize> out);

// The cipher and MAC contexts of one session's keys, set up once so that a
// datagram costs no key schedule or MAC key set-up of its own.
class UdpCryptoContexts {
 public:
  UdpCryptoContexts() = default;
  UdpCryptoContexts(const UdpCryptoContexts&) = delete;
  UdpCryptoContexts& operator=(const UdpCryptoContexts&) = delete;
  ~UdpCryptoContexts() { reset(); }

  bool ready() const { return ready_; }
  // False (and nothing usable) when the library refuses a context.
  bool prepare(std::span<const std::uint8_t, 16> tx_key, std::span<const std::uint8_t, 16> rx_key,
               std::span<const std::uint8_t, 20> tx_hmac_key, std::span<const std::uint8_t, 20> rx_hmac_key);
  void reset();

  // In place, with the given IV; data a whole number of blocks.
  bool encrypt(std::span<const std::uint8_t, 16> iv, std::span<std::uint8_t> data);
  bool decrypt(std::span<const std::uint8_t, 16> iv, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  bool txTag(std::span<const std::uint8_t> data, std::span<std::uint8_t, kUdpTagSize> out);
  bool rxTag(std::span<const std::uint8_t> data, std::span<std::uint8_t, kUdpTagSize> out);

 private:
  void* encrypt_ = nullptr;  // EVP_CIPHER_CTX
  void* decrypt_ = nullptr;
  void* tx_mac_ = nullptr;   // EVP_MAC_CTX
  void* rx_mac_ = nullptr;
  bool ready_ = false;
};

// A 16-byte control packet: the type, then fresh random filler.
void buildControlPacket(std::span<std::uint8_t, kUdpControlPacketSize> out, UdpAccelPacketType type,
                        RandomSource& random);

// Length of the ciphertext a frame of `frame_length` bytes needs: counter
// and frame padded to whole blocks, a full block of padding when they fill
// the last one exactly.
std::size_t sealedCiphertextLength(std::size_t frame_length);

// The longest frame one data packet carries: 1419 bytes sealed (its
// ciphertext 1424 bytes, the most blocks within the bound), 1467 in the
// clear.
std::size_t largestUdpFrame(bool use_encryption);

// Seals one frame as a data packet into out (kUdpAccelBufferSize bytes at
// least) with the given contexts and IV: the bytes buildDataPacket makes.
// Its length, or nothing when the frame does not fit one datagram or the
// library refuses.
std::optional<std::size_t> sealDataPacket(UdpCryptoContexts& crypto, std::uint32_t counter,
                                          std::span<const std::uint8_t> frame,
                                          std::span<const std::uint8_t, kUdpIvSize> iv, std::uint8_t* out);

// Builds the data packet for one frame in the record's tx_buf: sealed when
// use_encryption is set, else in the clear. Its length, or nothing when the
// frame does not fit one datagram.
std::optional<std::size_t> buildDataPacket(UdpAccel& accel, std::uint32_t counter,
                                           std::span<const std::uint8_t> frame, RandomSource& random);

// Why an incoming data packet was not taken.
enum class UdpDrop : std::uint8_t { too_short, bad_tag, bad_length, bad_padding, stale_counter };

struct OpenedPacket {
  std::uint32_t counter = 0;
  std::span<const std::uint8_t> frame;  // inside the datagram or the record's rx_buf
};

// Checks and opens one data packet (type byte already looked at); the
// counter window is not consulted here. Nothing, with the reason in `why`,
// for a packet that is not taken.
std::optional<OpenedPacket> openDataPacket(UdpAccel& accel, std::span<const std::uint8_t> datagram, UdpDrop& why);

// The sealed case of openDataPacket with the given contexts, the plaintext
// written to `plain` (which may be the datagram's own ciphertext bytes).
std::optional<OpenedPacket> openSealedPacket(UdpCryptoContexts& crypto, std::span<const std::uint8_t> datagram,
                                            std::span<std::uint8_t> plain, UdpDrop& why);

// The counter window of received data packets. A counter of 0 is taken and
// brings `highest` back to 0 (a server that starts counting again). Any
// other counter is refused when it lies more than the window away from
// `highest`, either way, and taken otherwise, raising `highest` when above
// it; a counter taken before is taken again.
bool acceptUdpCounter(std::uint32_t& highest, std::uint32_t counter);

}  // namespace varnel
