/*
 * Plays the router on the hub's segment: frames handed to deliverFrame are answered, and each
 * reply goes back through hub_.input. It answers ARP for the gateway address, ICMP echo to it,
 * DHCPv4 from a pool and, when enabled, DHCPv6 with one address per client MAC. IP frames
 * addressed to its MAC are forwarded to the MAC known for their destination. leases_ and holders_
 * for IPv4, and v6_index_ and v6_holders_ for IPv6, are filled by ARP and by leases and are all
 * guarded by mutex_.
 */
#include "gateway.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace varnel::testserver {
namespace {

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherArp = 0x0806;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;
constexpr std::uint32_t kDhcpCookie = 0x63825363;
// op through file of a BOOTP message: 236 bytes before the DHCP magic cookie.
constexpr std::size_t kBootpFixed = 236;  // through file, before the cookie
// Addresses a pool hands out at most, however wide the mask.
constexpr std::uint32_t kMaxPool = 65536;

// Big-endian reads; each caller checks the length before reading.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
void set16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void putBytes(std::vector<std::uint8_t>& b, std::span<const std::uint8_t> bytes) {
  b.insert(b.end(), bytes.begin(), bytes.end());
}

// One's-complement sum of 16-bit words; an odd last byte is padded as the high byte, so {0x12,
// 0x34, 0x56} sums to 0x1234 + 0x5600.
std::uint32_t sumWords(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += get16(bytes, i);
  if (bytes.size() % 2 != 0) sum += std::uint32_t{bytes.back()} << 8;
  return sum;
}
// Folds carries back in before complementing: 0x12345 becomes 0x2346, then 0xDCB9.
std::uint16_t foldChecksum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

MacAddress macAt(std::span<const std::uint8_t> b, std::size_t at) {
  MacAddress m;
  std::memcpy(m.data(), b.data() + at, 6);
  return m;
}

void ethernetHeader(std::vector<std::uint8_t>& b, const MacAddress& to, const MacAddress& from, std::uint16_t type) {
  putBytes(b, to);
  putBytes(b, from);
  put16(b, type);
}

// IPv4 header of 20 bytes with its checksum; the payload follows.
void ipv4Header(std::vector<std::uint8_t>& b, std::uint32_t from, std::uint32_t to, std::uint8_t protocol,
                std::size_t payload) {
  const std::size_t start = b.size();
  b.push_back(0x45);
  b.push_back(0);
  put16(b, static_cast<std::uint16_t>(20 + payload));
  put16(b, 0);
  put16(b, 0);
  b.push_back(64);
  b.push_back(protocol);
  // The checksum field is zero while the 20 bytes are summed, then overwritten with the result.
  put16(b, 0);
  put32(b, from);
  put32(b, to);
  set16(b, start + 10, foldChecksum(sumWords(std::span(b).subspan(start, 20))));
}

// Builds fe80:: plus an EUI-64 interface id: the MAC's universal/local bit is flipped and ff:fe
// inserted, so 02:01:01:01:01:01 gives fe80::1:1ff:fe01:101.
std::array<std::uint8_t, 16> linkLocal(const MacAddress& mac) {
  std::array<std::uint8_t, 16> a{};
  a[0] = 0xfe;
  a[1] = 0x80;
  a[8] = mac[0] ^ 0x02;
  a[9] = mac[1];
  a[10] = mac[2];
  a[11] = 0xff;
  a[12] = 0xfe;
  a[13] = mac[3];
  a[14] = mac[4];
  a[15] = mac[5];
  return a;
}

}  // namespace

std::optional<std::uint32_t> parseIpv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

Gateway::Gateway(Hub& hub, const GatewaySettings& settings)
    : hub_(hub), settings_(settings), mac_(kGatewayMac) {}

std::optional<std::uint32_t> Gateway::leaseOf(const MacAddress& client) const {
  std::lock_guard lock(mutex_);
  if (auto it = leases_.find(client); it != leases_.end()) return it->second;
  return std::nullopt;
}

// Returns true whether or not a reply was made.
bool Gateway::deliverFrame(std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> reply = answer(frame);
  if (!reply.empty()) hub_.input(this, reply);
  return true;
}

std::vector<std::uint8_t> Gateway::answer(std::span<const std::uint8_t> frame) {
  if (frame.size() < 14) return {};
  // Dispatches on the EtherType at offset 12; VLAN-tagged and other types get no answer.
  switch (get16(frame, 12)) {
    case kEtherArp: return answerArp(frame);
    case kEtherIpv4: return answerIpv4(frame);
    case kEtherIpv6: return answerIpv6(frame);
    default: return {};
  }
}

