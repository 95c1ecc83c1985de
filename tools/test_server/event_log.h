// What the server saw, one line per event: on standard error with
// --verbose, and appended to --events-file so tests can assert on it.
// Lines read "<event> key=value ...".
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace varnel::testserver {

class EventLog {
 public:
  EventLog(const std::string& path, bool verbose);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void write(std::string_view line);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  bool verbose_ = false;
};

// Peer text made safe for one log line: printable ASCII kept, the rest as
// \xNN, at most 128 bytes.
std::string sanitized(std::string_view text);

}  // namespace varnel::testserver
