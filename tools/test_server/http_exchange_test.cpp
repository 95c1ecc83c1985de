/*
 * Checks the HTTP request-head parser and the response builder. A table of heads is parsed one by
 * one: accepted forms must give the method, the path and the body length, and refused forms must
 * give the expected error. The response test looks at the raw bytes: the status line, then the
 * Content-Length header, then the body directly after the blank line.
 */
#include "http_exchange.h"

#include <gtest/gtest.h>

namespace varnel::testserver {
namespace {

// Each case holds one whole head, ending in a blank line, together with what parsing it must give.
TEST(RequestHead, ParsesOrRefusesEachForm) {
  struct Case {
    std::string name, head;
    bool ok;
    std::string method, path;
    std::uint64_t length;
    EngineError error;
  };
  const std::vector<Case> cases = {
      {"post_with_length", "POST /vpnsvc/vpn.cgi HTTP/1.1\r\nContent-Length: 12\r\n\r\n", true, "POST",
       "/vpnsvc/vpn.cgi", 12, {}},
      {"length_any_case_and_spaces", "POST /x HTTP/1.0\r\ncontent-LENGTH:   7  \r\n\r\n", true, "POST", "/x", 7, {}},
      {"get_without_length", "GET /api/VPN/dt1 HTTP/1.1\r\nHost: a\r\n\r\n", true, "GET", "/api/VPN/dt1", 0, {}},
      {"no_version", "GET /x\r\n\r\n", false, "", "", 0, EngineError::InvalidResponse},
      {"not_http", "GET /x SPDY/3\r\n\r\n", false, "", "", 0, EngineError::InvalidResponse},
      {"empty_path", "GET  HTTP/1.1\r\n\r\n", false, "", "", 0, EngineError::InvalidResponse},
      {"length_not_a_number", "POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", false, "", "", 0,
       EngineError::InvalidResponse},
      {"length_empty", "POST /x HTTP/1.1\r\nContent-Length:\r\n\r\n", false, "", "", 0, EngineError::InvalidResponse},
      {"length_over_limit", "POST /x HTTP/1.1\r\nContent-Length: 262145\r\n\r\n", false, "", "", 0,
       EngineError::ResponseTooLarge},
      {"length_overflowing", "POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, "", "", 0,
       EngineError::InvalidResponse},
  };
  for (const auto& c : cases) {
    // The length starts at 99, so the GET case, which expects 0, shows that the parser writes 0
    // when there is no Content-Length header.
    std::uint64_t length = 99;
    auto r = parseRequestHead(c.head, length);
    // ASSERT stops this case on a mismatch, so the code below never dereferences a failed result.
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r->method, c.method) << c.name;
      EXPECT_EQ(r->path, c.path) << c.name;
      EXPECT_EQ(length, c.length) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(RequestHead, ResponsesCarryTheirLength) {
  const std::uint8_t body[] = {1, 2, 3};
  // A three-byte body, so the header must read Content-Length: 3.
  auto bytes = buildResponse(200, "application/octet-stream", body);
  std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "HTTP/1.1 200 OK");
  // The search string covers the last header, the blank line and the raw body bytes, so it also
  // shows that nothing comes between the header and the body.
  EXPECT_NE(text.find("\r\nContent-Length: 3\r\n\r\n\x01\x02\x03"), std::string::npos);
}

}  // namespace
}  // namespace varnel::testserver
