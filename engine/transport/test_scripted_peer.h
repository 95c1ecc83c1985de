#pragma once

// An in-memory peer for the handshake framing: a writer whose answers follow
// a script and a reader that serves prepared bytes, so tests can produce the
// byte-exact and hostile behaviour that real servers never show.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "transport/stream_io.h"

namespace varnel::testing {

class ScriptedWriter {
 public:
  // One answer of the writer: take up to `limit` bytes, or fail.
  struct Step {
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    std::optional<EngineError> error = std::nullopt;
  };
  static Step accept(std::size_t limit) { return {limit, std::nullopt}; }
  static Step zero() { return {0, std::nullopt}; }
  static Step fail(EngineError error) { return {0, error}; }

  void script(std::initializer_list<Step> steps) { steps_.insert(steps_.end(), steps); }
  void scriptZeros(std::size_t count) { steps_.insert(steps_.end(), count, zero()); }

  StreamWriter writer() { return StreamWriter{this, &ScriptedWriter::write}; }
  const std::vector<std::uint8_t>& received() const { return received_; }
  std::string_view receivedText() const {
    return {reinterpret_cast<const char*>(received_.data()), received_.size()};
  }
  std::size_t calls() const { return calls_; }

 private:
  static Result<std::size_t> write(void* context, std::span<const std::uint8_t> bytes) {
    auto* self = static_cast<ScriptedWriter*>(context);
    ++self->calls_;
    Step step;
    if (!self->steps_.empty()) {
      step = self->steps_.front();
      self->steps_.pop_front();
    }
    if (step.error) return *step.error;
    const std::size_t n = std::min(step.limit, bytes.size());
    self->received_.insert(self->received_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  std::deque<Step> steps_;
  std::vector<std::uint8_t> received_;
  std::size_t calls_ = 0;
};

class ScriptedReader {
 public:
  explicit ScriptedReader(std::vector<std::uint8_t> input, std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : input_(std::move(input)), chunk_(chunk) {}

  // After the input is served, the next read fails with `error` instead of
  // reporting a closed peer.
  void failAtEnd(EngineError error) { end_error_ = error; }

  StreamReader reader() { return StreamReader{this, &ScriptedReader::read}; }
  std::size_t consumed() const { return pos_; }
  std::size_t calls() const { return calls_; }
  std::size_t largestRequest() const { return largest_request_; }

 private:
  static Result<std::size_t> read(void* context, std::span<std::uint8_t> buffer) {
    auto* self = static_cast<ScriptedReader*>(context);
    ++self->calls_;
    self->largest_request_ = std::max(self->largest_request_, buffer.size());
    const std::size_t left = self->input_.size() - self->pos_;
    if (left == 0 && self->end_error_) return *self->end_error_;
    const std::size_t n = std::min({left, buffer.size(), self->chunk_});
    std::copy_n(self->input_.begin() + static_cast<std::ptrdiff_t>(self->pos_), n, buffer.begin());
    self->pos_ += n;
    return n;
  }

  std::vector<std::uint8_t> input_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
  std::size_t largest_request_ = 0;
  std::optional<EngineError> end_error_;
};

}  // namespace varnel::testing
