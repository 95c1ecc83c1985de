/*
 * Formats engine log lines into a fixed stack buffer of kLogLineBufferSize bytes and sends each
 * line to one sink: the host callback when one is installed, otherwise standard error. The
 * printf-style entry points all go through deliver, and logLine takes finished text. Both check
 * the build level first and load the callback once, so a line goes whole to whichever sink was
 * current at that load. Lines longer than kLogLineMaxLength are cut with utf8SafePrefixLength so
 * they never end in a partial UTF-8 character. On the callback path the scope becomes a "[name] "
 * prefix inside the text; on standard error it becomes "level(name): ", written with writev under
 * a process-wide lock.
 */
#include "base/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace varnel {
namespace {

// The installed sink, where null means standard error; it is stored with release and loaded with
// acquire so a sink set on one thread is seen whole on another.
std::atomic<LogCallback> g_log_callback{nullptr};

// Serialises whole lines on standard error; re-entrant so a thread that
// logs while writing cannot deadlock itself.
std::recursive_mutex& stderrLock() {
  static std::recursive_mutex lock;
  return lock;
}

bool levelEnabled(LogLevel level) {
  // Compares numeric values: with kBuildLogLevel at info (2), error, warning and info pass and
  // debug (3) is dropped.
  return static_cast<std::int32_t>(level) <= static_cast<std::int32_t>(kBuildLogLevel);
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Reads the byte count of a UTF-8 sequence from the lead byte's high bits, e.g. 0xE2 gives 3 and
// 0xF0 gives 4.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;  // stray byte: treat as a unit of its own
}

// Fills buf[offset..] with the formatted message, NUL-terminates, and
// returns the line length, cut at a character boundary when it overflowed.
std::size_t formatInto(char* buf, std::size_t offset, const char* format, va_list args) {
  // vsnprintf writes at most room - 1 characters plus a NUL, so an overflowing message still stops
  // at buf[kLogLineMaxLength].
  std::size_t room = kLogLineBufferSize - offset;
  int wanted = std::vsnprintf(buf + offset, room, format, args);
  // A formatting error leaves only the prefix, or an empty line when offset is 0.
  if (wanted < 0) {
    buf[offset] = '\0';
    return offset;
  }
  std::size_t full = offset + static_cast<std::size_t>(wanted);
  // Example: a 2048-byte message with no prefix gives full = 2048, which is above 2047, so it is
  // cut; for all-ASCII text the cut is 2047.
  if (full <= kLogLineMaxLength) return full;
  // vsnprintf kept the first kLogLineMaxLength bytes; only the kept part is
  // needed to find the boundary.
  std::size_t cut = utf8SafePrefixLength(std::string_view(buf, kLogLineBufferSize), kLogLineMaxLength);
  buf[cut] = '\0';
  return cut;
}

// Copies the parts to a local array because partial writes advance iov_base and iov_len in place;
// more than 8 parts are not written at all.
void writeAll(const struct iovec* parts, int count) {
  struct iovec local[8];
  if (count > 8) return;
  std::memcpy(local, parts, sizeof(struct iovec) * static_cast<std::size_t>(count));
  struct iovec* iov = local;
  while (count > 0) {
    ssize_t n = ::writev(STDERR_FILENO, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; the line is dropped silently
    }
    // Example: parts of 5, 2 and 10 bytes with n = 9 skip the first two parts (left becomes 2),
    // then start the third part 2 bytes in with 8 bytes to go.
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

// Builds at most seven parts (word, optional "(", scope, ")", ": ", message, newline), which stays
// within writeAll's limit of eight; the parts point at the caller's text without copying it.
void writeStderr(LogLevel level, LogScope scope, std::string_view message) {
  std::string_view word = logLevelWord(level);
  std::string_view scope_name = logScopeName(scope);
  struct iovec parts[8];
  int count = 0;
  auto add = [&](std::string_view text) {
    parts[count].iov_base = const_cast<char*>(text.data());
    parts[count].iov_len = text.size();
    ++count;
  };
  add(word);
  if (scope != LogScope::general) {
    add("(");
    add(scope_name);
    add(")");
  }
  add(": ");
  add(message);
  add("\n");
  // The lock covers the whole write, partial writes included, so lines from different threads of
  // this process do not interleave.
  std::lock_guard<std::recursive_mutex> hold(stderrLock());
  writeAll(parts, count);
}

// Writes "[name] " for a named scope, which is 12 bytes for udp_accel; general scope adds nothing.
std::size_t scopePrefix(char* buf, LogScope scope) {
  if (scope == LogScope::general) return 0;
  std::string_view name = logScopeName(scope);
  std::size_t n = 0;
  buf[n++] = '[';
  std::memcpy(buf + n, name.data(), name.size());
  n += name.size();
  buf[n++] = ']';
  buf[n++] = ' ';
  return n;
}

void deliver(LogLevel level, LogScope scope, const char* format, va_list args) {
  if (!levelEnabled(level)) return;
  char buf[kLogLineBufferSize];
  // Loaded once, so a concurrent setLogCallback cannot split one line between two sinks.
  LogCallback callback = g_log_callback.load(std::memory_order_acquire);
  if (callback != nullptr) {
    std::size_t offset = scopePrefix(buf, scope);
    formatInto(buf, offset, format, args);
    // The callback receives formatInto's NUL-terminated buffer, so the returned length is not
    // needed here.
    callback(static_cast<std::int32_t>(level), buf);
    return;
  }
  // Standard error carries the scope in its own header, so the message is formatted without the
  // bracket prefix.
  std::size_t length = formatInto(buf, 0, format, args);
  writeStderr(level, scope, std::string_view(buf, length));
}

}  // namespace

std::string_view logScopeName(LogScope scope) {
  switch (scope) {
    case LogScope::udp_accel:
      return "udp_accel";
    case LogScope::general:
      break;
  }
  return "";
}

std::string_view logLevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "error";
    case LogLevel::warning:
      return "warning";
    case LogLevel::info:
      return "info";
    case LogLevel::debug:
      return "debug";
  }
  // Reached only for a value outside the four enumerators.
  return "info";
}

std::size_t utf8SafePrefixLength(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // Look only at the kept bytes: if the last character they hold is
  // incomplete, drop it whole.
  std::size_t end = limit;
  std::size_t lead = end;
  int continuations = 0;
  // At most three continuation bytes are walked back, the most any valid sequence has after its
  // lead byte.
  while (lead > 0 && continuations < 3 && isContinuation(static_cast<unsigned char>(text[lead - 1]))) {
    --lead;
    ++continuations;
  }
  if (lead == 0) return end;  // no lead byte in reach: not UTF-8 we can repair
  --lead;
  std::size_t need = sequenceLength(static_cast<unsigned char>(text[lead]));
  // Example: "ab" followed by a four-byte sequence, with limit 5: two continuations are walked
  // back and the lead lands at 2; 2 + 4 > 5, so the result is 2. A character that ends exactly at
  // the limit passes this test, and end is kept.
  if (need > 1 && lead + need > end) return lead;
  return end;
}

void logLine(LogLevel level, LogScope scope, std::string_view message) {
  if (!levelEnabled(level)) return;
  LogCallback callback = g_log_callback.load(std::memory_order_acquire);
  if (callback != nullptr) {
    char buf[kLogLineBufferSize];
    std::size_t offset = scopePrefix(buf, scope);
    // room takes the scope prefix out of the budget, so prefix plus message never exceeds
    // kLogLineMaxLength and buf[length] stays inside the buffer.
    std::size_t room = kLogLineMaxLength - offset;
    std::size_t length;
    if (message.size() <= room) {
      std::memcpy(buf + offset, message.data(), message.size());
      length = offset + message.size();
    } else {
      length = offset + utf8SafePrefixLength(message, room);
      std::memcpy(buf + offset, message.data(), length - offset);
    }
    buf[length] = '\0';
    callback(static_cast<std::int32_t>(level), buf);
    return;
  }
  if (message.size() > kLogLineMaxLength) {
    // Cuts to the same limit as the callback path; the header and newline are added on top of the
    // kept bytes.
    message = message.substr(0, utf8SafePrefixLength(message, kLogLineMaxLength));
  }
  writeStderr(level, scope, message);
}

void logf(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  deliver(level, LogScope::general, format, args);
  va_end(args);
}

void logScopedf(LogLevel level, LogScope scope, const char* format, ...) {
  va_list args;
  va_start(args, format);
  deliver(level, scope, format, args);
  va_end(args);
}

void logError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  deliver(LogLevel::error, LogScope::general, format, args);
  va_end(args);
}

void logWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  deliver(LogLevel::warning, LogScope::general, format, args);
  va_end(args);
}

void logInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  deliver(LogLevel::info, LogScope::general, format, args);
  va_end(args);
}

// Release pairs with the acquire loads in deliver and logLine. A line that loaded the old sink
// before the swap still goes to that old sink.
void setLogCallback(LogCallback callback) { g_log_callback.store(callback, std::memory_order_release); }

LogCallback logCallback() { return g_log_callback.load(std::memory_order_acquire); }

}  // namespace varnel
