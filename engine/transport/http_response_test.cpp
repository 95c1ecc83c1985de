/*
 * Tests the head parser against a table of valid and invalid heads, then tests the head and body
 * readers against a ScriptedReader. The ScriptedReader serves fixed bytes and counts calls, bytes
 * consumed and the largest request. Each table row runs as its own test named by the row. The
 * reader tests check both what is returned and how much of the stream is left unread.
 */
#include "transport/http_response.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "transport/test_hex.h"
#include "transport/test_scripted_peer.h"

namespace varnel {
namespace {

using testing::bytesOfText;
using testing::ScriptedReader;

// `status` and `content_length` are compared only for rows with `valid` set; a row built by bad()
// leaves them at zero.
struct HeadCase {
  const char* name;
  std::string input;
  bool valid;
  std::uint16_t status = 0;
  std::uint64_t content_length = 0;
  // Lets gtest print a failing row by its name instead of its raw bytes.
  friend void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }
};

class ResponseHeadParse : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ResponseHeadParse, FollowsTheRules) {
  const HeadCase& c = GetParam();
  auto head = parseHttpResponseHead(bytesOfText(c.input));
  if (!c.valid) {
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error(), EngineError::InvalidResponse);
    return;
  }
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, c.status);
  EXPECT_EQ(head->content_length, c.content_length);
  // The expected head length comes from the first CR LF CR LF in the input, so a case like
  // BytesAfterHeadIgnored also checks that bytes after the head are not counted.
  EXPECT_EQ(head->head_length, c.input.find("\r\n\r\n") + 4);
}

HeadCase ok(const char* name, std::string input, std::uint16_t status, std::uint64_t length = 0) {
  return {name, std::move(input), true, status, length};
}
HeadCase bad(const char* name, std::string input) { return {name, std::move(input), false}; }

// CapitalsNotRecognized and MixedCaseNotRecognized pass with length 0 because only two exact
// spellings match. FirstLengthLineInvalid fails even though a valid line follows, because the
// search stops at the first match.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseHeadParse,
    ::testing::Values(
        ok("Plain", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, 5),
        ok("BytesAfterHeadIgnored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab\r\n\r\nmore", 200, 2),
        ok("NoLengthLine", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", 200, 0),
        ok("Http10WithoutReason", "HTTP/1.0 407\r\nProxy-Agent: p\r\n\r\n", 407),
        ok("LowerCaseName", "HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\n", 200, 7),
        ok("CapitalsNotRecognized", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\n", 200, 0),
        ok("MixedCaseNotRecognized", "HTTP/1.1 200 OK\r\nContent-length: 5\r\n\r\n", 200, 0),
        ok("ValueWithSpaces", "HTTP/1.1 200 OK\r\nContent-Length:   12  \r\n\r\n", 200, 12),
        ok("ValueWithoutSpace", "HTTP/1.1 200 OK\r\nContent-Length:9\r\n\r\n", 200, 9),
        ok("FirstLengthLineWins", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 9\r\n\r\n", 200, 3),
        ok("NameWithoutColonIgnored", "HTTP/1.1 200 OK\r\nContent-Length 4\r\n\r\n", 200, 0),
        ok("HighestStatus", "HTTP/1.1 65535 X\r\nA: b\r\n\r\n", 65535),
        ok("LeadingZeroStatus", "HTTP/1.1 0200 OK\r\nA: b\r\n\r\n", 200),
        ok("LargestLength", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", 200,
           18446744073709551615ULL),
        bad("NoBlankLine", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"),
        bad("StatusLineThenBlankLine", "HTTP/1.1 200 OK\r\n\r\n"),
        bad("BareLineFeeds", "HTTP/1.1 200 OK\nContent-Length: 5\n\n"),
        bad("StatusLineTooShort", "HTTP/1\r\nA: b\r\n\r\n"),
        bad("Http2", "HTTP/2 200\r\nA: b\r\n\r\n"),
        bad("NotHttp", "SSH-2.0-x\r\nA: b\r\n\r\n"),
        bad("NoSpace", "HTTP/1.1\r\nA: b\r\n\r\n"),
        bad("DoubleSpace", "HTTP/1.1  200 OK\r\nA: b\r\n\r\n"),
        bad("StatusNotANumber", "HTTP/1.1 2x0 OK\r\nA: b\r\n\r\n"),
        bad("StatusAbove16Bits", "HTTP/1.1 65536 OK\r\nA: b\r\n\r\n"),
        bad("LengthNotANumber", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"),
        bad("LengthEmpty", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n"),
        bad("LengthOnlySpaces", "HTTP/1.1 200 OK\r\nContent-Length:    \r\n\r\n"),
        bad("LengthNegative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"),
        bad("LengthWithSign", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n"),
        bad("LengthWithTab", "HTTP/1.1 200 OK\r\nContent-Length:\t5\r\n\r\n"),
        bad("LengthOverflows64Bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n"),
        bad("FirstLengthLineInvalid", "HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\nContent-Length: 3\r\n\r\n"),
        bad("Empty", "")),
    [](const auto& info) { return std::string(info.param.name); });

// One byte per call is what keeps "BODY" in the stream: the call count equals the head size, and
// nothing past the blank line is consumed.
TEST(ResponseHeadRead, ReadsOneBytePerCallAndLeavesTheBody) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  ScriptedReader peer(bytesOfText(head + "BODY"));
  auto read = readHttpHeadBytes(peer.reader());
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->peer_closed);
  EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), head);
  EXPECT_EQ(peer.consumed(), head.size());
  EXPECT_EQ(peer.calls(), head.size());
  EXPECT_EQ(peer.largestRequest(), 1u);
}

TEST(ResponseHeadRead, StopsAtTheLimitWithoutBlankLine) {
  // The peer sends 4195 bytes with no blank line. The reader must stop at exactly 4095 without
  // reporting a close, and the bytes it returns still fail to parse.
  ScriptedReader peer(std::vector<std::uint8_t>(4095 + 100, 'a'));
  auto read = readHttpHeadBytes(peer.reader());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->bytes.size(), 4095u);
  EXPECT_FALSE(read->peer_closed);
  EXPECT_EQ(peer.consumed(), 4095u);
  EXPECT_EQ(parseHttpResponseHead(read->bytes).error(), EngineError::InvalidResponse);
}

TEST(ResponseHeadRead, ReportsCloseAndPassesErrorsOn) {
  // Ten bytes, then end of stream: the partial head is returned with peer_closed set rather than
  // as an error.
  ScriptedReader closing(bytesOfText("HTTP/1.1 2"));
  auto closed = readHttpHeadBytes(closing.reader());
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(closed->peer_closed);
  EXPECT_EQ(closed->bytes.size(), 10u);

  ScriptedReader failing(bytesOfText("HTTP"));
  // With an error scripted after four bytes, the reader's BrokenPipe comes back unchanged instead
  // of the partial head.
  failing.failAtEnd(EngineError::BrokenPipe);
  auto failed = readHttpHeadBytes(failing.reader());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), EngineError::BrokenPipe);
}

