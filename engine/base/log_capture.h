// Test helper: collects the engine's log lines while it is alive.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/log.h"

namespace varnel {

struct LoggedLine {
  int level;
  std::string text;
  bool operator==(const LoggedLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LoggedLine& line) {
  return os << line.level << ":" << line.text;
}

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> hold(mutex());
    store().clear();
    setLogCallback(&LogCapture::receive);
  }
  ~LogCapture() { setLogCallback(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> lines() const {
    std::lock_guard<std::mutex> hold(mutex());
    return store();
  }
  std::vector<LoggedLine> all() const { return lines(); }
  // Only the texts, for matchers that do not care about the level.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.text);
    return out;
  }
  bool contains(const std::string& text) const {
    for (const auto& line : lines()) {
      if (line.text == text) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex());
    store().clear();
  }

 private:
  static void receive(int32_t level, const char* text) {
    std::lock_guard<std::mutex> hold(mutex());
    store().push_back({level, text});
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<LoggedLine>& store() {
    static std::vector<LoggedLine> v;
    return v;
  }
};

}  // namespace varnel
