/*
 * Drives the address parsers through tables of accepted and refused texts and checks the values
 * they yield. It then checks the byte, value and memory-order word forms of one address.
 */
#include "base/ip_address.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

struct StrictRow {
  const char* name;
  const char* text;
  bool ok;
  std::uint32_t value;
};

TEST(IpAddress, StrictIpv4) {
  const StrictRow rows[] = {
      {"plain", "192.0.2.10", true, 0xC000020A},
      {"zeros", "0.0.0.0", true, 0},
      {"max", "255.255.255.255", true, 0xFFFFFFFF},
      {"single zero part", "10.0.0.1", true, 0x0A000001},
      {"leading zero", "10.01.0.1", false, 0},
      {"three parts", "10.0.1", false, 0},
      {"empty part", "10..0.1", false, 0},
      {"five parts", "1.2.3.4.5", false, 0},
      {"part too large", "1.2.3.256", false, 0},
      {"four digits", "1.2.3.0001", false, 0},
      {"trailing dot", "1.2.3.4.", false, 0},
      {"sign", "1.2.3.+4", false, 0},
      {"space", " 1.2.3.4", false, 0},
      {"empty", "", false, 0},
      {"host name", "vpn.example", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parseStrictIpv4(row.text);
    ASSERT_EQ(parsed.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(parsed->ipv4Value(), row.value);
    }
  }
}

TEST(IpAddress, LiteralFallsBackToIpv6) {
  struct Row {
    const char* name;
    const char* text;
    bool ok;
    bool v4;
  };
  const Row rows[] = {
      {"ipv4", "127.0.0.1", true, true},
      {"loopback v6", "::1", true, false},
      {"full v6", "2001:db8::10", true, false},
      {"v4-mapped", "::ffff:192.0.2.1", true, false},
      {"zone is not a literal here", "fe80::1%eth0", false, false},
      {"bracketed", "[::1]", false, false},
      {"garbage", "not-an-ip", false, false},
      {"v4 with leading zero is not v6 either", "01.2.3.4", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parseIpLiteral(row.text);
    ASSERT_EQ(parsed.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(parsed->isIpv4(), row.v4);
    }
  }
}

TEST(IpAddress, LenientIpv4) {
  // Reuses StrictRow, and the value is compared directly with the returned 32-bit number.
  const StrictRow rows[] = {
      {"plain", "10.0.0.5", true, 0x0A000005},
      {"empty part counts as zero", "10.0..5", true, 0x0A000005},
      {"all empty", "...", true, 0},
      {"leading zeros allowed", "010.000.000.005", true, 0x0A000005},
      {"three parts", "10.0.5", false, 0},
      {"five parts", "10.0.0.0.5", false, 0},
      {"too large", "10.0.0.256", false, 0},
      {"long run of digits stays bounded", "10.0.0.99999999999999999999", false, 0},
      {"letter", "10.0.0.a", false, 0},
      {"space", "10.0.0. 5", false, 0},
      {"empty", "", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parseLenientIpv4(row.text);
    ASSERT_EQ(parsed.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*parsed, row.value);
    }
  }
}

TEST(IpAddress, ValueForms) {
  IpAddress address = IpAddress::fromIpv4Value(0xC000020A);
  EXPECT_EQ(address.bytes[0], 192);
  EXPECT_EQ(address.bytes[3], 10);
  EXPECT_EQ(address.ipv4Value(), 0xC000020Au);
  // The connected event carries the four bytes as they lie in memory.
  std::uint32_t word = address.ipv4NetworkOrderWord();
  // The word's first byte in memory is 192 whatever the host byte order.
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&word)[0], 192);
  // An IPv6 address gives 0 from ipv4Value.
  EXPECT_EQ(parseIpv6("::1")->ipv4Value(), 0u);
}

}  // namespace
}  // namespace varnel