TEST(ResponseBodyRead, ReadsExactlyTheLengthInFewCalls) {
  // Ten bytes are wanted from a peer whose reads give at most four, so 4 + 4 + 2 takes three
  // calls. The first request asks for all ten, and "tail" is never consumed.
  ScriptedReader peer(bytesOfText("0123456789tail"), 4);
  auto body = readHttpBody(peer.reader(), 10);
  ASSERT_TRUE(body.ok());
  EXPECT_FALSE(body->peer_closed);
  EXPECT_EQ(body->received, 10u);
  EXPECT_EQ(std::string(body->bytes.begin(), body->bytes.end()), "0123456789");
  EXPECT_EQ(peer.calls(), 3u);
  EXPECT_EQ(peer.largestRequest(), 10u);
  EXPECT_EQ(peer.consumed(), 10u);
}

TEST(ResponseBodyRead, ZeroLengthReadsNothing) {
  ScriptedReader peer(bytesOfText("x"));
  // A zero length makes the loop condition false at once, so the reader is never called even
  // though a byte is waiting.
  auto body = readHttpBody(peer.reader(), 0);
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(body->bytes.empty());
  EXPECT_EQ(peer.calls(), 0u);
}

TEST(ResponseBodyRead, EarlyCloseIsReported) {
  ScriptedReader peer(bytesOfText("abc"));
  // Only three bytes arrive for an announced eight: the partial body comes back with received at 3
  // and peer_closed set.
  auto body = readHttpBody(peer.reader(), 8);
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(body->peer_closed);
  EXPECT_EQ(body->received, 3u);
}

TEST(ResponseBodyRead, HostileLengthIsRefusedBeforeAnyAllocationOrRead) {
  // Just above the limit, 2^40 and the largest 64-bit value all fail with ResponseTooLarge after
  // zero reader calls. This shows the limit is checked before any allocation or read.
  for (std::uint64_t length : {kHttpMaxBodyBytes + 1, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    ScriptedReader peer(bytesOfText("abc"));
    auto body = readHttpBody(peer.reader(), length);
    ASSERT_FALSE(body.ok()) << length;
    EXPECT_EQ(body.error(), EngineError::ResponseTooLarge);
    EXPECT_EQ(peer.calls(), 0u);
  }
}

}  // namespace
}  // namespace varnel
