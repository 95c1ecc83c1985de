/*
 * Tests ipFlowHash and findIpTransport on packets built by the ipv4 and ipv6 helpers, which write
 * well-formed headers with a chosen protocol, source port, fragment field, extension headers and
 * lengths. Parameterized tables state which packet pairs must share a flow hash and which
 * transport header each packet yields. A truncation test hands every prefix of a packet to
 * ipFlowHash so the sanitizer can catch any read past the end.
 */
#include "dataplane/ip_packet.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ipv4(std::uint8_t protocol, std::uint16_t source_port, std::uint16_t fragment = 0, std::size_t length = 60) {
  Bytes p(length, 0x33);
  const Bytes header = {0x45, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 7,
                        static_cast<std::uint8_t>(fragment >> 8), static_cast<std::uint8_t>(fragment), 64, protocol,
                        0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
  std::copy(header.begin(), header.end(), p.begin());
  p[20] = static_cast<std::uint8_t>(source_port >> 8);
  p[21] = static_cast<std::uint8_t>(source_port);
  p[22] = 0, p[23] = 80;
  return p;
}

// An IPv6 packet to fd00::1 from fd00::2, with the given headers in front
// of the upper layer (each 8 bytes, its next header filled in).
Bytes ipv6(std::uint8_t protocol, std::uint16_t source_port, std::vector<std::uint8_t> extensions = {},
           std::size_t payload = 40) {
  // Version 6 in the top nibble, payload length at 4 and 5 written last, next header at 6, hop
  // limit 64.
  Bytes p = {0x60, 0, 0, 0, 0, 0, 0, 64};
  for (int i = 0; i < 16; ++i) p.push_back(i == 0 ? 0xFD : static_cast<std::uint8_t>(i == 15 ? 2 : 0));
  for (int i = 0; i < 16; ++i) p.push_back(i == 0 ? 0xFD : static_cast<std::uint8_t>(i == 15 ? 1 : 0));
  std::uint8_t* next = &p[6];
  for (std::uint8_t kind : extensions) {
    *next = kind;
    const std::size_t at = p.size();
    p.insert(p.end(), {0, 0, 0, 0, 0, 0, 0, 0});
    // The pointer is taken again because insert may reallocate; each extension's length byte stays
    // 0, meaning 8 bytes.
    next = &p[at];
  }
  *next = protocol;
  const std::size_t at = p.size();
  p.insert(p.end(), payload, 0x44);
  p[at] = static_cast<std::uint8_t>(source_port >> 8);
  p[at + 1] = static_cast<std::uint8_t>(source_port);
  // Counts extensions and payload: ipv6(6, 1, {0, 60}) gives 16 + 40 = 56, so the packet ends at
  // 96 with TCP at 56.
  p[4] = static_cast<std::uint8_t>((p.size() - 40) >> 8);
  p[5] = static_cast<std::uint8_t>(p.size() - 40);
  return p;
}

struct KeyCase {
  const char* name;
  Bytes a;
  Bytes b;
  bool same_flow;
};
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class IpFlowHash : public ::testing::TestWithParam<KeyCase> {};

TEST_P(IpFlowHash, KeysEachFlowAlike) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(ipFlowHash(c.a) == ipFlowHash(c.b), c.same_flow);
}

// Fragment field 0x2000 is more-fragments at offset 0 and 0x00B9 is offset 185; both fragments,
// and ICMP of the same pair, hash by addresses alone whatever their port bytes say.
INSTANTIATE_TEST_SUITE_P(
    Table, IpFlowHash,
    ::testing::Values(
        KeyCase{"packets_of_one_tcp_flow", ipv4(6, 40000, 0, 60), ipv4(6, 40000, 0, 1500), true},
        KeyCase{"another_port", ipv4(6, 40000), ipv4(6, 40001), false},
        KeyCase{"another_protocol", ipv4(6, 40000), ipv4(17, 40000), false},
        // A datagram's fragments carry the ports in the first one only.
        KeyCase{"first_and_later_fragment", ipv4(17, 40000, 0x2000), ipv4(17, 1234, 0x00B9), true},
        KeyCase{"fragments_keep_to_their_address_pair", ipv4(17, 40000, 0x2000), ipv4(1, 0), true},
        KeyCase{"icmp_by_its_address_pair", ipv4(1, 0x0800), ipv4(1, 0x0000), true},
        KeyCase{"ipv6_of_one_flow", ipv6(17, 5353), ipv6(17, 5353, {}, 900), true},
        KeyCase{"ipv6_another_port", ipv6(6, 5353), ipv6(6, 5354), false},
        KeyCase{"ipv6_ports_behind_destination_options", ipv6(6, 5353, {60}), ipv6(6, 5353), true},
        KeyCase{"ipv6_ports_behind_three_headers", ipv6(6, 5353, {0, 43, 60}), ipv6(6, 5353), true},
        KeyCase{"ipv6_fragment_by_its_address_pair", ipv6(6, 5353, {44}), ipv6(58, 1), true}),
    [](const auto& info) { return std::string(info.param.name); });

