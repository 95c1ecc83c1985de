#pragma once

// Captures the engine's log lines for the lifetime of the object.

#include <mutex>
#include <string>
#include <vector>

#include "api/log.h"

namespace varnel::testing {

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
    std::lock_guard hold(mutex());
    store().clear();
    setLogCallback(&capture);
  }
  ~LogCapture() { setLogCallback(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> lines() const {
    std::lock_guard hold(mutex());
    return store();
  }
  // Only the texts, for matchers that do not care about the level.
  std::vector<std::string> texts() const {
    std::lock_guard hold(mutex());
    std::vector<std::string> out;
    for (const auto& line : store()) {
      out.push_back(line.text);
    }
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<LoggedLine>& store() {
    static std::vector<LoggedLine> lines;
    return lines;
  }
  static void capture(int32_t level, const char* text) {
    std::lock_guard hold(mutex());
    store().push_back({level, text});
  }
};

inline constexpr int kLogError = 0;
inline constexpr int kLogWarning = 1;
inline constexpr int kLogInfo = 2;

}  // namespace varnel::testing
