// Test helper: a ProcessRunner that runs nothing. It records every command
// line and answers with a scripted outcome (exit 0 unless told otherwise).
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace varnel {

class RecordingProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutcome> run(std::span<const std::string> argv, std::uint32_t time_limit_ms) override {
    std::lock_guard<std::mutex> hold(lock_);
    commands_.emplace_back(argv.begin(), argv.end());
    limits_.push_back(time_limit_ms);
    if (!scripted_.empty()) {
      Result<ProcessOutcome> next = scripted_.front();
      scripted_.pop_front();
      return next;
    }
    return exitedWith(0);
  }

  // The answers to the next runs, in order; afterwards every run exits 0.
  void script(Result<ProcessOutcome> outcome) {
    std::lock_guard<std::mutex> hold(lock_);
    scripted_.push_back(outcome);
  }
  static ProcessOutcome exitedWith(int code) {
    ProcessOutcome outcome;
    outcome.exited = true;
    outcome.exit_code = code;
    return outcome;
  }

  std::vector<std::vector<std::string>> commands() const {
    std::lock_guard<std::mutex> hold(lock_);
    return commands_;
  }
  std::vector<std::uint32_t> limits() const {
    std::lock_guard<std::mutex> hold(lock_);
    return limits_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    commands_.clear();
    limits_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::vector<std::string>> commands_;
  std::vector<std::uint32_t> limits_;
  std::deque<Result<ProcessOutcome>> scripted_;
};

}  // namespace varnel
