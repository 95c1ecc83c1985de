#include "vnic/host_supervisor.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>

#include "base/log.h"
#include "platform/host_addresses.h"
#include "platform/host_command_runner.h"
#include "platform/route_lookup.h"
#include "platform/tun_interfaces.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/address_text.h"
#include "vnic/wintun_device.h"

namespace varnel {
namespace {

// While the kernel tells of one change after another (a link coming up
// brings a burst of them), the host is looked at this often at most.
constexpr std::int64_t kLookGapMs = 100;
// Put-backs, each within kPutBackAgainMs of the one before, after which
// the session gives up on a host that keeps taking its routing away.
constexpr int kMostPutBacks = 20;
constexpr std::int64_t kPutBackAgainMs = 2000;

std::string nameOfInterface(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, name) == nullptr) return "interface " + std::to_string(index);
  return name;
}

std::string ipv6Text(const std::array<std::uint8_t, 16>& address) {
  char text[INET6_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET6, address.data(), text, sizeof text) != nullptr ? std::string(text) : std::string("?");
}

std::string tableName(std::uint32_t table) {
  switch (table) {
    case RT_TABLE_MAIN:
      return "main";
    case RT_TABLE_LOCAL:
      return "local";
    case RT_TABLE_DEFAULT:
      return "default";
    default:
      return std::to_string(table);
  }
}

}  // namespace

void HostSupervisor::start(std::uint32_t interface_index) {
  stop();
  interface_index_ = interface_index;
  char name[IF_NAMESIZE] = {};
  interface_name_ = ::if_indextoname(interface_index, name) != nullptr ? std::string(name)
                                                                        : kernelInterfaceNameFor(kAdapterName);
  Result<RouteWatch> opened = RouteWatch::open();
  if (!opened) {
    logWarning("[ROUTING] Cannot watch the host's routing: %s", errorLabel(opened.error()));
    return;
  }
  watch_ = std::move(*opened);
}

void HostSupervisor::stop() {
  watch_.close();
  interface_index_ = 0;
  own_ = OwnConnections{};
  due_ = false;
  down_since_ms_.reset();
  own_address_gone_.reset();
  own_address_due_ms_ = INT64_MAX;
  put_backs_ = 0;
  last_put_back_ms_ = INT64_MIN / 2;
  last_look_ms_ = INT64_MIN / 2;
}

std::string HostSupervisor::fullTunnelBypass(AdapterWrapper& wrapper) const {
  // IPv6 beyond the host's own networks is refused: the tunnel carries
  // none of this host's. A route of the host's own to a network this
  // large (a /16 or longer) is one of its networks; a wider one (2000::/3,
  // another tunnel's halves) takes what the refusal is for.
  if (wrapper.ipv6_refused) {
    for (const std::array<std::uint8_t, 16>& far : kFarIpv6Addresses) {
      Result<RouteChoice> choice = wrapper.route_lookup->choiceForIpv6(far);
      if (!choice) continue;  // refused, or the kernel has no IPv6 to ask
      if (choice->kind == RouteChoice::Kind::local || choice->interface_index == interface_index_) continue;
      if (choice->table == RT_TABLE_MAIN && choice->prefix_length >= 16) continue;
      return std::string("the host's routing sends ") + ipv6Text(far) + " by " +
             nameOfInterface(choice->interface_index) + " (table " + tableName(choice->table) + "), not refused";
    }
  }
  for (std::uint32_t far : kFarAddresses) {
    Result<RouteChoice> choice = wrapper.route_lookup->choiceFor(far);
    Ipv4Text text(far);
    if (!choice) {
      if (choice.error() == EngineError::NetworkUnreachable) {
        return std::string("the host's routing refuses ") + text.c_str() + " instead of sending it through " +
               interface_name_;
      }
      continue;  // the kernel could not be asked: nothing to go by
    }
    if (choice->kind == RouteChoice::Kind::local || choice->interface_index == interface_index_) continue;
    // A network of the host's own (its main table's route, longer than a
    // default route or a half of the space) keeps its path by design.
    if (choice->table == RT_TABLE_MAIN && choice->prefix_length >= 8) continue;
    return std::string("the host's routing sends ") + text.c_str() + " by " + nameOfInterface(choice->interface_index) +
           " (table " + tableName(choice->table) + "), not through " + interface_name_;
  }
  return {};
}