std::vector<std::uint8_t> Gateway::answerArp(std::span<const std::uint8_t> frame) {
  // Needs a full 42-byte ARP for Ethernet and IPv4: hardware type 1, protocol 0x0800, address
  // lengths 6 and 4.
  if (frame.size() < 42 || get16(frame, 14) != 1 || get16(frame, 16) != kEtherIpv4 || frame[18] != 6 ||
      frame[19] != 4) {
    return {};
  }
  const MacAddress sender_mac = macAt(frame, 22);
  const std::uint32_t sender_ip = get32(frame, 28);
  const std::uint32_t target_ip = get32(frame, 38);
  // Learns from any ARP in the gateway's subnet, request or reply, skipping sender 0.0.0.0. Once
  // kMaxPool addresses are known, only known ones are updated.
  if (sender_ip != 0 && (sender_ip & settings_.netmask) == (settings_.gateway & settings_.netmask)) {
    std::lock_guard lock(mutex_);
    if (holders_.size() < kMaxPool || holders_.count(sender_ip)) holders_[sender_ip] = sender_mac;
  }
  // Only a request (op 1) for the gateway's own address is answered.
  if (get16(frame, 20) != 1 || target_ip != settings_.gateway) return {};
  std::vector<std::uint8_t> r;
  r.reserve(42);
  ethernetHeader(r, sender_mac, mac_, kEtherArp);
  put16(r, 1);
  put16(r, kEtherIpv4);
  r.push_back(6);
  r.push_back(4);
  // A reply (op 2) names the gateway as sender and the asker as target.
  put16(r, 2);
  putBytes(r, mac_);
  put32(r, settings_.gateway);
  putBytes(r, sender_mac);
  put32(r, sender_ip);
  arp_replies.fetch_add(1);
  return r;
}

// Only the Ethernet addresses are rewritten; the IP packet is passed on byte for byte.
std::vector<std::uint8_t> Gateway::route(std::span<const std::uint8_t> frame, const MacAddress& to) {
  std::vector<std::uint8_t> r(frame.begin(), frame.end());
  std::memcpy(r.data(), to.data(), 6);
  std::memcpy(r.data() + 6, mac_.data(), 6);
  routed.fetch_add(1);
  return r;
}

std::vector<std::uint8_t> Gateway::answerIpv4(std::span<const std::uint8_t> frame) {
  if (frame.size() < 34 || (frame[14] >> 4) != 4) return {};
  // The header length is the low nibble in 32-bit words: 0x45 gives 20.
  const std::size_t ihl = (frame[14] & 0x0F) * 4u;
  const std::size_t total = get16(frame, 16);
  // The stated total length must cover the header and lie within the frame, so every later read
  // stays in bounds.
  if (ihl < 20 || total < ihl || 14 + total > frame.size()) return {};
  const std::uint8_t protocol = frame[23];
  const std::uint32_t destination = get32(frame, 30);
  // Checked before the destination, since a DHCP client sends to broadcast; UDP port 67 is the
  // server port.
  if (protocol == 17 && total >= ihl + 8 && get16(frame, 14 + ihl + 2) == 67) return answerDhcp(frame, ihl);
  if (destination == settings_.gateway) {
    // ICMP echo request: the same packet back as a reply.
    if (protocol != 1 || total < ihl + 8 || frame[14 + ihl] != 8) return {};
    std::vector<std::uint8_t> r;
    ethernetHeader(r, macAt(frame, 6), mac_, kEtherIpv4);
    const auto icmp = frame.subspan(14 + ihl, total - ihl);
    ipv4Header(r, settings_.gateway, get32(frame, 26), 1, icmp.size());
    const std::size_t at = r.size();
    putBytes(r, icmp);
    // Type 0 makes it an echo reply; identifier, sequence and data are kept. The checksum is
    // zeroed and recomputed over the whole ICMP message.
    r[at] = 0;
    set16(r, at + 2, 0);
    set16(r, at + 2, foldChecksum(sumWords(std::span(r).subspan(at))));
    icmp_replies.fetch_add(1);
    return r;
  }
  // Frames to other addresses are forwarded only if their Ethernet destination is the gateway's
  // MAC.
  if (macAt(frame, 0) != mac_) return {};
  std::lock_guard lock(mutex_);
  if (auto it = holders_.find(destination); it != holders_.end()) return route(frame, it->second);
  return {};
}

