// Test helper: a random source that hands out a counting byte sequence, so
// the random fields of a login Pack can be told apart and predicted.
#pragma once

#include <cstdint>
#include <span>

#include "platform/random_source.h"

namespace varnel::testing {

class CountingRandom final : public RandomSource {
 public:
  explicit CountingRandom(std::uint8_t start = 1) : next_(start) {}
  void fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& b : out) b = next_++;
    filled_ += out.size();
  }
  std::size_t filled() const { return filled_; }

 private:
  std::uint8_t next_;
  std::size_t filled_ = 0;
};

}  // namespace varnel::testing