std::string HostSupervisor::ownPathCut(AdapterWrapper& wrapper) const {
  if (own_.peer == 0) return {};
  Ipv4Text peer(own_.peer);
  Result<RouteChoice> own = wrapper.route_lookup->choiceForOwnTraffic(own_.peer);
  if (!own || own->kind == RouteChoice::Kind::local) return {};
  if (own->interface_index == interface_index_) {
    return std::string("the host's routing sends what goes to ") + peer.c_str() + " into " + interface_name_ +
           " (table " + tableName(own->table) + ")";
  }
  // The peer's answers come in by the interface its packets leave by. A
  // strict reverse-path filter there checks them against the routes of
  // packets without the mark, which the tunnel's routes may take.
  if (own->interface_index == 0 || own->source == 0) return {};
  Result<RouteChoice> plain = wrapper.route_lookup->choiceFor(own_.peer);
  if (!plain || plain->interface_index != interface_index_) return {};
  Status taken = wrapper.route_lookup->takesArrival(own_.peer, own->source, own->interface_index);
  if (taken || taken.error() != EngineError::NetworkUnreachable) return {};
  return std::string("the host drops what ") + peer.c_str() + " sends by " + nameOfInterface(own->interface_index) +
         " (its reverse-path filter is strict, rp_filter 1, and the tunnel's routes take that address)";
}

Status HostSupervisor::supervise(AdapterWrapper& wrapper, bool readable, std::int64_t now_ms) {
  if (interface_index_ == 0) return success();
  bool links_changed = false;
  if (readable) {
    RouteWatch::Changes changes = watch_.drain();
    links_changed = changes.links || changes.lost;
    if (changes.addresses || changes.routes || changes.rules || changes.settings || changes.lost) due_ = true;
  }
  const bool look = due_ && now_ms - last_look_ms_ >= kLookGapMs;
  if (links_changed || look || down_since_ms_) {
    // Before anything is put back: on an interface that is gone or down,
    // nothing can be.
    Result<bool> link = linkHolds(now_ms);
    if (!link) return link.error();
    if (!*link) return success();
  }
  if (look || now_ms >= own_address_due_ms_) {
    if (Status held = ownAddressesHeld(wrapper, now_ms); !held) return held;
  }
  if (!look) return success();
  due_ = false;
  last_look_ms_ = now_ms;
  Result<bool> put_back = putBack(wrapper, now_ms);
  if (!put_back) return put_back.error();
  if (*put_back) return success();
  // A verdict that the routing does not hold may come from a change that
  // was still under way while the look began (its routes gone only after
  // they were looked at): what is missing by now is put back, and only a
  // verdict with nothing missing ends the session.
  std::string bypass = wrapper.full_tunnel ? fullTunnelBypass(wrapper) : std::string();
  std::string cut = bypass.empty() ? ownPathCut(wrapper) : std::string();
  if (bypass.empty() && cut.empty()) return success();
  put_back = putBack(wrapper, now_ms);
  if (!put_back) return put_back.error();
  if (*put_back) return success();
  if (!bypass.empty()) {
    logError("The full tunnel is bypassed: %s", bypass.c_str());
  } else {
    logError("The session's own connections are cut off: %s", cut.c_str());
  }
  return EngineError::InterfaceConfigFailed;
}

Result<bool> HostSupervisor::linkHolds(std::int64_t now_ms) {
  LinkState link = linkState(interface_index_);
  if (!link.exists) {
    logError("The tunnel interface %s was deleted", interface_name_.c_str());
    return EngineError::AdapterNotOpen;
  }
  if (link.up && !down_since_ms_) return true;
  // Once seen down the session ends, up again or not: the kernel dropped
  // the routes through the interface meanwhile, and traffic left outside
  // the tunnel. The wait only tells a deletion under way from a set-down.
  if (!down_since_ms_) down_since_ms_ = now_ms;
  if (now_ms - *down_since_ms_ < kDownSettleMs) return false;
  logError("The tunnel interface %s was set down", interface_name_.c_str());
  return EngineError::AdapterNotOpen;
}