// Called with mutex_ held. A client that already holds a lease gets it back whatever it asks for.
// An address is usable when it is in the subnet, is not the network, broadcast or gateway address,
// is at or above pool_start, and is not held by ARP or a lease.
std::optional<std::uint32_t> Gateway::leaseFor(const MacAddress& client, std::uint32_t requested) {
  if (auto it = leases_.find(client); it != leases_.end()) return it->second;
  const std::uint32_t network = settings_.gateway & settings_.netmask;
  const std::uint32_t broadcast = network | ~settings_.netmask;
  auto usable = [&](std::uint32_t a) {
    return (a & settings_.netmask) == network && a != network && a != broadcast && a != settings_.gateway &&
           a >= settings_.pool_start && holders_.count(a) == 0;
  };
  std::uint32_t chosen = 0;
  if (requested != 0 && usable(requested)) {
    chosen = requested;
  } else {
    for (std::uint32_t a = settings_.pool_start, n = 0; a < broadcast && n < kMaxPool; ++a, ++n) {
      if (usable(a)) {
        chosen = a;
        break;
      }
    }
  }
  if (chosen == 0) return std::nullopt;
  // Recorded both ways, so the address is no longer usable and forwarded IPv4 reaches this client.
  leases_[client] = chosen;
  holders_[chosen] = client;
  return chosen;
}

std::vector<std::uint8_t> Gateway::answerDhcp(std::span<const std::uint8_t> frame, std::size_t ihl) {
  const std::size_t bootp = 14 + ihl + 8;
  // Needs a BOOTREQUEST (op 1) with the magic cookie after the fixed part.
  if (frame.size() < bootp + kBootpFixed + 4 || frame[bootp] != 1 || get32(frame, bootp + kBootpFixed) != kDhcpCookie) {
    return {};
  }
  std::uint8_t type = 0;
  std::uint32_t requested = 0, server_id = 0;
  // Option walk: pad bytes are skipped; the end option, a missing length byte or an option running
  // past the frame ends it. Only types 53, 50 and 54 are read.
  for (std::size_t at = bootp + kBootpFixed + 4; at < frame.size();) {
    const std::uint8_t code = frame[at];
    if (code == 0) {
      ++at;
      continue;
    }
    if (code == 255 || at + 1 >= frame.size()) break;
    const std::size_t length = frame[at + 1];
    if (at + 2 + length > frame.size()) break;
    if (code == 53 && length >= 1) type = frame[at + 2];
    if (code == 50 && length >= 4) requested = get32(frame, at + 2);
    if (code == 54 && length >= 4) server_id = get32(frame, at + 2);
    at += 2 + length;
  }
  // chaddr starts 28 bytes into the BOOTP message and ciaddr at 12.
  const MacAddress client = macAt(frame, bootp + 28);
  const std::uint32_t ciaddr = get32(frame, bootp + 12);
  std::uint8_t reply_type = 0;
  std::uint32_t yiaddr = 0;
  bool renewal = false;  // a lease holder's renewal, acknowledged
  {
    std::lock_guard lock(mutex_);
    switch (type) {
      case 1: {  // DISCOVER
        auto lease = leaseFor(client, requested);
        if (!lease) return {};
        reply_type = 2;
        yiaddr = *lease;
        break;
      }
      case 3: {  // REQUEST
        // A REQUEST that names another server is ignored.
        if (server_id != 0 && server_id != settings_.gateway) return {};
        const std::uint32_t wanted = requested != 0 ? requested : ciaddr;
        // Without a requested-address option the client asks by ciaddr; if it holds a lease this
        // is a renewal. When renewal_address is set, that address is acknowledged and leases_ is
        // left unchanged.
        renewal = requested == 0 && leases_.count(client) != 0;
        if (renewal && settings_.renewal_address != 0) {
          reply_type = 5;
          yiaddr = settings_.renewal_address;
          break;
        }
        auto lease = leaseFor(client, wanted);
        // A client holding .50 that requests .60 gets .50 back from leaseFor, so it is NAKed.
        if (lease && *lease == wanted) {
          reply_type = 5;
          yiaddr = *lease;
        } else {
          renewal = false;
          reply_type = 6;  // NAK: not the address this client holds
        }
        break;
      }
      // Frees the client's address in both maps; RELEASE gets no reply.
      case 7:  // RELEASE
        if (auto it = leases_.find(client); it != leases_.end()) {
          holders_.erase(it->second);
          leases_.erase(it);
        }
        return {};
      // INFORM is acknowledged with no yiaddr; ciaddr is echoed below and no lease time is given.
      case 8:  // INFORM
        reply_type = 5;
        break;
      default:
        return {};
    }
  }
  std::vector<std::uint8_t> payload;
  // op 2 BOOTREPLY, hardware type 1 Ethernet, address length 6, hops 0.
  payload.push_back(2);
  payload.push_back(1);
  payload.push_back(6);
  payload.push_back(0);
  putBytes(payload, frame.subspan(bootp + 4, 4));  // xid
  // secs is zero; the client's flags are echoed.
  put16(payload, 0);
  putBytes(payload, frame.subspan(bootp + 10, 2));  // flags
  put32(payload, type == 8 ? ciaddr : 0);
  put32(payload, yiaddr);
  // siaddr is the gateway, giaddr zero, then the client's 16-byte chaddr.
  put32(payload, settings_.gateway);
  put32(payload, 0);
  putBytes(payload, frame.subspan(bootp + 28, 16));
  // sname (64 bytes) and file (128 bytes) are left zero.
  payload.resize(payload.size() + 64 + 128, 0);
  put32(payload, kDhcpCookie);
  auto option32 = [&](std::uint8_t code, std::uint32_t value) {
    payload.push_back(code);
    payload.push_back(4);
    put32(payload, value);
  };
  payload.push_back(53);
  payload.push_back(1);
  payload.push_back(reply_type);
  option32(54, settings_.gateway);
  // A NAK carries only the message type and server id.
  if (reply_type != 6) {
    if (type != 8) option32(51, settings_.lease_seconds);
    option32(1, settings_.netmask);
    // During a renewal the router is renewal_router when set, otherwise the gateway.
    option32(3, renewal && settings_.renewal_router != 0 ? settings_.renewal_router : settings_.gateway);
    payload.push_back(6);
    // The DNS option holds one address, or two when dns2 is set.
    payload.push_back(settings_.dns2 != 0 ? 8 : 4);
    put32(payload, settings_.dns1);
    if (settings_.dns2 != 0) put32(payload, settings_.dns2);
  }
  payload.push_back(255);
  std::vector<std::uint8_t> r;
  ethernetHeader(r, client, mac_, kEtherIpv4);
  // Sent to IP broadcast but Ethernet-unicast to the client's MAC. The UDP checksum stays zero,
  // which IPv4 allows.
  ipv4Header(r, settings_.gateway, 0xFFFFFFFFu, 17, 8 + payload.size());
  put16(r, 67);
  put16(r, 68);
  put16(r, static_cast<std::uint16_t>(8 + payload.size()));
  put16(r, 0);
  putBytes(r, payload);
  (reply_type == 2 ? dhcp_offers : dhcp_acks).fetch_add(1);
  return r;
}

