/*
 * A mutex-guarded map from host name to resolved addresses, timed in whole seconds from an
 * injected clock. Every public method takes the lock; lookup drops an expired entry when it meets
 * one, and store makes room in a full cache by first sweeping expired entries, then evicting the
 * entry that expires first, with stored_order breaking ties. removeLocked expects the caller to
 * hold the lock.
 */
#include "transport/dns_cache.h"

#include <new>
#include <utility>

namespace varnel {

DnsCache::DnsCache(const Clock& clock) : clock_(clock) {}

DnsCache& DnsCache::process() {
  // Leaked on purpose: dials may still run while static destructors do.
  static DnsCache* cache = new DnsCache(systemClock());
  return *cache;
}

// Returns a copy so the caller's list stays valid after invalidation. An entry stored at t expires
// at t+300: a lookup at t+299 hits, one at t+300 misses and erases it.
std::optional<std::vector<platform::SocketAddress>> DnsCache::lookup(std::string_view host) {
  std::lock_guard guard(lock_);
  const std::int64_t now = clock_.nowSeconds();
  auto it = entries_.find(host);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  if (it->second.expires_at <= now) {
    entries_.erase(it);
    return std::nullopt;
  }
  try {
    return it->second.addresses;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool DnsCache::store(std::string_view host, std::span<const platform::SocketAddress> addresses) {
  // Empty lists are rejected before locking, so a name is never cached without addresses.
  if (addresses.empty()) {
    return false;
  }
  std::lock_guard guard(lock_);
  const std::int64_t now = clock_.nowSeconds();
  if (entries_.size() >= kMaxEntries) {
    std::erase_if(entries_, [now](const auto& item) { return item.second.expires_at <= now; });
  }
  // Still full after the sweep: among 64 live entries the earliest expiry goes, and for equal
  // expiries the one stored first.
  if (entries_.size() >= kMaxEntries) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      if (e.expires_at < oldest->second.expires_at ||
          (e.expires_at == oldest->second.expires_at && e.stored_order < oldest->second.stored_order)) {
        oldest = it;
      }
    }
    entries_.erase(oldest);
  }
  // emplace does not overwrite an existing key, so the old entry is removed first; storing again
  // therefore also restarts the TTL.
  removeLocked(host);
  try {
    Entry entry{{addresses.begin(), addresses.end()}, now + kTtlSeconds, next_order_++};
    entries_.emplace(std::string(host), std::move(entry));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void DnsCache::invalidate(std::string_view host) {
  std::lock_guard guard(lock_);
  removeLocked(host);
}

std::size_t DnsCache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

void DnsCache::removeLocked(std::string_view host) {
  if (auto it = entries_.find(host); it != entries_.end()) {
    entries_.erase(it);
  }
}

}  // namespace varnel
