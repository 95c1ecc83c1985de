/*
 * Writes each event line under one mutex, to a file opened for appending when a path was given and
 * to standard error when verbose. sanitized cuts peer text to 128 bytes and hex-escapes space,
 * backslash and every non-printable byte, so "a b" becomes a\x20b and one value never splits a
 * line's key=value fields.
 */
#include "event_log.h"

namespace varnel::testserver {

EventLog::EventLog(const std::string& path, bool verbose) : verbose_(verbose) {
  if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
}

EventLog::~EventLog() {
  if (file_ != nullptr) std::fclose(file_);
}

void EventLog::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
  }
  if (verbose_) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

std::string sanitized(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text.substr(0, 128)) {
    if (c >= 0x21 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace varnel::testserver
