// Frames as the engine's virtual host builds them (DHCP, ARP, ICMP echo,
// DHCPv6 Solicit) and readers of the gateway's answers, for the server's
// tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gateway.h"

namespace varnel::testserver::frames {

constexpr MacAddress kClientA = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr MacAddress kClientB = {0x06, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
constexpr std::uint32_t kXid = 0x12345678;

inline std::uint32_t ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

inline GatewaySettings settings() {
  GatewaySettings g;
  g.gateway = ip(10, 77, 0, 1);
  g.netmask = ip(255, 255, 255, 0);
  g.pool_start = ip(10, 77, 0, 10);
  g.dns1 = ip(10, 77, 0, 1);
  g.dns2 = ip(9, 9, 9, 9);
  g.lease_seconds = 3600;
  g.ipv6_prefix = {0xfd, 0x77};
  return g;
}

inline std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) { return std::uint16_t((b[at] << 8) | b[at + 1]); }
inline std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}
inline void w16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v >> 8);
  b[at + 1] = std::uint8_t(v);
}
inline void w32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  w16(b, at, std::uint16_t(v >> 16));
  w16(b, at + 2, std::uint16_t(v));
}

inline std::uint16_t checksum(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t length, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += u16(b, from + i);
  if (length % 2) sum += std::uint32_t(b[from + length - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(~sum);
}

constexpr MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The frame's header: destination, source and EtherType.
inline void putEthernet(std::vector<std::uint8_t>& f, const MacAddress& to, const MacAddress& from,
                        std::uint16_t type) {
  std::memcpy(f.data(), to.data(), 6);
  std::memcpy(f.data() + 6, from.data(), 6);
  w16(f, 12, type);
}

// An IPv4 header without options (TTL 64) carrying the rest of the frame,
// with its checksum; the frame has its final size.
inline void putIpv4(std::vector<std::uint8_t>& f, std::uint8_t protocol, std::uint32_t source,
                    std::uint32_t destination) {
  f[14] = 0x45;
  w16(f, 16, std::uint16_t(f.size() - 14));
  f[22] = 64;
  f[23] = protocol;
  w32(f, 26, source);
  w32(f, 30, destination);
  w16(f, 24, checksum(f, 14, 20));
}

// A UDP header at `at` over the rest of the frame, without a checksum.
inline void putUdp(std::vector<std::uint8_t>& f, std::size_t at, std::uint16_t source, std::uint16_t destination) {
  w16(f, at, source);
  w16(f, at + 2, destination);
  w16(f, at + 4, std::uint16_t(f.size() - at));
}

// The client's DHCP message: broadcast frame, BOOTREQUEST, the options given.
inline std::vector<std::uint8_t> dhcpRequest(const MacAddress& mac, const std::vector<std::uint8_t>& options) {
  std::vector<std::uint8_t> f(282, 0);
  f[42] = 1;  // BOOTREQUEST
  f[43] = 1;  // Ethernet
  f[44] = 6;
  w32(f, 46, kXid);
  w16(f, 52, 0x8000);  // answer by broadcast
  std::memcpy(f.data() + 70, mac.data(), 6);
  w32(f, 278, 0x63825363);
  f.insert(f.end(), options.begin(), options.end());
  putEthernet(f, kBroadcast, mac, 0x0800);
  putIpv4(f, 17, 0, 0xFFFFFFFF);
  putUdp(f, 34, 68, 67);
  return f;
}

inline std::vector<std::uint8_t> discover(const MacAddress& mac) {
  return dhcpRequest(mac, {53, 1, 1, 55, 4, 1, 3, 6, 15, 255});
}

inline std::vector<std::uint8_t> request(const MacAddress& mac, std::uint32_t address, std::uint32_t server) {
  std::vector<std::uint8_t> o = {53, 1, 3, 50, 4, 0, 0, 0, 0, 54, 4, 0, 0, 0, 0, 55, 4, 1, 3, 6, 15, 255};
  for (int i = 0; i < 4; ++i) {
    o[5 + i] = std::uint8_t(address >> (24 - 8 * i));
    o[11 + i] = std::uint8_t(server >> (24 - 8 * i));
  }
  return dhcpRequest(mac, o);
}

struct DhcpReply {
  std::uint8_t type = 0;
  std::uint32_t yiaddr = 0, mask = 0, router = 0, dns1 = 0, dns2 = 0, server = 0, lease = 0;
};

inline DhcpReply readDhcp(const std::vector<std::uint8_t>& f) {
  DhcpReply r;
  EXPECT_GE(f.size(), 14u + 20 + 8 + 240);
  if (f.size() < 282) return r;
  EXPECT_EQ(u16(f, 34), 67);
  EXPECT_EQ(u16(f, 36), 68);
  EXPECT_EQ(f[42], 2);
  EXPECT_EQ(u32(f, 46), kXid);
  EXPECT_EQ(u32(f, 278), 0x63825363u);
  EXPECT_EQ(checksum(f, 14, 20), 0) << "IPv4 header checksum";
  r.yiaddr = u32(f, 58);
  for (std::size_t at = 282; at + 1 < f.size() && f[at] != 255;) {
    const std::uint8_t code = f[at], length = f[at + 1];
    if (code == 53) r.type = f[at + 2];
    if (code == 1) r.mask = u32(f, at + 2);
    if (code == 3) r.router = u32(f, at + 2);
    if (code == 6) r.dns1 = u32(f, at + 2);
    if (code == 6 && length >= 8) r.dns2 = u32(f, at + 6);
    if (code == 54) r.server = u32(f, at + 2);
    if (code == 51) r.lease = u32(f, at + 2);
    at += 2 + length;
  }
  return r;
}

inline std::vector<std::uint8_t> arpRequest(const MacAddress& mac, std::uint32_t sender, std::uint32_t target) {
  std::vector<std::uint8_t> f(42, 0);
  putEthernet(f, kBroadcast, mac, 0x0806);
  w16(f, 14, 1);  // Ethernet
  w16(f, 16, 0x0800);
  f[18] = 6;
  f[19] = 4;
  w16(f, 20, 1);  // request
  std::memcpy(f.data() + 22, mac.data(), 6);
  w32(f, 28, sender);
  w32(f, 38, target);
  return f;
}

inline std::vector<std::uint8_t> ping(const MacAddress& from, const MacAddress& to, std::uint32_t source,
                               std::uint32_t destination) {
  std::vector<std::uint8_t> f(14 + 20 + 8 + 4, 0);
  putEthernet(f, to, from, 0x0800);
  putIpv4(f, 1, source, destination);
  f[34] = 8;  // echo request
  w16(f, 38, 0x0102);  // identifier
  w16(f, 40, 7);       // sequence number
  std::memcpy(f.data() + 42, "ping", 4);
  w16(f, 36, checksum(f, 34, 12));
  return f;
}

// A DHCPv6 option: code, length, data.
inline void putOption6(std::vector<std::uint8_t>& message, std::uint16_t code, const std::vector<std::uint8_t>& data) {
  message.insert(message.end(), {std::uint8_t(code >> 8), std::uint8_t(code), std::uint8_t(data.size() >> 8),
                                 std::uint8_t(data.size())});
  message.insert(message.end(), data.begin(), data.end());
}

// The engine's Solicit: 114 bytes, Rapid Commit, client id, IA_NA, ORO.
inline std::vector<std::uint8_t> solicit(const MacAddress& mac) {
  std::vector<std::uint8_t> f(62, 0);  // Ethernet, IPv6 and UDP headers
  f.insert(f.end(), {1, 0xAB, 0xCD, 0xEF});  // Solicit, transaction id
  putOption6(f, 14, {});  // Rapid Commit
  std::vector<std::uint8_t> duid = {0, 1, 0, 1, 0, 0, 0, 0};  // DUID-LLT, Ethernet, time 0
  duid.insert(duid.end(), mac.begin(), mac.end());
  putOption6(f, 1, duid);  // client identifier
  putOption6(f, 3, std::vector<std::uint8_t>(12, 0));  // IA_NA: IAID, T1 and T2 all 0
  putOption6(f, 6, {0, 23, 0, 24, 0, 21});  // options requested
  putEthernet(f, {0x33, 0x33, 0, 1, 0, 2}, mac, 0x86DD);
  w32(f, 14, 0x60000000);
  w16(f, 18, std::uint16_t(f.size() - 54));
  f[20] = 17;
  f[21] = 1;  // hop limit
  f[38] = 0xff;  // to ff02::1:2, from the unspecified address
  f[39] = 0x02;
  f[51] = 1;
  f[53] = 2;
  putUdp(f, 54, 546, 547);
  return f;
}

}  // namespace varnel::testserver::frames