Status HostSupervisor::ownAddressesHeld(AdapterWrapper& wrapper, std::int64_t now_ms) {
  if (own_.local_addresses.empty()) return success();
  Result<std::vector<InterfaceAddress>> held = wrapper.host_addresses->ipv4Addresses();
  if (!held) {
    // Nothing to go by now: an absence already noticed is judged again soon.
    if (own_address_gone_) own_address_due_ms_ = now_ms + kLookGapMs;
    return success();
  }
  std::optional<std::uint32_t> gone;
  for (std::uint32_t address : own_.local_addresses) {
    if (std::none_of(held->begin(), held->end(), [&](const InterfaceAddress& one) { return one.address == address; })) {
      gone = address;
      break;
    }
  }
  if (!gone) {
    own_address_gone_.reset();
    own_address_due_ms_ = INT64_MAX;
    return success();
  }
  if (own_address_gone_ != gone) {
    own_address_gone_ = gone;
    own_address_due_ms_ = now_ms + kOwnAddressGraceMs;
  }
  if (now_ms < own_address_due_ms_) return success();
  Ipv4Text address(*gone);
  logError("The host's address %s, which the session's %s to the %s used, was removed", address.c_str(),
           own_.count > 1 ? "connections" : "connection", own_.through_proxy ? "proxy" : "server");
  return EngineError::ConnectionLost;
}

Result<bool> HostSupervisor::putBack(AdapterWrapper& wrapper, std::int64_t now_ms) {
  HostCommandRunner* host = wrapper.hostCommands();
  if (host == nullptr || !host->bound()) return false;
  Result<bool> restored = host->restore();
  // A stop came meanwhile: the loop ends at its next turn.
  if (!restored && restored.error() == EngineError::Cancelled) return false;
  if (!restored && restored.error() == EngineError::NoDevice) {
    logError("The tunnel interface %s was deleted", interface_name_.c_str());
    return EngineError::AdapterNotOpen;
  }
  if (!restored) {
    // The interface may have gone down or away while the look ran: that is
    // why, then, nothing could be put back.
    Result<bool> link = linkHolds(now_ms);
    if (!link) return link.error();
    if (!*link) return true;
    logError("The tunnel's routing on the host was removed and could not be put back: %s",
             errorLabel(restored.error()));
    return EngineError::InterfaceConfigFailed;
  }
  if (!*restored) return false;
  // What removed it may still be at work (a flush goes round after round):
  // the routing is judged at the next look, once it stays put.
  put_backs_ = now_ms - last_put_back_ms_ <= kPutBackAgainMs ? put_backs_ + 1 : 1;
  last_put_back_ms_ = now_ms;
  if (put_backs_ >= kMostPutBacks) {
    logError("The tunnel's routing on the host is removed again each time it is put back (%d times, each within "
             "%lld s of the one before)",
             put_backs_, static_cast<long long>(kPutBackAgainMs / 1000));
    return EngineError::InterfaceConfigFailed;
  }
  due_ = true;
  return true;
}

std::int64_t HostSupervisor::nextDueMs() const {
  if (interface_index_ == 0) return INT64_MAX;
  if (down_since_ms_) return *down_since_ms_ + kDownSettleMs;
  return std::min(due_ ? last_look_ms_ + kLookGapMs : INT64_MAX, own_address_due_ms_);
}

void HostSupervisor::adapterFailed() const {
  const std::string name = interface_name_.empty() ? kernelInterfaceNameFor(kAdapterName) : interface_name_;
  if (interface_index_ != 0 && !linkState(interface_index_).exists) {
    logError("The tunnel interface %s was deleted", name.c_str());
    return;
  }
  logError("The tunnel interface %s failed", name.c_str());
}

}  // namespace varnel
