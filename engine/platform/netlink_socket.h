// Route netlink below the readers of the host's routing: an owned socket of
// the calling thread's network namespace, the request messages, the walks
// over messages and attributes, and the bounded exchanges with the kernel
// (one request and its answer, a dump to its end). Every length the kernel
// sends is checked before it is read. The host's rules and routes
// (route_netlink.h), its addresses (host_addresses.h), the route lookup
// (route_lookup.h) and the watch of the host's changes all go through here.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/socket_posix.h"

namespace varnel::netlink {

class Socket {
 public:
  Socket() = default;

  // A fresh socket that hears of the notification groups given (RTMGRP_*
  // bits; 0: only the answers to its own requests). A non-blocking one goes
  // into a poll set.
  static Result<Socket> open(std::uint32_t groups = 0, bool non_blocking = false);

  bool valid() const { return socket_.valid(); }
  int descriptor() const { return socket_.get(); }
  void close() { socket_.reset(); }

  // Sends one whole message to the kernel.
  bool send(std::span<const std::uint8_t> message) const;
  // Waits up to wait_ms (0: not at all) for a datagram of the kernel's and
  // reads it into the buffer: its size. Those of other senders are
  // skipped. One larger than the buffer is MessageTooBig; none in time
  // Timeout (WouldBlock without a wait); notifications the kernel dropped
  // for want of room in the socket OutOfBuffers.
  Result<std::size_t> receive(std::span<std::uint8_t> buffer, int wait_ms) const;

 private:
  explicit Socket(platform::UniqueSocket socket) : socket_(std::move(socket)) {}
  platform::UniqueSocket socket_;
};

// A request: the netlink header, a fixed header and attributes.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t header_size);
  void addU32(std::uint16_t type, std::uint32_t value);
  void addBytes(std::uint16_t type, std::span<const std::uint8_t> value);
  bool isDump() const;
  // The whole message, its length filled in.
  std::span<const std::uint8_t> finished();

 private:
  std::vector<std::uint8_t> bytes_;
};

// Calls fn(header, payload) for each message of a datagram, in order. False
// when a message's length does not fit: the rest is not read.
template <typename Fn>
bool forEachMessage(std::span<const std::uint8_t> datagram, Fn&& fn) {
  while (datagram.size() >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data(), sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size()) return false;
    fn(header, datagram.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN));
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= datagram.size()) break;
    datagram = datagram.subspan(step);
  }
  return true;
}

// Calls fn(type, data) for each attribute of a payload after its fixed
// header of `header` bytes (or of the bytes given, for nested attributes);
// an attribute whose length does not fit ends the walk.
template <typename Fn>
void forEachAttribute(std::span<const std::uint8_t> payload, std::size_t header, Fn&& fn) {
  if (payload.size() < NLMSG_ALIGN(header)) return;
  std::span<const std::uint8_t> rest = payload.subspan(NLMSG_ALIGN(header));
  while (rest.size() >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, rest.data(), sizeof attribute);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > rest.size()) return;
    fn(attribute.rta_type, rest.subspan(RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
    const std::size_t step = RTA_ALIGN(attribute.rta_len);
    if (step >= rest.size()) return;
    rest = rest.subspan(step);
  }
}

// An IPv4 address as the kernel sends it (network order), first dotted part
// most significant.
inline std::uint32_t ipv4At(const void* data) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, data, sizeof bytes);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// Takes each message of an answer (its type and payload) while the buffer
// holds it; an error it gives ends the exchange with that error.
using MessageTaker = std::function<Status(std::uint16_t type, std::span<const std::uint8_t> payload)>;

// One request over a fresh socket: every message of its answer (a dump to
// its end, else the one answer) goes to `take`. Each datagram of the
// answer comes within a second, the whole answer within two. The kernel's
// errno when it refused the request, else 0.
Result<int> request(Message& message, const MessageTaker& take);

// A dump to its end, asked again while the kernel says the tables changed
// under it (at most three times, then Timeout); `restart` forgets what an
// interrupted one gave.
Result<int> dump(Message& message, const MessageTaker& take, const std::function<void()>& restart);

}  // namespace varnel::netlink
