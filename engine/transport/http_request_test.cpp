/*
 * Tests the request side of the handshake against a scripted writer. Covered are the exact
 * signature upload with and without overrides, the signature image's GIF structure and digest, the
 * exact Pack request head and the date formatter, and the retry rule of sendCompletely. A counting
 * sleep function replaces real pauses. Its global tallies are reset before each fixture test, so a
 * test sees only its own sleeps.
 */
#include "transport/http_request.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <ostream>
#include <string>

#include "transport/http_signature_image.h"
#include "transport/test_hex.h"
#include "transport/test_scripted_peer.h"

namespace varnel {
namespace {

using testing::ScriptedWriter;

// Shared by every test that passes countSleep. HttpRequestTest::SetUp zeroes them, so only suites
// derived from it can rely on their values.
unsigned g_sleeps = 0;
std::uint32_t g_slept_ms = 0;
void countSleep(std::uint32_t ms) {
  ++g_sleeps;
  g_slept_ms += ms;
}

class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sleeps = 0;
    g_slept_ms = 0;
  }
};

// The signature image as a string, so it can be appended to the expected head text.
std::string imageText() {
  const auto image = signatureImage();
  return {reinterpret_cast<const char*>(image.data()), image.size()};
}

// ---- signature upload ----

struct SignatureCase {
  const char* name;
  std::optional<HttpRequestOptions> options;
  std::string expected;
  friend void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }
};

// Sets every signature override and also a Pack path, which the expected upload shows has no
// effect on the signature request.
HttpRequestOptions overridden() {
  HttpRequestOptions o;
  o.signature_request_path = "/alt/connect";
  o.signature_content_type = "image/gif";
  o.signature_body = std::vector<std::uint8_t>{'G', 'I', 'F'};
  o.pack_request_path = "/ignored/here";
  return o;
}

class SignatureUpload : public HttpRequestTest, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(SignatureUpload, SendsExactHeadThenBody) {
  ScriptedWriter peer;
  const auto& options = GetParam().options;
  // The host goes into the Host line verbatim, and the options pointer is null for the NoOptions
  // case.
  ASSERT_TRUE(uploadSignature(peer.writer(), "192.0.2.7:443", options ? &*options : nullptr, &countSleep).ok());
  EXPECT_EQ(peer.receivedText(), GetParam().expected);
}

// 1411 is the size of the built-in image, which the SignatureImage test below checks.
const std::string kDefaultSignatureHead =
    "POST /vpnsvc/connect.cgi HTTP/1.1\r\n"
    "Host: 192.0.2.7:443\r\n"
    "Content-Type: image/jpeg\r\n"
    "Connection: Keep-Alive\r\n"
    "Content-Length: 1411\r\n"
    "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SignatureUpload,
    ::testing::Values(SignatureCase{"NoOptions", std::nullopt, kDefaultSignatureHead + imageText()},
                      SignatureCase{"OptionsAllUnset", HttpRequestOptions{}, kDefaultSignatureHead + imageText()},
                      SignatureCase{"OptionsOverride", overridden(),
                                    "POST /alt/connect HTTP/1.1\r\n"
                                    "Host: 192.0.2.7:443\r\n"
                                    "Content-Type: image/gif\r\n"
                                    "Connection: Keep-Alive\r\n"
                                    "Content-Length: 3\r\n"
                                    "\r\n"
                                    "GIF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignatureImage, IsAWellFormedGifOfTheExpectedLength) {
  const auto image = signatureImage();
  ASSERT_EQ(image.size(), 1411u);
  ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(image.data()), 6), "GIF89a");
  // Walk the blocks: global colour table, extensions and image data, then
  // the trailer must be the very last byte.
  std::size_t pos = 13;
  // The six signature bytes plus the seven-byte logical screen descriptor put the first block at
  // offset 13. Byte 10 packs the global colour table flag (0x80) and a size n in its low three
  // bits. The table has 2^(n+1) three-byte entries, which 2u << n computes: n = 7 gives 256
  // entries, or 768 bytes.
  if (image[10] & 0x80) pos += 3u * (2u << (image[10] & 7));
  bool saw_image = false;
  while (pos < image.size() && image[pos] != 0x3B) {
    if (image[pos] == 0x21) {
      // An extension skips its introducer and label byte, then its data sub-blocks.
      pos += 2;
    } else {
      ASSERT_EQ(image[pos], 0x2C) << "at " << pos;
      saw_image = true;
      pos += 11;  // descriptor and LZW minimum code size
    }
    while (pos < image.size() && image[pos] != 0) pos += image[pos] + 1u;
    ++pos;
  }
  EXPECT_TRUE(saw_image);
  // The walk must stop on 0x3B exactly at the last byte; stopping earlier or running off the end
  // fails here.
  EXPECT_EQ(pos, image.size() - 1);
}

// The servers check the upload byte for byte, so the image never changes.
TEST(SignatureImage, EveryByteIsTheKnownImage) {
  const auto image = signatureImage();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // EVP_Digest returns 1 on success. The 32-byte SHA-256 digest is compared as lowercase hex.
  ASSERT_EQ(EVP_Digest(image.data(), image.size(), digest, &digest_length, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(testing::toHex(std::vector<std::uint8_t>(digest, digest + digest_length)),
            "7695b3155c27bc73f909fb4713c5a170d5bee9881f4297c6b3693c2d2aa90787");
}

// ---- Pack request head and its date ----

TEST_F(HttpRequestTest, PackRequestHeadIsExact) {
  // 5000 ms after the epoch, so the Date line reads 00:00:05 on 1 Jan 1970.
  ManualClock clock(5000);
  // A bracketed IPv6 host with a port goes into the Host line unchanged.
  auto head = writePackHttpRequest("[2001:db8::1]:5555", 123, nullptr, clock);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head,
            "POST /vpnsvc/vpn.cgi HTTP/1.1\r\n"
            "Date: Thu, 01 Jan 1970 00:00:05 GMT\r\n"
            "Host: [2001:db8::1]:5555\r\n"
            "Keep-Alive: timeout=15; max=19\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Content-Length: 123\r\n"
            "\r\n");

  HttpRequestOptions options;
  options.pack_request_path = "/other.cgi";
  options.pack_content_type = "application/x-pack";
  // The check covers the request line and the content type line followed directly by
  // Content-Length.
  auto custom = writePackHttpRequest("h", 0, &options, clock);
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->substr(0, custom->find("\r\n")), "POST /other.cgi HTTP/1.1");
  EXPECT_NE(custom->find("Content-Type: application/x-pack\r\nContent-Length: 0\r\n\r\n"), std::string::npos);
}

struct DateCase {
  const char* name;
  std::int64_t unix_ms;
  const char* expected;
  friend void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }
};

class HttpDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(HttpDate, Formats) { EXPECT_EQ(formatHttpDate(GetParam().unix_ms), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, HttpDate,
                         ::testing::Values(DateCase{"FiveSecondsAfterEpoch", 5000, "Thu, 01 Jan 1970 00:00:05 GMT"},
                                           DateCase{"MillisecondsRoundDown", 5999, "Thu, 01 Jan 1970 00:00:05 GMT"},
                                           DateCase{"LeapDay", 1709208184000, "Thu, 29 Feb 2024 12:03:04 GMT"},
                                           DateCase{"CenturyLeapYear", 951868800000, "Wed, 01 Mar 2000 00:00:00 GMT"},
                                           DateCase{"Friday", 1234567890000, "Fri, 13 Feb 2009 23:31:30 GMT"},
                                           DateCase{"Recent", 1797403794000, "Wed, 16 Dec 2026 06:49:54 GMT"},
                                           DateCase{"BeforeEpoch", -1000, "Wed, 31 Dec 1969 23:59:59 GMT"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- sending completely ----

struct SendCase {
  const char* name;
  std::function<void(ScriptedWriter&)> script;
  std::optional<EngineError> error;  // none: the whole request arrives
  unsigned sleeps;
  friend void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }
};

class SendCompletely : public HttpRequestTest, public ::testing::WithParamInterface<SendCase> {};

const std::vector<std::uint8_t> kBody{1, 2, 3, 4, 5, 6, 7, 8, 9};

TEST_P(SendCompletely, FollowsTheRetryRule) {
  ScriptedWriter peer;
  GetParam().script(peer);
  ManualClock clock(0);
  // Each case scripts the writer, then sends a Pack request with a nine-byte body. Each sleep must
  // be 10 ms, so the total slept is 10 times the number of sleeps.
  auto sent = sendPackOverHttp(peer.writer(), "h", kBody, clock, &countSleep);
  EXPECT_EQ(g_sleeps, GetParam().sleeps);
  EXPECT_EQ(g_slept_ms, 10 * GetParam().sleeps);
  if (GetParam().error) {
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), *GetParam().error);
    return;
  }
  ASSERT_TRUE(sent.ok());
  // The same clock gives the same Date line, so the expected bytes can be rebuilt here.
  auto head = writePackHttpRequest("h", kBody.size(), nullptr, clock);
  std::string expected = *head;
  expected.append(kBody.begin(), kBody.end());
  EXPECT_EQ(peer.receivedText(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendCompletely,
    ::testing::Values(
        SendCase{"AllAtOnce", [](ScriptedWriter&) {}, std::nullopt, 0},
        SendCase{"OneByteAtATime",
                 [](ScriptedWriter& w) {
                   // There are more one-byte acceptances than head and body bytes together, so
                   // every write advances by one and no sleep happens.
                   for (int i = 0; i < 300; ++i) w.script({ScriptedWriter::accept(1)});
                 },
                 std::nullopt, 0},
        SendCase{"HundredZeroWritesThenData", [](ScriptedWriter& w) { w.scriptZeros(100); }, std::nullopt, 100},
        SendCase{"HundredAndOneZeroWrites", [](ScriptedWriter& w) { w.scriptZeros(101); },
                 EngineError::ConnectionClosed, 100},
        SendCase{"ProgressResetsTheCount",
                 [](ScriptedWriter& w) {
                   // Two runs of 100 zero writes are separated by progress. Each run stays within
                   // the limit because the single accepted byte resets the counter, giving 200
                   // sleeps.
                   w.scriptZeros(100);
                   w.script({ScriptedWriter::accept(1)});
                   w.scriptZeros(100);
                 },
                 std::nullopt, 200},
        SendCase{"CountRunsAcrossHeadAndBody",
                 [](ScriptedWriter& w) {
                   // The accept(1000) ends the head, which is shorter than 1000 bytes. The second
                   // run of zeros then falls in the body's own send, for 200 sleeps in all.
                   w.script({ScriptedWriter::accept(1)});
                   w.scriptZeros(100);
                   w.script({ScriptedWriter::accept(1000)});
                   w.scriptZeros(100);
                 },
                 std::nullopt, 200},
        SendCase{"WriteErrorEndsTheSend",
                 [](ScriptedWriter& w) { w.script({ScriptedWriter::accept(4), ScriptedWriter::fail(EngineError::BrokenPipe)}); },
                 EngineError::BrokenPipe, 0},
        SendCase{"ZeroThenError",
                 [](ScriptedWriter& w) {
                   // Three zero writes sleep three times, then the error is returned as it is.
                   w.scriptZeros(3);
                   w.script({ScriptedWriter::fail(EngineError::WouldBlock)});
                 },
                 EngineError::WouldBlock, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpRequestTest, FailedHeadSendsNoBody) {
  ScriptedWriter peer;
  // Ten head bytes are taken, then the write fails. Exactly two writer calls show that the body
  // was never offered.
  peer.script({ScriptedWriter::accept(10), ScriptedWriter::fail(EngineError::ConnectionResetByPeer)});
  auto sent = uploadSignature(peer.writer(), "h", nullptr, &countSleep);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), EngineError::ConnectionResetByPeer);
  EXPECT_EQ(peer.received().size(), 10u);
  EXPECT_EQ(peer.calls(), 2u);
}

TEST_F(HttpRequestTest, EmptyBodySendsOnlyTheHead) {
  ScriptedWriter peer;
  ManualClock clock(0);
  // An empty body makes the second sendCompletely return without calling the writer, so the one
  // call carries the whole head.
  ASSERT_TRUE(sendPackOverHttp(peer.writer(), "h", {}, clock, &countSleep).ok());
  EXPECT_EQ(peer.calls(), 1u);
  EXPECT_EQ(peer.receivedText(), writePackHttpRequest("h", 0, nullptr, clock).value());
}

}  // namespace
}  // namespace varnel
