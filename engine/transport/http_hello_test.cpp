/*
 * Table-driven tests of downloadHello. Each case feeds a scripted byte stream and captures the
 * log, then checks the returned error or the decoded banner, version, build and random, together
 * with the exact log lines. One suite covers complete responses whose head or Pack is accepted or
 * rejected; the other covers streams that end or fail part way, during the head or the body.
 * Bodies are built with the real Pack serializer and wrapped in a minimal HTTP/1.1 response. Some
 * cases spell a key "Hello" or "RANDOM" and still expect it to be found, so they rely on Pack
 * lookups ignoring letter case.
 */
#include "transport/http_hello.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "transport/log_text.h"
#include "transport/pack.h"
#include "transport/test_hex.h"
#include "transport/test_log_capture.h"
#include "transport/test_scripted_peer.h"

namespace varnel {
namespace {

using testing::bytesOfText;
using testing::kLogError;
using testing::kLogInfo;
using testing::kLogWarning;
using testing::LogCapture;
using testing::LoggedLine;
using testing::ScriptedReader;

// Byte i is 0xA0 + i, so a 20-byte value runs from 0xA0 to 0xB3, and accepted cases can compare it
// byte for byte.
std::vector<std::uint8_t> randomOf(std::size_t size) {
  std::vector<std::uint8_t> r(size);
  for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<std::uint8_t>(0xA0 + i);
  return r;
}

// A hello Pack: a 20-byte random, plus whatever `more` adds.
std::string helloBody(const std::function<void(Pack&)>& more = nullptr, bool with_random = true) {
  // "random" is added first unless with_random is false, so a case can leave it out or put a
  // differently typed or sized "random" in its place through `more`.
  Pack pack;
  if (with_random) {
    EXPECT_TRUE(pack.addData("random", randomOf(20)).ok());
  }
  if (more) more(pack);
  auto bytes = pack.serialize();
  return {bytes->begin(), bytes->end()};
}

// The reason phrase is "OK" whatever the status, since readHello acts only on the number.
// Content-Length always equals body.size().
std::string response(const std::string& body, int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// One response and its expected outcome. The banner, version and build are checked only when error
// is empty.
struct HelloCase {
  const char* name;
  std::string input;
  std::optional<EngineError> error;  // none: accepted
  // Expected log lines in order; an empty list means nothing at all may be logged.
  std::vector<LoggedLine> logged;
  std::string banner = {};
  std::uint32_t version = 0;
  std::uint32_t build = 0;
  friend void PrintTo(const HelloCase& c, std::ostream* os) { *os << c.name; }
};

class DownloadHello : public ::testing::TestWithParam<HelloCase> {};

// Accepted cases also check that random equals randomOf(20), since helloBody adds exactly that
// value whenever a case keeps random.
TEST_P(DownloadHello, ChecksTheHello) {
  const HelloCase& c = GetParam();
  // Four extra bytes follow every response, and the consumed() check below proves that the reader
  // stops at the end of the body and leaves them in the stream.
  ScriptedReader peer(bytesOfText(c.input + "NEXT"));
  LogCapture log;
  auto hello = downloadHello(peer.reader());
  // The log is compared before the error, so failing cases must also log exactly their expected
  // lines.
  EXPECT_EQ(log.lines(), c.logged);
  if (c.error) {
    ASSERT_FALSE(hello.ok());
    EXPECT_EQ(hello.error(), *c.error);
    return;
  }
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->banner, c.banner);
  EXPECT_EQ(hello->version, c.version);
  EXPECT_EQ(hello->build, c.build);
  const auto expected_random = randomOf(20);
  // hello->random is a fixed 20-byte array, so std::equal reads exactly 20 bytes of
  // expected_random.
  EXPECT_TRUE(std::equal(hello->random.begin(), hello->random.end(), expected_random.begin()));
  // Nothing after the body was taken from the stream.
  EXPECT_EQ(peer.consumed(), c.input.size());
}

// A single header line of more than 4100 bytes. The case expects InvalidResponse with nothing
// logged, not the "Connection closed" path.
const std::string kLongHead = "HTTP/1.1 200 OK\r\nX: " + std::string(4100, 'a') + "\r\n\r\n";
// 70 bytes of 0xFF is more than the 64 that a Pack failure dumps, so the logged hex is cut to 128
// 'f' digits.
const std::string kJunk(70, '\xff');

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadHello,
    ::testing::Values(
        HelloCase{"Accepted",
                  response(helloBody([](Pack& p) {
                    // Accepted case with all three optional fields present, logged as the banner
                    // followed by vVERSION.BUILD.
                    ASSERT_TRUE(p.addStr("hello", "Varnel Server").ok());
                    ASSERT_TRUE(p.addInt("version", 4).ok());
                    ASSERT_TRUE(p.addInt("build", 9876).ok());
                  })),
                  std::nullopt,
                  {{kLogInfo, "Server: Varnel Server v4.9876"}},
                  "Varnel Server",
                  4,
                  9876},
        HelloCase{"ErrorZeroAccepted", response(helloBody([](Pack& p) { ASSERT_TRUE(p.addInt("error", 0).ok()); })),
                  std::nullopt, {{kLogInfo, "Server: Unknown v0.0"}}, "Unknown"},
        HelloCase{"ErrorAsStrIgnored", response(helloBody([](Pack& p) { ASSERT_TRUE(p.addStr("error", "9").ok()); })),
                  std::nullopt, {{kLogInfo, "Server: Unknown v0.0"}}, "Unknown"},
        HelloCase{"EmptyBanner", response(helloBody([](Pack& p) { ASSERT_TRUE(p.addStr("Hello", "").ok()); })),
                  std::nullopt, {{kLogInfo, "Server:  v0.0"}}, ""},
        HelloCase{"UniStrBannerIsUnknown",
                  response(helloBody([](Pack& p) { ASSERT_TRUE(p.addUniStr("hello", "x").ok()); })), std::nullopt,
                  {{kLogInfo, "Server: Unknown v0.0"}}, "Unknown"},
        HelloCase{"VersionOfOtherTypeIsZero",
                  response(helloBody([](Pack& p) { ASSERT_TRUE(p.addInt64("version", 3).ok()); })), std::nullopt,
                  {{kLogInfo, "Server: Unknown v0.0"}}, "Unknown"},
        HelloCase{"HostileBannerLoggedEscaped",
                  response(helloBody([](Pack& p) { ASSERT_TRUE(p.addStr("hello", "x\r\nerror: forged\xff").ok()); })),
                  std::nullopt,
                  {{kLogInfo, "Server: x\\x0d\\x0aerror: forged\\xff v0.0"}},
                  "x\r\nerror: forged\xff"},
        HelloCase{"LongBannerCutToOneLine",
                  response(helloBody([](Pack& p) { ASSERT_TRUE(p.addStr("hello", std::string(5000, 'b')).ok()); })),
                  std::nullopt,
                  {{kLogInfo, ("Server: " + std::string(5000, 'b')).substr(0, kLogLineMaxLength)}},
                  std::string(5000, 'b')},
        HelloCase{"ServerRefuses", response(helloBody([](Pack& p) { ASSERT_TRUE(p.addInt("error", 7).ok()); })),
                  EngineError::ServerError, {{kLogWarning, "Server returned error: 7"}}},
        HelloCase{"NoRandom", response(helloBody(nullptr, false)), EngineError::InvalidHello,
                  {{kLogWarning, "No 'random' field in hello Pack"}}},
        HelloCase{"RandomAsStr",
                  response(helloBody([](Pack& p) { ASSERT_TRUE(p.addStr("random", std::string(20, 'r')).ok()); },
                                     false)),
                  EngineError::InvalidHello, {{kLogWarning, "No 'random' field in hello Pack"}}},
        HelloCase{"Random19",
                  response(helloBody([](Pack& p) { ASSERT_TRUE(p.addData("random", randomOf(19)).ok()); }, false)),
                  EngineError::InvalidHello, {{kLogWarning, "Invalid random size: 19, expected 20"}}},
        HelloCase{"Random21",
                  response(helloBody([](Pack& p) { ASSERT_TRUE(p.addData("RANDOM", randomOf(21)).ok()); }, false)),
                  EngineError::InvalidHello, {{kLogWarning, "Invalid random size: 21, expected 20"}}},
        HelloCase{"Status403", response(helloBody(), 403), EngineError::ServerError,
                  {{kLogWarning, "Hello response status: 403"}}},
        HelloCase{"HeadLongerThanLimit", kLongHead, EngineError::InvalidResponse, {}},
        HelloCase{"MalformedHead", "HTTP/1.1 200 OK\r\n\r\n", EngineError::InvalidResponse, {}},
        HelloCase{"EmptyBody", response(""), EngineError::EndOfStream,
                  {{kLogError, "Pack parsing failed: error.EndOfStream"}, {kLogError, "First 64 bytes of body: "}}},
        HelloCase{"JunkBody", response(kJunk), EngineError::TooManyElements,
                  {{kLogError, "Pack parsing failed: error.TooManyElements"},
                   {kLogError, "First 64 bytes of body: " + std::string(128, 'f')}}},
        HelloCase{"HugeContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n",
                  EngineError::ResponseTooLarge,
                  {{kLogError, "Hello body of 1099511627776 bytes exceeds the limit of 16777216 bytes"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream that stops early. read_error makes the scripted reader fail with that error once its
// bytes run out, instead of reporting end of stream.
struct ClosedCase {
  const char* name;
  std::string input;
  std::optional<EngineError> read_error;  // the stream fails instead of closing
  // Always set, since every cut-off case fails.
  std::optional<EngineError> error;
  std::vector<LoggedLine> logged;
  friend void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }
};

class DownloadHelloCutOff : public ::testing::TestWithParam<ClosedCase> {};

// Checks only the error and the log. There is no consumed() check, because every input is read to
// its end.
TEST_P(DownloadHelloCutOff, ReportsTheEnd) {
  const ClosedCase& c = GetParam();
  // No trailing bytes are appended, so the stream ends exactly where the input does.
  ScriptedReader peer(bytesOfText(c.input));
  if (c.read_error) peer.failAtEnd(*c.read_error);
  LogCapture log;
  auto hello = downloadHello(peer.reader());
  ASSERT_FALSE(hello.ok());
  EXPECT_EQ(hello.error(), *c.error);
  EXPECT_EQ(log.lines(), c.logged);
}

// 20 bytes of status line and header name plus 300 'b's make 320 bytes with no blank line. The
// peer therefore closes mid-head, and only the first 200 bytes are shown, escaped.
const std::string kManyBytes = "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadHelloCutOff,
    ::testing::Values(
        ClosedCase{"NothingAtAll", "", std::nullopt, EngineError::EndOfStream,
                   {{kLogError, "Connection closed while reading headers. Got 0 bytes: "}}},
        ClosedCase{"DuringHead", "HTTP/1.1 200", std::nullopt, EngineError::EndOfStream,
                   {{kLogError, "Connection closed while reading headers. Got 12 bytes: HTTP/1.1 200"}}},
        ClosedCase{"ShowsAtMost200Bytes", kManyBytes, std::nullopt, EngineError::EndOfStream,
                   {{kLogError, "Connection closed while reading headers. Got 320 bytes: " +
                                    escapeLogText(kManyBytes.substr(0, 200))}}},
        ClosedCase{"HostileHeadTextEscaped", "HTTP/1.1 200\r\nerror: forged\xc3", std::nullopt,
                   EngineError::EndOfStream,
                   {{kLogError,
                     "Connection closed while reading headers. Got 28 bytes: HTTP/1.1 200\\x0d\\x0aerror: forged\\xc3"}}},
        ClosedCase{"DuringBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", std::nullopt,
                   EngineError::EndOfStream, {{kLogError, "EOF after reading 3/10 bytes of body"}}},
        ClosedCase{"ReadErrorDuringHead", "HTTP/1.1", EngineError::ConnectionResetByPeer,
                   EngineError::ConnectionResetByPeer, {}},
        ClosedCase{"ReadErrorDuringBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", EngineError::BrokenPipe,
                   EngineError::BrokenPipe, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel
