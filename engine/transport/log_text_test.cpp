/*
 * Checks escapeLogText against a table of inputs, each run as a test named by its row. Plain text
 * and valid UTF-8 pass through unchanged. Line breaks, other controls, the backslash and each kind
 * of malformed or unsafe sequence come out as lower-case \xHH escapes.
 */
#include "transport/log_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace varnel {
namespace {

struct EscapeCase {
  const char* name;
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
  std::string input;
  std::string expected;
};

class LogTextEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogTextEscape, Escapes) { EXPECT_EQ(escapeLogText(GetParam().input), GetParam().expected); }

// NulTabAndDel passes an explicit length of 6 so the NUL stays in the string.
// BackslashIsEscapedToo shows that input which already looks like an escape has its backslash
// escaped, so it cannot pass for a real newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogTextEscape,
    ::testing::Values(
        EscapeCase{"PlainAsciiUnchanged", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
        EscapeCase{"LineBreaksCannotForgeLines", "a\r\nerror: forged", "a\\x0d\\x0aerror: forged"},
        EscapeCase{"NulTabAndDel", std::string("a\0b\tc\x7f", 6), "a\\x00b\\x09c\\x7f"},
        EscapeCase{"BackslashIsEscapedToo", "a\\x0a", "a\\x5cx0a"},
        EscapeCase{"ValidUtf8Kept", "\xE6\x97\xA5\xF0\x9F\x98\x80 \xC3\xA9", "\xE6\x97\xA5\xF0\x9F\x98\x80 \xC3\xA9"},
        EscapeCase{"LoneContinuationByte", "a\x80z", "a\\x80z"},
        EscapeCase{"TruncatedSequenceAtEnd", "ok\xE6\x97", "ok\\xe6\\x97"},
        EscapeCase{"OverlongSlash", "\xC0\xAF", "\\xc0\\xaf"},
        EscapeCase{"Surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"AboveUnicodeRange", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        EscapeCase{"C1Control", "\xC2\x85", "\\xc2\\x85"},
        EscapeCase{"LineSeparator", "a\xE2\x80\xA8" "b", "a\\xe2\\x80\\xa8b"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel
