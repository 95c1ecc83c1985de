/*
 * Turns the data loop's counters for one interval into text. noteIteration folds each pass's
 * duration into a sum, a maximum and slow-pass tallies. restart wipes the counters and stamps when
 * the next interval starts. The two formatters each render the counters as one log line. Byte
 * counts are shown as megabits, which read as a rate because an interval lasts kDiagIntervalMs,
 * and averages divide by the iteration count. diagTxLineDue uses the same byte counters to decide
 * whether the send-side line is worth writing.
 */
#include "dataplane/diag_stats.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace varnel {
namespace {

// Converts bytes to megabits: 2,500,000 bytes give 20.0, which reads as Mbps over a one-second
// interval.
double mbps(std::uint64_t bytes) { return static_cast<double>(bytes) * 8.0 / 1000000.0; }

double average(std::uint64_t sum, std::uint64_t count) {
  // An interval with no iterations yields 0.0 rather than dividing by zero.
  return count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
}

}  // namespace

void DiagStats::noteIteration(std::uint64_t us) {
  ++iters;
  iter_us_sum += us;
  iter_us_max = std::max(iter_us_max, us);
  // The tallies overlap: a pass of exactly 10000 us counts toward slow_10ms only, while a 120000
  // us pass increments all three.
  if (us > 9999) ++slow_10ms;
  if (us > 49999) ++slow_50ms;
  if (us >= 100000) ++slow_100ms;
}

void DiagStats::restart(std::int64_t now_ms) {
  *this = DiagStats{};
  // Assigning a fresh DiagStats also zeroes interval_start_ms, so the start time has to be set
  // after that assignment.
  interval_start_ms = now_ms;
}

// Both bounds are strict: 200,000 download bytes (1.6 Mbps) with 50,000 upload bytes (0.4 Mbps)
// make the line due.
bool diagTxLineDue(const DiagStats& diag) { return mbps(diag.dl_bytes) > 1.0 && mbps(diag.ul_bytes) < 0.5; }

std::string formatDiagLine(const DiagStats& d, std::uint64_t tun_eagain, std::uint64_t stalled) {
  char line[1024];
  // If the text outgrows the buffer, snprintf truncates it, and the returned string copies the
  // buffer up to its terminator.
  std::snprintf(line, sizeof(line),
                "DIAG dl=%.1fMbps(%" PRIu64 "p) ul=%.1fMbps(%" PRIu64 "p) drain[avg=%.2f max=%" PRIu32
                " caps=%" PRIu64 "] ssl_pend_max=%" PRIu32 "B buf_avail_max=%" PRIu32 "B nread_max=%" PRIu32
                "B nwrite_max=%" PRIu32 "B tcp_drop=%" PRIu64 "p fda_drop=%" PRIu64 "p tun_eagain=%" PRIu64
                "p iters=%" PRIu64 " iter_us[avg=%.0f max=%" PRIu64 "] slow[10ms=%" PRIu32 " 50ms=%" PRIu32
                " 100ms=%" PRIu32 "] poll_us[max=%" PRIu32 "] sendq[max=%" PRIu32 " avg=%.0f] write_blocked=%" PRIu64
                " stalled=%" PRIu64,
                mbps(d.dl_bytes), d.dl_pkts, mbps(d.ul_bytes), d.ul_pkts, average(d.drain_sum, d.iters), d.drain_max,
                d.drain_caps, d.ssl_pend_max, d.buf_avail_max, d.nread_max, d.nwrite_max, d.tcp_drop, d.fda_drop,
                tun_eagain, d.iters, average(d.iter_us_sum, d.iters), d.iter_us_max, d.slow_10ms, d.slow_50ms,
                d.slow_100ms, d.poll_us_max, d.sendq_max, average(0, d.iters), d.write_blocked, stalled);
  return line;
}

std::string formatDiagTxLine(const DiagStats& d) {
  char line[512];
  std::snprintf(line, sizeof(line),
                "DIAG-TX tun[reads=%" PRIu64 " bytes=%" PRIu64 "B attempts=%" PRIu64 "] eth[pkts=%" PRIu64
                " bytes=%" PRIu64 "B] tls[calls=%" PRIu64 " bytes=%" PRIu64 "B] pkts[small=%" PRIu64 " large=%" PRIu64
                "] sendq[max=%dB avg=%.0fB] write_blocked=%" PRIu64,
                d.tun_reads, d.tun_bytes, d.tun_attempts, d.eth_pkts, d.eth_bytes, d.tls_calls, d.tls_bytes,
                d.pkts_small, d.pkts_large, 0, average(0, d.iters), d.write_blocked);
  return line;
}

}  // namespace varnel
