// Test helper: a random source that hands out a scripted byte pattern, so
// IVs, filler and MAC addresses come out the same on every run.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/random_source.h"

namespace varnel::testing {

class ScriptedRandom final : public RandomSource {
 public:
  // Bytes come from `script` in order and then repeat it; an empty script
  // counts up from 0.
  explicit ScriptedRandom(std::vector<std::uint8_t> script = {}) : script_(std::move(script)) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      b = script_.empty() ? static_cast<std::uint8_t>(next_) : script_[next_ % script_.size()];
      ++next_;
    }
  }
  std::size_t drawn() const { return next_; }

 private:
  std::vector<std::uint8_t> script_;
  std::size_t next_ = 0;
};

}  // namespace varnel::testing
