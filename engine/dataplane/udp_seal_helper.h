// UdpSealHelper: a second thread that seals part of a batch of data packets
// while the data loop seals the rest (and opens part of a batch that came
// in). Sealing (one CBC pass and one HMAC
// per datagram, neither of which runs in parallel within a datagram) is
// what bounds the fast path on one core; split over two, a batch takes
// about half the time. The datagrams are the same bytes either way: every
// job comes with its counter and IV already chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dataplane/udp_accel.h"
#include "dataplane/udp_accel_packet.h"
#include "platform/hand_off_worker.h"

namespace varnel {

// One datagram to seal: its frame, counter and IV in, its length out (0:
// it could not be sealed).
struct UdpSealJob {
  std::span<const std::uint8_t> frame;
  std::uint32_t counter = 0;
  const std::uint8_t* iv = nullptr;  // kUdpIvSize bytes
  std::uint8_t* out = nullptr;       // kUdpAccelBufferSize bytes
  std::size_t length = 0;
};

// Seals the jobs in order with the given contexts.
void runSealJobs(UdpCryptoContexts& crypto, std::span<UdpSealJob> jobs);

// One sealed data packet to open in place: its tag checked, its ciphertext
// decrypted over itself.
struct UdpOpenJob {
  std::span<std::uint8_t> datagram;
  PreOpened result;
};
void runOpenJobs(UdpCryptoContexts& crypto, std::span<UdpOpenJob> jobs);

class UdpSealHelper {
 public:
  UdpSealHelper() = default;
  UdpSealHelper(const UdpSealHelper&) = delete;
  UdpSealHelper& operator=(const UdpSealHelper&) = delete;
  ~UdpSealHelper() { stop(); }

  // Starts the thread with its own contexts of the record's keys; false
  // (and nothing running) when they or the thread cannot be had.
  bool start(const UdpAccel& accel);
  // Ends the thread and wipes its contexts; harmless when not running.
  void stop();
  bool running() const { return worker_.running(); }

  // Seals (or opens) `jobs` on the helper; they stay the caller's,
  // untouched by it, until wait() returns. One batch at a time.
  void post(std::span<UdpSealJob> jobs);
  void post(std::span<UdpOpenJob> jobs);
  void wait() { worker_.wait(); }

 private:
  UdpCryptoContexts crypto_;
  HandOffWorker worker_;
  // The posted batch; written before each post, read by the worker.
  std::span<UdpSealJob> jobs_;
  std::span<UdpOpenJob> open_jobs_;
};

}  // namespace varnel
