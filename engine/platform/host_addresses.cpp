#include "platform/host_addresses.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <new>

#include "platform/route_netlink.h"
#include "platform/socket_posix.h"

namespace varnel {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kAnswerWaitMs = 1000;
constexpr std::chrono::milliseconds kDumpLimit{2000};
constexpr std::uint32_t kDumpSequence = 1;
// A dump the kernel marks as interrupted (the table changed under it) is
// asked again, this often at most.
constexpr int kDumpTries = 3;
constexpr std::size_t kAnswerBufferBytes = 32768;

struct DumpRequest {
  nlmsghdr header;
  union {
    ifaddrmsg address;
    rtmsg route;
  } body;
};

std::uint32_t addressAt(const void* data) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, data, sizeof bytes);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

std::string interfaceName(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, name) == nullptr) return {};
  return std::string(name, ::strnlen(name, sizeof name));
}

enum class DumpOutcome { done, interrupted };

// One dump of `type` for IPv4: every message of the answer goes to `take`,
// which fails the dump with an error of its own. The answer must end with
// NLMSG_DONE within the dump's bounds.
Result<DumpOutcome> dumpOnce(std::uint16_t type, const std::function<Status(const nlmsghdr*)>& take) {
  platform::UniqueSocket socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket.valid()) return EngineError::ProtocolNotAvailable;
  DumpRequest request{};
  const std::size_t body = type == RTM_GETADDR ? sizeof(ifaddrmsg) : sizeof(rtmsg);
  request.header.nlmsg_len = NLMSG_LENGTH(body);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kDumpSequence;
  if (type == RTM_GETADDR) {
    request.body.address.ifa_family = AF_INET;
  } else {
    request.body.route.rtm_family = AF_INET;
  }
  if (!netlink::sendToKernel(socket.get(), &request, request.header.nlmsg_len)) return EngineError::WriteFailed;

  const SteadyClock::time_point give_up = SteadyClock::now() + kDumpLimit;
  bool interrupted = false;
  // Room for the largest batch the kernel sends; words, so its headers are
  // aligned.
  std::vector<std::uint64_t> buffer(kAnswerBufferBytes / sizeof(std::uint64_t));
  char* answer = reinterpret_cast<char*>(buffer.data());
  for (;;) {
    if (SteadyClock::now() >= give_up) return EngineError::Timeout;
    Result<std::size_t> received = netlink::receiveFromKernel(socket.get(), answer, kAnswerBufferBytes, kAnswerWaitMs);
    if (!received) return received.error();
    int left = static_cast<int>(*received);
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != kDumpSequence) continue;
      if ((message->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
      if (message->nlmsg_type == NLMSG_DONE) return interrupted ? DumpOutcome::interrupted : DumpOutcome::done;
      if (message->nlmsg_type == NLMSG_ERROR) return EngineError::Unexpected;
      if (Status taken = take(message); !taken) return taken.error();
    }
  }
}

// The whole dump, asked again while the kernel says it was interrupted;
// `reset` forgets what an interrupted one gave.
Status dump(std::uint16_t type, const std::function<Status(const nlmsghdr*)>& take,
            const std::function<void()>& reset) {
  for (int tries = 0; tries < kDumpTries; ++tries) {
    reset();
    Result<DumpOutcome> outcome = dumpOnce(type, take);
    if (!outcome) return outcome.error();
    if (*outcome == DumpOutcome::done) return success();
  }
  return EngineError::Timeout;
}

Status takeAddress(const nlmsghdr* message, std::vector<InterfaceAddress>& out) {
  if (message->nlmsg_type != RTM_NEWADDR) return success();
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return EngineError::ProtocolError;
  const auto* head = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
  if (head->ifa_family != AF_INET || head->ifa_prefixlen > 32) return success();
  bool has_local = false, has_address = false;
  std::uint32_t local = 0, address = 0;
  int left = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
  for (const rtattr* attribute = IFA_RTA(head); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    if (RTA_PAYLOAD(attribute) != 4) continue;
    if (attribute->rta_type == IFA_LOCAL) {
      has_local = true;
      local = addressAt(RTA_DATA(attribute));
    } else if (attribute->rta_type == IFA_ADDRESS) {
      has_address = true;
      address = addressAt(RTA_DATA(attribute));
    }
  }
  // On a point-to-point link IFA_ADDRESS is the peer's; the host's own is
  // IFA_LOCAL.
  if (!has_local && !has_address) return success();
  if (out.size() >= kMostDumpedEntries) return EngineError::MessageTooBig;
  InterfaceAddress entry;
  entry.address = has_local ? local : address;
  entry.prefix_length = head->ifa_prefixlen;
  entry.interface_index = head->ifa_index;
  entry.interface_name = interfaceName(head->ifa_index);
  out.push_back(std::move(entry));
  return success();
}

