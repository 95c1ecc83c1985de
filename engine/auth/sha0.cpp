/*
 * Computes SHA-0 digests: absorb feeds bytes through a 64-byte buffer into sha0Block, and finish
 * pads, runs the last block(s), writes the digest and wipes the state. sha0, hashPassword and
 * computeSecurePassword each build a fresh Sha0State and call absorb, then finish, exactly once.
 * hashPassword hashes the password followed by the username with ASCII a–z uppercased.
 * computeSecurePassword hashes that 20-byte result followed by the 20-byte server random.
 */
#include "auth/sha0.h"

#include <openssl/crypto.h>

#include <cstring>

namespace varnel {
namespace {

std::uint32_t rotl(std::uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

std::uint32_t loadBigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// total_len is counted up front for the whole call, because finish takes the bit length from it
// rather than from the buffer.
void absorb(Sha0State& state, const std::uint8_t* data, std::size_t size) {
  state.total_len += size;
  while (size > 0) {
    if (state.buffered == 0 && size >= 64) {
      // Whole blocks go straight from the input.
      sha0Block(state, data);
      data += 64;
      size -= 64;
      continue;
    }
    // A partial block is topped up only to 64 bytes; once full it is compressed and emptied, so
    // buffered stays below 64 between calls.
    std::size_t room = 64 - static_cast<std::size_t>(state.buffered);
    std::size_t take = size < room ? size : room;
    std::memcpy(state.block + state.buffered, data, take);
    state.buffered += take;
    data += take;
    size -= take;
    if (state.buffered == 64) {
      sha0Block(state, state.block);
      state.buffered = 0;
    }
  }
}

// Standard padding is 0x80, zeros up to byte 56, then the 64-bit length. With 55 buffered bytes,
// 0x80 lands at 55 and one block suffices. With 56, buffered becomes 57 (over 56), so a
// zero-filled extra block is compressed first.
Sha0Digest finish(Sha0State& state) {
  state.block[state.buffered++] = 0x80;
  if (state.buffered > 56) {
    std::memset(state.block + state.buffered, 0, 64 - state.buffered);
    sha0Block(state, state.block);
    state.buffered = 0;
  }
  std::memset(state.block + state.buffered, 0, 56 - state.buffered);
  std::uint64_t bits = state.total_len * 8;
  // The bit count is written big-endian into the last eight bytes; e.g. 3 bytes gives 24, ending
  // in 0x18.
  for (int i = 0; i < 8; ++i) state.block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  sha0Block(state, state.block);
  Sha0Digest digest{};
  // Each of the five words is emitted big-endian, giving the 20-byte digest.
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(state.h[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(state.h[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(state.h[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(state.h[i]);
  }
  // The state held password bytes.
  OPENSSL_cleanse(&state, sizeof(state));
  return digest;
}

}  // namespace

void sha0Block(Sha0State& state, const std::uint8_t* block) {
  std::uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = loadBigEndian(block + 4 * t);
  // No rotation in the schedule: this is what makes it SHA-0.
  for (int t = 16; t < 80; ++t) w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
  std::uint32_t a = state.h[0], b = state.h[1], c = state.h[2], d = state.h[3], e = state.h[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f;
    std::uint32_t k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    std::uint32_t temp = rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  state.h[0] += a;
  state.h[1] += b;
  state.h[2] += c;
  state.h[3] += d;
  state.h[4] += e;
  OPENSSL_cleanse(w, sizeof(w));
}

Sha0Digest sha0(std::span<const std::uint8_t> data) {
  Sha0State state;
  absorb(state, data.data(), data.size());
  return finish(state);
}

Sha0Digest hashPassword(std::string_view password, std::string_view username) {
  Sha0State state;
  absorb(state, reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  for (char ch : username) {
    std::uint8_t byte = static_cast<std::uint8_t>(ch);
    // Only bytes 0x61–0x7A (ASCII a–z) are uppercased by subtracting 0x20, so "bob" and "BOB" hash
    // the same. Other bytes, UTF-8 included, pass unchanged.
    if (byte >= 0x61 && byte <= 0x7A) byte = static_cast<std::uint8_t>(byte - 0x20);
    absorb(state, &byte, 1);
  }
  return finish(state);
}

Sha0Digest computeSecurePassword(const Sha0Digest& password_hash,
                                 std::span<const std::uint8_t, 20> server_random) {
  Sha0State state;
  // The 40 hashed bytes are the password hash first, then the server random. Swapping them gives a
  // different digest.
  absorb(state, password_hash.data(), password_hash.size());
  absorb(state, server_random.data(), server_random.size());
  return finish(state);
}

}  // namespace varnel
