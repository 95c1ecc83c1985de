/*
 * Checks the engine's SHA-0 and its two password derivations against a second computation that
 * pads the whole message up front and then feeds sha0Block one block at a time. The two paths
 * share only the compression step, so when both agree with each other and with fixed digests, the
 * streaming padding in sha0 and hashPassword is shown to be right. The split test walks password
 * and user-name lengths across the 55, 56 and 64-byte padding edges. The case tests pin down which
 * user-name bytes are raised to upper case.
 */
#include "auth/sha0.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/test_hex.h"

namespace varnel {
namespace {

using testing::fromHex;
using testing::toHex;

// Copies each char into one byte and adds no terminator, so an empty text gives an empty vector.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

// Turns the digest into hex text so it compares directly with the expected digest strings.
std::string hexOf(const Sha0Digest& digest) {
  return toHex(std::vector<std::uint8_t>(digest.begin(), digest.end()));
}

// Pads the whole message first and compresses block after block: a second
// path to the digest that shares only the compression function.
std::string referenceSha0(std::vector<std::uint8_t> message) {
  // The bit length is taken before padding grows the message; for example, "abc" gives 24.
  std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
  // One 1 bit follows the message, then zeros until the size is 56 mod 64, leaving 8 bytes for the
  // length. For 3 bytes this gives 0x80 at index 3, zeros up to 56 and the length up to 64: one
  // block. For 56 bytes the 0x80 makes 57, so the zeros run to 120 and the message fills two
  // blocks.
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  // The bit count is appended big-endian, most significant byte first.
  for (int i = 7; i >= 0; --i) message.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  Sha0State state;
  // A fresh Sha0State starts from the initial h words. Only h is read afterwards, so buffered,
  // total_len and block are unused on this path.
  for (std::size_t at = 0; at < message.size(); at += 64) sha0Block(state, message.data() + at);
  std::vector<std::uint8_t> digest;
  // Each of the five h words is written big-endian, giving the 20 digest bytes.
  for (std::uint32_t word : state.h) {
    for (int shift = 24; shift >= 0; shift -= 8) digest.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return toHex(digest);
}

struct KnownDigest {
  const char* name;
  std::string message;
  const char* digest;
};

TEST(Sha0Test, KnownDigests) {
  // Each case checks both paths against the same digest. two_blocks is 56 bytes long, so its
  // padding spills into a second block. million_a makes one sha0 call run across many full blocks.
  const KnownDigest cases[] = {
      {"abc", "abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
      {"empty", "", "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
      {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
      {"million_a", std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hexOf(sha0(bytesOf(c.message))), c.digest);
    EXPECT_EQ(referenceSha0(bytesOf(c.message)), c.digest);
  }
}

TEST(Sha0Test, IsNotSha1) {
  // Only inequality with this fixed text is checked, so any other digest passes.
  EXPECT_NE(hexOf(sha0(bytesOf("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha0Test, PaddingBoundariesMatchOnePieceDigest) {
  struct Split {
    const char* name;
    std::size_t password;
    std::size_t username;
  };
  // The lengths put the total on a padding edge. 55 still fits the length in one block, 56 and 63
  // push it into a second, and 64 fills exactly one. 119 and 128 repeat those edges one block
  // later. The user name is all 'U', already upper case, so hashPassword must equal plain SHA-0 of
  // the concatenation.
  const Split splits[] = {
      {"total_55", 50, 5},      {"total_56", 50, 6},   {"total_63", 60, 3},
      {"total_64", 60, 4},      {"total_119", 64, 55}, {"total_119_long_password", 100, 19},
      {"password_only_64", 64, 0}, {"username_only_56", 0, 56}, {"total_128", 70, 58},
  };
  for (const auto& s : splits) {
    SCOPED_TRACE(s.name);
    std::string password;
    // Password bytes cycle through a..z; for example, a 28-byte password ends in "ab".
    for (std::size_t i = 0; i < s.password; ++i) password += static_cast<char>('a' + i % 26);
    std::string username(s.username, 'U');
    std::vector<std::uint8_t> whole = bytesOf(password + username);
    EXPECT_EQ(hexOf(hashPassword(password, username)), referenceSha0(whole));
    EXPECT_EQ(hexOf(sha0(whole)), referenceSha0(whole));
  }
}

TEST(Sha0Test, HashPasswordUpperCasesOnlyAsciiLettersOfTheUserName) {
  struct Case {
    const char* name;
    std::string password;
    std::string username;
    std::string hashed_as;
  };
  // In edges_of_range, '`' and '{' sit just outside a-z and '@' and '[' just outside A-Z, so only
  // 'a' and 'z' change. The accent's UTF-8 bytes are above 0x7F and pass through unchanged.
  const Case cases[] = {
      {"mixed_case", "secret", "Bob_b1", "secretBOB_B1"},
      {"empty_password", "", "alice", "ALICE"},
      {"utf8_accent_unchanged", "pw", "jos\xC3\xA9z", "pwJOS\xC3\xA9Z"},
      {"edges_of_range", "p", "`az{@AZ[", "p`AZ{@AZ["},
      {"password_case_kept", "PassWord", "x", "PassWordX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hexOf(hashPassword(c.password, c.username)), referenceSha0(bytesOf(c.hashed_as)));
  }
  // The password keeps its case, so passwords that differ only in case must hash differently.
  EXPECT_NE(hashPassword("password", "u"), hashPassword("Password", "u"));
}

TEST(Sha0Test, SecurePasswordIsSha0OfHashThenRandom) {
  // The expected value is built by hand from the 20 hash bytes followed by the 20 random bytes: 40
  // bytes, which fit in one block.
  Sha0Digest hash = hashPassword("secret", "user");
  std::vector<std::uint8_t> random = fromHex("000102030405060708090a0b0c0d0e0f10111213");
  std::vector<std::uint8_t> message(hash.begin(), hash.end());
  message.insert(message.end(), random.begin(), random.end());
  std::span<const std::uint8_t, 20> random_span(random.data(), 20);
  EXPECT_EQ(hexOf(computeSecurePassword(hash, random_span)), referenceSha0(message));

  std::vector<std::uint8_t> other = random;
  // Flipping the low bit of the last random byte must change the result, which shows the random's
  // final byte is not dropped.
  other[19] ^= 1;
  EXPECT_NE(computeSecurePassword(hash, random_span),
            computeSecurePassword(hash, std::span<const std::uint8_t, 20>(other.data(), 20)));
}

}  // namespace
}  // namespace varnel