std::vector<std::uint8_t> Gateway::answerIpv6(std::span<const std::uint8_t> frame) {
  if (frame.size() < 54 || (frame[14] >> 4) != 6) return {};
  // DHCPv6 is recognised only when UDP directly follows the 40-byte header, to port 547, with at
  // least the UDP header and 4 message bytes (66 in all).
  if (settings_.dhcpv6 && frame.size() >= 66 && frame[20] == 17 && get16(frame, 56) == 547) {
    return answerDhcpv6(frame);
  }
  if (macAt(frame, 0) != mac_) return {};
  std::array<std::uint8_t, 16> destination;
  std::memcpy(destination.data(), frame.data() + 38, 16);
  std::lock_guard lock(mutex_);
  if (auto it = v6_holders_.find(destination); it != v6_holders_.end()) return route(frame, it->second);
  return {};
}

std::vector<std::uint8_t> Gateway::answerDhcpv6(std::span<const std::uint8_t> frame) {
  const std::size_t udp_length = get16(frame, 58);
  // The UDP length must hold the 8-byte header and the 4-byte message header, and fit in the
  // frame.
  if (udp_length < 12 || 54 + udp_length > frame.size()) return {};
  const auto message = frame.subspan(62, udp_length - 8);
  const std::uint8_t type = message[0];
  if (type != 1 && type != 3 && type != 5 && type != 6) return {};  // Solicit, Request, Renew, Rebind
  std::span<const std::uint8_t> client_id;
  std::uint32_t iaid = 0;
  bool rapid = false, has_ia = false;
  // Options start after the type and 3-byte transaction id. Client id (kept if at most 128 bytes),
  // IA_NA (at least IAID, T1 and T2) and rapid commit are read.
  for (std::size_t at = 4; at + 4 <= message.size();) {
    const std::uint16_t code = get16(message, at);
    const std::size_t length = get16(message, at + 2);
    if (at + 4 + length > message.size()) break;
    if (code == 1 && length <= 128) client_id = message.subspan(at + 4, length);
    if (code == 3 && length >= 12) {
      iaid = get32(message, at + 4);
      has_ia = true;
    }
    if (code == 14) rapid = true;
    at += 4 + length;
  }
  // Without a client id or an IA_NA there is nothing to answer.
  if (client_id.empty() || !has_ia) return {};
  const MacAddress client = macAt(frame, 6);
  std::array<std::uint8_t, 16> address = settings_.ipv6_prefix;
  {
    std::lock_guard lock(mutex_);
    auto it = v6_index_.find(client);
    if (it == v6_index_.end()) {
      if (v6_index_.size() >= kMaxPool) return {};
      // Each new MAC gets the next index from 0x1000, kept for good: the first client's address
      // ends 00 00 10 00 after the prefix's first 8 bytes.
      it = v6_index_.emplace(client, 0x1000 + static_cast<std::uint32_t>(v6_index_.size())).first;
    }
    std::memset(address.data() + 8, 0, 8);
    address[12] = static_cast<std::uint8_t>(it->second >> 24);
    address[13] = static_cast<std::uint8_t>(it->second >> 16);
    address[14] = static_cast<std::uint8_t>(it->second >> 8);
    address[15] = static_cast<std::uint8_t>(it->second);
    // Recorded so IPv6 forwarded to this address reaches the client.
    v6_holders_[address] = client;
  }
  std::vector<std::uint8_t> m;
  // A Solicit without rapid commit gets Advertise; every other accepted message gets Reply, with
  // the transaction id echoed.
  m.push_back(type == 1 && !rapid ? 2 : 7);  // Advertise, or Reply
  putBytes(m, message.subspan(1, 3));
  put16(m, 1);
  put16(m, static_cast<std::uint16_t>(client_id.size()));
  putBytes(m, client_id);
  put16(m, 2);  // server id: DUID-LL of the gateway
  // DUID-LL: 10 bytes of type 3, hardware type 1 and the gateway MAC.
  put16(m, 10);
  put16(m, 3);
  put16(m, 1);
  putBytes(m, mac_);
  // Rapid commit is echoed only on a Solicit.
  if (type == 1 && rapid) {
    put16(m, 14);
    put16(m, 0);
  }
  put16(m, 3);
  // IA_NA of 12 bytes plus a 28-byte IA address option. With lease_seconds 3600, T1 is 1800 and T2
  // 2880.
  put16(m, 12 + 28);
  put32(m, iaid);
  put32(m, settings_.lease_seconds / 2);
  put32(m, settings_.lease_seconds / 5 * 4);
  put16(m, 5);
  put16(m, 24);
  putBytes(m, address);
  put32(m, settings_.lease_seconds);
  put32(m, settings_.lease_seconds);

  const std::array<std::uint8_t, 16> source = linkLocal(mac_);
  std::array<std::uint8_t, 16> destination;
  std::memcpy(destination.data(), frame.data() + 22, 16);
  // A client still using the unspecified source :: is answered at its link-local address built
  // from its MAC.
  if (std::all_of(destination.begin(), destination.end(), [](std::uint8_t b) { return b == 0; })) {
    destination = linkLocal(client);
  }
  std::vector<std::uint8_t> r;
  ethernetHeader(r, client, mac_, kEtherIpv6);
  // Version 6 with zero traffic class and flow label; hop limit 255.
  put32(r, 0x60000000u);
  put16(r, static_cast<std::uint16_t>(8 + m.size()));
  r.push_back(17);
  r.push_back(255);
  putBytes(r, source);
  putBytes(r, destination);
  const std::size_t udp = r.size();
  put16(r, 547);
  put16(r, 546);
  put16(r, static_cast<std::uint16_t>(8 + m.size()));
  put16(r, 0);
  putBytes(r, m);
  // The UDP checksum over the IPv6 pseudo-header is mandatory.
  std::uint32_t sum = sumWords(source);
  sum = sumWords(destination, sum);
  sum += static_cast<std::uint32_t>(8 + m.size());
  sum += 17;
  sum = sumWords(std::span(r).subspan(udp), sum);
  std::uint16_t checksum = foldChecksum(sum);
  // A computed zero is sent as 0xFFFF, because zero in the field means no checksum.
  set16(r, udp + 6, checksum == 0 ? 0xFFFF : checksum);
  dhcpv6_replies.fetch_add(1);
  return r;
}

}  // namespace varnel::testserver
