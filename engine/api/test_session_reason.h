// For the tests of sessions that end on their own: the session's reason is
// its last error-level line, the one the host shows; it stands once in the
// log, and no error line follows it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/log_capture.h"
#include "varnel.h"

namespace varnel::testing {

inline std::string errorLines(const LogCapture& log) {
  std::string out;
  for (const LoggedLine& line : log.lines()) {
    if (line.level == VARNEL_LOG_ERROR) out += "  " + line.text + "\n";
  }
  return out;
}

inline ::testing::AssertionResult endsWithTheReason(const LogCapture& log, const std::string& reason) {
  std::string last;
  int named = 0;
  for (const LoggedLine& line : log.lines()) {
    if (line.level == VARNEL_LOG_ERROR) last = line.text;
    if (line.text == reason) ++named;
  }
  if (last == reason && named == 1) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "wanted the last error line \"" << reason << "\" once (" << named
                                       << " times); the error lines:\n"
                                       << errorLines(log);
}

inline ::testing::AssertionResult noErrorLine(const LogCapture& log) {
  const std::string lines = errorLines(log);
  if (lines.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error lines:\n" << lines;
}

}  // namespace varnel::testing
