// DiagStats: the data loop's counters of one diagnostics interval, and the
// "DIAG" and "DIAG-TX" lines made from them at most once a second.
#pragma once

#include <cstdint>
#include <string>

namespace varnel {

struct DiagStats {
  std::uint64_t dl_bytes = 0;
  std::uint64_t dl_pkts = 0;
  std::uint64_t ul_bytes = 0;
  std::uint64_t ul_pkts = 0;
  std::uint64_t drain_sum = 0;
  std::uint32_t drain_max = 0;
  std::uint64_t drain_caps = 0;
  std::uint32_t ssl_pend_max = 0;
  std::uint32_t buf_avail_max = 0;
  std::uint32_t nread_max = 0;
  std::uint32_t nwrite_max = 0;
  std::uint64_t tcp_drop = 0;
  std::uint64_t fda_drop = 0;
  std::uint64_t iters = 0;
  std::uint64_t iter_us_sum = 0;
  std::uint64_t iter_us_max = 0;
  std::uint32_t slow_10ms = 0;
  std::uint32_t slow_50ms = 0;
  std::uint32_t slow_100ms = 0;
  std::uint32_t poll_us_max = 0;
  std::uint32_t sendq_max = 0;
  std::uint64_t write_blocked = 0;
  std::uint64_t tun_reads = 0;
  std::uint64_t tun_bytes = 0;
  std::uint64_t tun_attempts = 0;
  std::uint64_t eth_pkts = 0;
  std::uint64_t eth_bytes = 0;
  std::uint64_t tls_calls = 0;
  std::uint64_t tls_bytes = 0;
  std::uint64_t pkts_small = 0;
  std::uint64_t pkts_large = 0;
  std::int64_t interval_start_ms = 0;

  // Counts one iteration of the given length.
  void noteIteration(std::uint64_t us);
  // Zeroes every counter and starts the next interval at now_ms.
  void restart(std::int64_t now_ms);
  // Something worth a line happened in the interval.
  bool anyTraffic() const { return dl_bytes != 0 || ul_bytes != 0 || tcp_drop != 0; }
};

inline constexpr std::int64_t kDiagIntervalMs = 1000;

// The two lines, from the interval's counters and the values kept outside
// them (the adapter's refused deliveries and the current stall count).
std::string formatDiagLine(const DiagStats& diag, std::uint64_t tun_eagain, std::uint64_t stalled);
std::string formatDiagTxLine(const DiagStats& diag);
// The download is busy while the upload is nearly idle.
bool diagTxLineDue(const DiagStats& diag);

}  // namespace varnel
