/*
 * Seals or opens batches of UDP data packets, inline or on a worker thread holding its own crypto
 * contexts. start builds those contexts from an accel's keys and starts the worker; each post
 * hands a job span to the worker; stop ends it and clears the contexts.
 */
#include "dataplane/udp_seal_helper.h"

#include "dataplane/udp_accel.h"

namespace varnel {
namespace {

constexpr std::size_t kHelperStackSize = 256u * 1024u;

}  // namespace

void runSealJobs(UdpCryptoContexts& crypto, std::span<UdpSealJob> jobs) {
  for (UdpSealJob& job : jobs) {
    std::optional<std::size_t> length = sealDataPacket(
        crypto, job.counter, job.frame, std::span<const std::uint8_t, kUdpIvSize>(job.iv, kUdpIvSize), job.out);
    // A refused seal leaves length 0.
    job.length = length.value_or(0);
  }
}

void runOpenJobs(UdpCryptoContexts& crypto, std::span<UdpOpenJob> jobs) {
  for (UdpOpenJob& job : jobs) {
    std::span<std::uint8_t> ciphertext =
        job.datagram.size() > 1 + kUdpIvSize ? job.datagram.subspan(1 + kUdpIvSize) : std::span<std::uint8_t>();
    job.result.opened = openSealedPacket(crypto, job.datagram, ciphertext, job.result.why);
  }
}

bool UdpSealHelper::start(const UdpAccel& accel) {
  if (running()) return true;
  if (!crypto_.prepare(accel.tx_key, accel.rx_key, accel.tx_hmac_key, accel.rx_hmac_key)) return false;
  // If the worker cannot start, the contexts are cleared again.
  if (!worker_.start(nullptr, kHelperStackSize)) {
    crypto_.reset();
    return false;
  }
  return true;
}

void UdpSealHelper::stop() {
  if (!running()) return;
  worker_.stop();
  crypto_.reset();
}

void UdpSealHelper::post(std::span<UdpSealJob> jobs) {
  // The worker reads the span later, so the jobs must outlive its run.
  jobs_ = jobs;
  worker_.post([](void* self) {
    auto* helper = static_cast<UdpSealHelper*>(self);
    runSealJobs(helper->crypto_, helper->jobs_);
  }, this);
}

void UdpSealHelper::post(std::span<UdpOpenJob> jobs) {
  open_jobs_ = jobs;
  worker_.post([](void* self) {
    auto* helper = static_cast<UdpSealHelper*>(self);
    runOpenJobs(helper->crypto_, helper->open_jobs_);
  }, this);
}

}  // namespace varnel
