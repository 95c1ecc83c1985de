// SHA-0 (the Secure Hash Algorithm of FIPS 180, 1993) and the two password
// derivations of the hashed-password login built on it. No library offers
// SHA-0, so the engine carries its own; nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace varnel {

inline constexpr std::size_t kSha0DigestSize = 20;
using Sha0Digest = std::array<std::uint8_t, kSha0DigestSize>;

struct Sha0State {
  std::uint64_t buffered = 0;
  std::uint64_t total_len = 0;
  std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::uint8_t block[64] = {};
};

// Compresses one 64-byte block into state.h; touches nothing else.
void sha0Block(Sha0State& state, const std::uint8_t* block);

// SHA-0 of one byte string in one piece.
Sha0Digest sha0(std::span<const std::uint8_t> data);

// SHA-0 over the password bytes followed by the user-name bytes with a-z
// raised to A-Z (every other byte unchanged).
Sha0Digest hashPassword(std::string_view password, std::string_view username);

// SHA-0 over the password hash followed by the hello's 20-byte random.
Sha0Digest computeSecurePassword(const Sha0Digest& password_hash,
                                 std::span<const std::uint8_t, 20> server_random);

}  // namespace varnel