Status addGateway(std::vector<RouteGateway>& out, std::uint32_t gateway, std::uint32_t index) {
  if (out.size() >= kMostDumpedEntries) return EngineError::MessageTooBig;
  out.push_back(RouteGateway{gateway, index, interfaceName(index)});
  return success();
}

// The next hops of an RTA_MULTIPATH attribute: rtnexthop records, each
// with attributes of its own.
Status takeNextHops(const rtattr* multipath, std::vector<RouteGateway>& out) {
  const auto* at = static_cast<const std::uint8_t*>(RTA_DATA(multipath));
  std::size_t left = RTA_PAYLOAD(multipath);
  while (left >= sizeof(rtnexthop)) {
    rtnexthop hop;
    std::memcpy(&hop, at, sizeof hop);
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > left) return EngineError::ProtocolError;
    int attributes_left = static_cast<int>(hop.rtnh_len - RTNH_LENGTH(0));
    for (const auto* attribute = reinterpret_cast<const rtattr*>(at + RTNH_LENGTH(0));
         RTA_OK(attribute, attributes_left); attribute = RTA_NEXT(attribute, attributes_left)) {
      if (attribute->rta_type == RTA_GATEWAY && RTA_PAYLOAD(attribute) == 4) {
        if (Status added = addGateway(out, addressAt(RTA_DATA(attribute)), static_cast<std::uint32_t>(hop.rtnh_ifindex));
            !added) {
          return added;
        }
      }
    }
    const std::size_t step = RTNH_ALIGN(hop.rtnh_len);
    if (step >= left) break;
    at += step;
    left -= step;
  }
  return success();
}

Status takeRoute(const nlmsghdr* message, std::vector<RouteGateway>& out) {
  if (message->nlmsg_type != RTM_NEWROUTE) return success();
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return EngineError::ProtocolError;
  const auto* head = static_cast<const rtmsg*>(NLMSG_DATA(message));
  if (head->rtm_family != AF_INET) return success();
  std::uint32_t index = 0;
  bool has_gateway = false;
  std::uint32_t gateway = 0;
  int left = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
  for (const rtattr* attribute = RTM_RTA(head); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == RTA_GATEWAY && RTA_PAYLOAD(attribute) == 4) {
      has_gateway = true;
      gateway = addressAt(RTA_DATA(attribute));
    } else if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) == sizeof(int)) {
      int oif = 0;
      std::memcpy(&oif, RTA_DATA(attribute), sizeof oif);
      index = oif > 0 ? static_cast<std::uint32_t>(oif) : 0;
    } else if (attribute->rta_type == RTA_MULTIPATH) {
      if (Status hops = takeNextHops(attribute, out); !hops) return hops;
    }
  }
  if (!has_gateway) return success();
  return addGateway(out, gateway, index);
}

class NetlinkHostAddressBook final : public HostAddressBook {
 public:
  Result<std::vector<InterfaceAddress>> ipv4Addresses() override {
    return dumped<InterfaceAddress>(RTM_GETADDR, &takeAddress);
  }
  Result<std::vector<RouteGateway>> ipv4Gateways() override { return dumped<RouteGateway>(RTM_GETROUTE, &takeRoute); }

 private:
  template <typename Entry>
  static Result<std::vector<Entry>> dumped(std::uint16_t type, Status (*take)(const nlmsghdr*, std::vector<Entry>&)) {
    try {
      std::vector<Entry> out;
      Status done = dump(
          type, [&](const nlmsghdr* message) { return take(message, out); }, [&] { out.clear(); });
      if (!done) return done.error();
      return out;
    } catch (const std::bad_alloc&) {
      return EngineError::OutOfMemory;
    }
  }
};

}  // namespace

HostAddressBook& systemHostAddressBook() {
  static NetlinkHostAddressBook book;
  return book;
}

}  // namespace varnel
