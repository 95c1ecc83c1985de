#ifndef VARNEL_TRANSPORT_DNS_CACHE_H
#define VARNEL_TRANSPORT_DNS_CACHE_H

// Addresses of names the engine dialled, kept for five minutes so a
// reconnect or an additional connection spares a resolver query. One cache
// serves every client of the process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/socket_posix.h"

namespace varnel {

class DnsCache {
 public:
  static constexpr std::int64_t kTtlSeconds = 300;
  static constexpr std::size_t kMaxEntries = 64;

  explicit DnsCache(const Clock& clock);

  // The process-wide cache, created on first use and never destroyed.
  static DnsCache& process();

  // A copy of the addresses of a live entry; an expired entry is dropped.
  std::optional<std::vector<platform::SocketAddress>> lookup(std::string_view host);
  // Stores a copy under the host, making room when the cache is full.
  // Returns false, storing nothing, when memory runs out.
  bool store(std::string_view host, std::span<const platform::SocketAddress> addresses);
  void invalidate(std::string_view host);

  std::size_t size() const;

 private:
  struct Entry {
    std::vector<platform::SocketAddress> addresses;
    std::int64_t expires_at = 0;
    std::uint64_t stored_order = 0;  // breaks ties between equal expiry times
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void removeLocked(std::string_view host);

  const Clock& clock_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
  std::uint64_t next_order_ = 0;
};

}  // namespace varnel

#endif
