// Test helper: collects the engine's log lines while it is alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api/log.h"

namespace varnel {

// level is kept as the callback passed it, and text is copied into its own string, so the pointer
// the callback received is not held.
struct LoggedLine {
  int level;
  std::string text;
};

// Storage and lock are static, so every LogCapture shares one list. Destroying any instance clears
// the callback, which stops capture for all of them.
class LogCapture {
 public:
  // Clearing under the lock before the callback is installed drops lines from any earlier capture.
  LogCapture() {
    std::lock_guard<std::mutex> hold(mutex());
    lines().clear();
    setLogCallback(&LogCapture::receive);
  }
  ~LogCapture() { setLogCallback(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy taken under the lock, so texts and contains read a snapshot while receive may
  // keep appending.
  std::vector<LoggedLine> all() const {
    std::lock_guard<std::mutex> hold(mutex());
    return lines();
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& line : all()) out.push_back(line.text);
    return out;
  }
  bool contains(const std::string& text) const {
    for (const auto& line : all()) {
      if (line.text == text) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex());
    lines().clear();
  }

 private:
  static void receive(int32_t level, const char* text) {
    std::lock_guard<std::mutex> hold(mutex());
    lines().push_back({level, text});
  }
  // Function-local statics are built on first use, which gives every instance the same mutex and
  // list.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<LoggedLine>& lines() {
    static std::vector<LoggedLine> v;
    return v;
  }
};

}  // namespace varnel
