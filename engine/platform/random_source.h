// The operating system's random source, behind an interface so tests can
// supply fixed bytes.
#pragma once

#include <cstdint>
#include <span>

namespace varnel {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
  std::uint32_t nextU32();
  std::uint64_t nextU64();
};

// The kernel's random source; one instance for the process, thread-safe.
RandomSource& systemRandom();

}  // namespace varnel
