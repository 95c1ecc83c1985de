#include "dataplane/udp_seal_helper.h"

#include <chrono>
#include <thread>

#include "dataplane/udp_accel.h"

namespace varnel {
namespace {

constexpr std::size_t kHelperStackSize = 256u * 1024u;
constexpr auto kLookBeforeSleep = std::chrono::microseconds(100);

}  // namespace

void runSealJobs(UdpCryptoContexts& crypto, std::span<UdpSealJob> jobs) {
  for (UdpSealJob& job : jobs) {
    std::optional<std::size_t> length = sealDataPacket(
        crypto, job.counter, job.frame, std::span<const std::uint8_t, kUdpIvSize>(job.iv, kUdpIvSize), job.out);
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
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  Result<Thread> thread = Thread::start([this] { run(); }, kHelperStackSize);
  if (!thread) {
    crypto_.reset();
    return false;
  }
  thread_ = std::move(*thread);
  return true;
}

void UdpSealHelper::stop() {
  if (!running()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  crypto_.reset();
}

void UdpSealHelper::post(std::span<UdpOpenJob> jobs) {
  bool sleeping;
  {
    std::lock_guard lock(mutex_);
    jobs_ = {};
    open_jobs_ = jobs;
    posted_.fetch_add(1, std::memory_order_release);
    sleeping = sleeping_;
  }
  if (sleeping) wake_.notify_one();
}

void UdpSealHelper::post(std::span<UdpSealJob> jobs) {
  bool sleeping;
  {
    std::lock_guard lock(mutex_);
    jobs_ = jobs;
    open_jobs_ = {};
    posted_.fetch_add(1, std::memory_order_release);
    sleeping = sleeping_;
  }
  if (sleeping) wake_.notify_one();
}

void UdpSealHelper::wait() {
  const std::uint64_t target = posted_.load(std::memory_order_relaxed);
  // The caller sealed its own share meanwhile, about as long as this one:
  // the wait is short, and a sleep would cost more than it saves.
  while (done_.load(std::memory_order_acquire) != target) std::this_thread::yield();
}

void UdpSealHelper::run() {
  std::uint64_t seen = 0;
  for (;;) {
    // The batches of a busy path follow each other closely: a short look
    // before sleeping saves most wake-ups, an idle path costs nothing.
    const auto until = std::chrono::steady_clock::now() + kLookBeforeSleep;
    for (unsigned i = 1; posted_.load(std::memory_order_acquire) == seen; ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    std::span<UdpSealJob> jobs;
    std::span<UdpOpenJob> open_jobs;
    {
      std::unique_lock lock(mutex_);
      while (posted_.load(std::memory_order_acquire) == seen && !stopping_) {
        sleeping_ = true;
        wake_.wait(lock);
        sleeping_ = false;
      }
      if (stopping_ && posted_.load(std::memory_order_acquire) == seen) return;
      jobs = jobs_;
      open_jobs = open_jobs_;
      seen = posted_.load(std::memory_order_acquire);
    }
    runSealJobs(crypto_, jobs);
    runOpenJobs(crypto_, open_jobs);
    done_.store(seen, std::memory_order_release);
  }
}

}  // namespace varnel
