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

// The client's DHCP message: broadcast frame, BOOTREQUEST, the options given.
inline std::vector<std::uint8_t> dhcpRequest(const MacAddress& mac, const std::vector<std::uint8_t>& options) {
  std::vector<std::uint8_t> f(282 + options.size(), 0);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, mac.data(), 6);
  w16(f, 12, 0x0800);
  f[14] = 0x45;
  f[22] = 64;
  f[23] = 17;
  w32(f, 30, 0xFFFFFFFF);
  w16(f, 34, 68);
  w16(f, 36, 67);
  f[42] = 1;
  f[43] = 1;
  f[44] = 6;
  w32(f, 46, kXid);
  w16(f, 52, 0x8000);
  std::memcpy(f.data() + 70, mac.data(), 6);
  w32(f, 278, 0x63825363);
  std::copy(options.begin(), options.end(), f.begin() + 282);
  w16(f, 16, std::uint16_t(f.size() - 14));
  w16(f, 38, std::uint16_t(f.size() - 34));
  w16(f, 24, checksum(f, 14, 20));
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
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, mac.data(), 6);
  w16(f, 12, 0x0806);
  w16(f, 14, 1);
  w16(f, 16, 0x0800);
  f[18] = 6;
  f[19] = 4;
  w16(f, 20, 1);
  std::memcpy(f.data() + 22, mac.data(), 6);
  w32(f, 28, sender);
  w32(f, 38, target);
  return f;
}

inline std::vector<std::uint8_t> ping(const MacAddress& from, const MacAddress& to, std::uint32_t source,
                               std::uint32_t destination) {
  std::vector<std::uint8_t> f(14 + 20 + 8 + 4, 0);
  std::memcpy(f.data(), to.data(), 6);
  std::memcpy(f.data() + 6, from.data(), 6);
  w16(f, 12, 0x0800);
  f[14] = 0x45;
  w16(f, 16, 32);
  f[22] = 64;
  f[23] = 1;
  w32(f, 26, source);
  w32(f, 30, destination);
  w16(f, 24, checksum(f, 14, 20));
  f[34] = 8;
  w16(f, 38, 0x0102);
  w16(f, 40, 7);
  f[42] = 'p';
  f[43] = 'i';
  f[44] = 'n';
  f[45] = 'g';
  w16(f, 36, checksum(f, 34, 12));
  return f;
}

// The engine's Solicit: 114 bytes, Rapid Commit, client id, IA_NA, ORO.
inline std::vector<std::uint8_t> solicit(const MacAddress& mac) {
  std::vector<std::uint8_t> f(114, 0);
  const std::uint8_t dst[6] = {0x33, 0x33, 0, 1, 0, 2};
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, mac.data(), 6);
  w16(f, 12, 0x86DD);
  w32(f, 14, 0x60000000);
  w16(f, 18, 60);
  f[20] = 17;
  f[21] = 1;
  f[38] = 0xff;
  f[39] = 0x02;
  f[51] = 1;
  f[53] = 2;
  w16(f, 54, 546);
  w16(f, 56, 547);
  w16(f, 58, 60);
  f[62] = 1;
  f[63] = 0xAB;
  f[64] = 0xCD;
  f[65] = 0xEF;
  w16(f, 66, 14);
  w16(f, 70, 1);
  w16(f, 72, 14);
  w16(f, 74, 1);
  w16(f, 76, 1);
  std::memcpy(f.data() + 82, mac.data(), 6);
  w16(f, 88, 3);
  w16(f, 90, 12);
  w16(f, 104, 6);
  w16(f, 106, 6);
  w16(f, 108, 23);
  w16(f, 110, 24);
  w16(f, 112, 21);
  return f;
}

}  // namespace varnel::testserver::frames
