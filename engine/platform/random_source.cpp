#include "platform/random_source.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace varnel {
namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (done == out.size()) return;
    // Kernels without getrandom: the TLS library's generator seeds itself
    // from the system. Keys must never come from weak bytes, so a failure
    // here is fatal.
    if (RAND_bytes(out.data() + done, static_cast<int>(out.size() - done)) != 1) std::abort();
  }
};

}  // namespace

namespace {

template <typename Word>
Word randomWord(RandomSource& source) {
  std::uint8_t bytes[sizeof(Word)];
  source.fill(bytes);
  Word value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

std::uint32_t RandomSource::nextU32() { return randomWord<std::uint32_t>(*this); }

std::uint64_t RandomSource::nextU64() { return randomWord<std::uint64_t>(*this); }

RandomSource& systemRandom() {
  static SystemRandom source;
  return source;
}

}  // namespace varnel