// ipv6(6, 1, {0, 60}, 4) is 60 bytes; each cut keeps its declared lengths, so it goes down the
// paths where those lengths do not add up.
TEST(IpFlowHash, ReadsNothingBeyondAShortPacket) {
  // Under the address sanitizer, every length of each kind is read within.
  for (const Bytes& whole : {ipv4(6, 1), ipv6(6, 1, {0, 60}, 4)}) {
    for (std::size_t length = 0; length <= whole.size(); ++length) {
      std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      // Asks the vector to drop spare capacity, so a read past the end falls outside its
      // allocation.
      cut.shrink_to_fit();
      (void)ipFlowHash(cut);
    }
  }
}


// ------------------------------------------------------ the transport

struct TransportCase {
  const char* name;
  Bytes packet;
  std::optional<IpTransport> expected;
};
void PrintTo(const TransportCase& c, std::ostream* out) { *out << c.name; }

// Bytes 20 to 23, where ipv4 wrote the ports, now count as options, and the transport header
// starts at 24.
Bytes withIpv4Options(Bytes p) {
  p[0] = 0x46;  // a header of 24 bytes
  return p;
}
// Overwrites a big-endian 16-bit length: offset 2 is IPv4's total length and offset 4 is IPv6's
// payload length.
Bytes withLength(Bytes p, std::size_t at, std::uint16_t length) {
  p[at] = static_cast<std::uint8_t>(length >> 8);
  p[at + 1] = static_cast<std::uint8_t>(length);
  return p;
}

class FindIpTransport : public ::testing::TestWithParam<TransportCase> {};

TEST_P(FindIpTransport, FindsTheHeaderWithinTheIpLength) {
  const TransportCase& c = GetParam();
  const std::optional<IpTransport> found = findIpTransport(c.packet);
  ASSERT_EQ(found.has_value(), c.expected.has_value());
  if (!found) return;
  EXPECT_EQ(found->protocol, c.expected->protocol);
  EXPECT_EQ(found->offset, c.expected->offset);
  EXPECT_EQ(found->end, c.expected->end);
  EXPECT_EQ(found->ipv6, c.expected->ipv6);
  EXPECT_EQ(found->fragment, c.expected->fragment);
}

// Traces: IPv4 total 61 on 60 bytes fails; ipv6(6, 1, {60}, 0) with payload 4 ends at 44, before
// the option header's 8 bytes end at 48; the fragment header stops the walk at 40 with protocol
// 44; a first byte of 0x11 is version 1, not IP.
INSTANTIATE_TEST_SUITE_P(
    Table, FindIpTransport,
    ::testing::Values(TransportCase{"ipv4_tcp", ipv4(6, 1), IpTransport{6, 20, 60, false, false}},
                      TransportCase{"ipv4_with_options", withIpv4Options(ipv4(17, 1)), IpTransport{17, 24, 60, false, false}},
                      TransportCase{"ipv4_fragment", ipv4(17, 1, 0x00B9), IpTransport{17, 20, 60, false, true}},
                      TransportCase{"ipv4_shorter_than_its_length", withLength(ipv4(6, 1), 2, 61), std::nullopt},
                      TransportCase{"ipv6_udp", ipv6(17, 1), IpTransport{17, 40, 80, true, false}},
                      TransportCase{"ipv6_behind_two_headers", ipv6(6, 1, {0, 60}), IpTransport{6, 56, 96, true, false}},
                      TransportCase{"ipv6_fragment_header", ipv6(6, 1, {44}), IpTransport{44, 40, 88, true, true}},
                      TransportCase{"ipv6_header_past_its_length", withLength(ipv6(6, 1, {60}, 0), 4, 4), std::nullopt},
                      TransportCase{"ipv6_shorter_than_its_length", withLength(ipv6(6, 1), 4, 41), std::nullopt},
                      TransportCase{"not_ip", Bytes(40, 0x11), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel
