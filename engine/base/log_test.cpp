/*
 * Tests the log in two ways: through a capturing callback that records each line's level and text
 * under a mutex, and through gtest's standard-error capture when no callback is set. Table rows
 * check the cut at 2047 bytes for both logLine and the printf path, including scope prefixes and
 * UTF-8 characters that cross the limit. Other tests check level filtering, the header format on
 * standard error, draining of the OpenSSL queue, and that swapping callbacks while threads log
 * never delivers a partial line.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "base/engine_error.h"

namespace varnel {
namespace {

struct Captured {
  int level;
  std::string text;
};

std::mutex g_mutex;
std::vector<Captured> g_lines;

// The mutex guards g_lines because logger threads, as in the swapping test, call this sink
// concurrently.
void capture(int32_t level, const char* text) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_lines.push_back({level, text});
}

class LogTest : public ::testing::Test {
 protected:
  // Clears before installing the sink so each test sees only its own lines; TearDown sends later
  // tests back to standard error.
  void SetUp() override {
    g_lines.clear();
    setLogCallback(&capture);
  }
  void TearDown() override { setLogCallback(nullptr); }
};

struct LengthRow {
  const char* name;
  std::string message;
  LogScope scope;
  std::string expected;
};

TEST_F(LogTest, CallbackLinesAreCutToTheBuffer) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string a2046(2046, 'a');
  // Rows traced: a euro sign is 3 bytes, so 2044 + 3 = 2047 fits exactly, while with 2046 bytes
  // before it the lead lands at 2046 and the whole character is dropped. A two-byte character at
  // 2046 needs byte 2047, so it is dropped too. The udp_accel prefix is 12 bytes, which leaves
  // 2035 for the message.
  const LengthRow rows[] = {
      {"short", "hello", LogScope::general, "hello"},
      {"exactly 2047 bytes", std::string(2047, 'x'), LogScope::general, std::string(2047, 'x')},
      {"2048 bytes", std::string(2048, 'y'), LogScope::general, std::string(2047, 'y')},
      {"far too long", std::string(5000, 'z'), LogScope::general, std::string(2047, 'z')},
      {"scope prefix counts", std::string(2047, 'w'), LogScope::udp_accel,
       "[udp_accel] " + std::string(2047 - 12, 'w')},
      {"character ending at the limit stays", std::string(2044, 'a') + euro, LogScope::general,
       std::string(2044, 'a') + euro},
      {"character across the limit is dropped whole", a2046 + euro, LogScope::general, a2046},
      {"two-byte character across the limit", a2046 + "\xC3\xA9", LogScope::general, a2046},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    g_lines.clear();
    logLine(LogLevel::info, row.scope, row.message);
    // Sends the same row through the printf path, so formatInto and logLine must cut alike.
    logScopedf(LogLevel::info, row.scope, "%s", row.message.c_str());
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].text, row.expected);
    EXPECT_EQ(g_lines[1].text, row.expected);
    EXPECT_LE(g_lines[0].text.size(), kLogLineMaxLength);
  }
}

TEST_F(LogTest, LevelsReachTheCallbackAndDebugNever) {
  logError("e %d", -5);
  logWarning("w %s", "x");
  logInfo("i");
  // Debug is above kBuildLogLevel (info), so this line never reaches the sink.
  logf(LogLevel::debug, "never");
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0].level, 0);
  EXPECT_EQ(g_lines[0].text, "e -5");
  EXPECT_EQ(g_lines[1].level, 1);
  EXPECT_EQ(g_lines[1].text, "w x");
  EXPECT_EQ(g_lines[2].level, 2);
}

TEST_F(LogTest, ErrorsPrintAsErrorDotName) {
  logError("Failed: %s", errorLabel(EngineError::AdapterConfigurationFailed));
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, "Failed: error.AdapterConfigurationFailed");
}

struct StderrRow {
  const char* name;
  LogLevel level;
  LogScope scope;
  const char* message;
  const char* expected;
};

// Uses no fixture: the callback is cleared so lines go to standard error, where the scope appears
// as "level(scope): " and each line ends in a newline.
TEST(LogStderr, FormatWithoutCallback) {
  setLogCallback(nullptr);
  const StderrRow rows[] = {
      {"warning, default scope", LogLevel::warning, LogScope::general,
       "ffiDispatchEvent: unhandled event type (new variant added?)",
       "warning: ffiDispatchEvent: unhandled event type (new variant added?)\n"},
      {"info, named scope", LogLevel::info, LogScope::udp_accel, "UDP accel stopped",
       "info(udp_accel): UDP accel stopped\n"},
      {"warning, named scope", LogLevel::warning, LogScope::udp_accel, "x", "warning(udp_accel): x\n"},
      {"error", LogLevel::error, LogScope::general, "boom", "error: boom\n"},
      {"debug is dropped", LogLevel::debug, LogScope::general, "hidden", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::testing::internal::CaptureStderr();
    logLine(row.level, row.scope, row.message);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.expected);
    ::testing::internal::CaptureStderr();
    logScopedf(row.level, row.scope, "%s", row.message);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.expected);
  }
}

TEST(LogStderr, LongLinesAreCutToo) {
  setLogCallback(nullptr);
  ::testing::internal::CaptureStderr();
  logLine(LogLevel::info, LogScope::general, std::string(3000, 'q'));
  // The cut applies to the message only; "info: " and the newline come on top of the 2047 kept
  // bytes.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "info: " + std::string(2047, 'q') + "\n");
}

struct Utf8Row {
  const char* name;
  std::string text;
  std::size_t limit;
  std::size_t expected;
};

TEST(Utf8SafePrefix, KeepsWholeCharacters) {
  // The stray-continuation row walks back three bytes, reaches index 0 without finding a lead
  // byte, and keeps the full limit.
  const Utf8Row rows[] = {
      {"fits", "abc", 5, 3},
      {"ascii cut", "abcdef", 4, 4},
      {"cut after a complete two-byte char", "a\xC3\xA9z", 3, 3},
      {"cut inside a two-byte char", "a\xC3\xA9", 2, 1},
      {"cut after the lead of a four-byte char", "ab\xF0\x9F\x98\x80", 3, 2},
      {"cut inside a four-byte char", "ab\xF0\x9F\x98\x80", 5, 2},
      {"four-byte char complete", "ab\xF0\x9F\x98\x80!", 6, 6},
      {"stray continuation bytes are not repaired", "\x80\x80\x80\x80\x80", 3, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utf8SafePrefixLength(row.text, row.limit), row.expected);
  }
}

TEST_F(LogTest, OpenSslQueueIsLoggedAndEmptied) {
  // Pushes exactly one entry onto this thread's queue; after logging, ERR_peek_error must report
  // the queue empty.
  ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
  logOpenSslErrors();
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, 0);
  EXPECT_THAT(g_lines[0].text, ::testing::StartsWith("OpenSSL: error:"));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

void quietSink(int32_t, const char*) {}

TEST(LogSink, SwappingTheCallbackWhileThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  setLogCallback(&quietSink);
  for (int i = 0; i < 4; ++i) {
    loggers.emplace_back([&] {
      while (!stop.load()) logScopedf(LogLevel::info, LogScope::udp_accel, "line %d", 1);
    });
  }
  for (int i = 0; i < 2000; ++i) setLogCallback(i % 2 ? &quietSink : &capture);
  stop = true;
  for (auto& t : loggers) t.join();
  setLogCallback(nullptr);
  std::lock_guard<std::mutex> hold(g_mutex);
  for (const auto& line : g_lines) EXPECT_EQ(line.text, "[udp_accel] line 1");
}

}  // namespace
}  // namespace varnel
