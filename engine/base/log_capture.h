// Test helper: collects the engine's log lines while it is alive.
#pragma once

#include <functional>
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
  ~LogCapture() {
    setLogCallback(nullptr);
    std::lock_guard<std::mutex> hold(mutex());
    hook() = nullptr;
  }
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
  // Runs for every line from now on, on the thread that logs it, before the
  // line is stored: a test can change the host at the very moment a line
  // says something is under way.
  void onEachLine(std::function<void(const LoggedLine&)> each) {
    std::lock_guard<std::mutex> hold(mutex());
    hook() = std::move(each);
  }

 private:
  static void receive(int32_t level, const char* text) {
    LoggedLine line{level, text};
    std::function<void(const LoggedLine&)> each;
    {
      std::lock_guard<std::mutex> hold(mutex());
      each = hook();
    }
    if (each) each(line);
    std::lock_guard<std::mutex> hold(mutex());
    store().push_back(std::move(line));
  }
  static std::function<void(const LoggedLine&)>& hook() {
    static std::function<void(const LoggedLine&)> h;
    return h;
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
