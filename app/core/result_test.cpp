/*
 * Checks both alternatives of Result through every accessor, and the exact text toString gives for
 * each Exception kind, including timeouts with hours and fractions.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include "core/gtest_qt_printers.h"

namespace app {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ResultTest, VariantsAndTheirProperties) {
  // A Success or Failure converts to Result<int> through its non-explicit constructors.
  const Result<int> ok = Success<int>{7};
  const Result<int> failed = Failure{Exception("no route")};

  EXPECT_TRUE(ok.isSuccess());
  EXPECT_FALSE(ok.isFailure());
  EXPECT_EQ(ok.valueOrNull(), 7);
  EXPECT_EQ(ok.errorOrNull(), std::nullopt);
  // ASSERT rather than EXPECT: a null pointer ends the test here instead of being dereferenced on
  // the next line.
  ASSERT_NE(ok.asSuccess(), nullptr);
  EXPECT_EQ(ok.asSuccess()->value, 7);
  EXPECT_EQ(ok.asFailure(), nullptr);

  EXPECT_FALSE(failed.isSuccess());
  EXPECT_TRUE(failed.isFailure());
  EXPECT_EQ(failed.valueOrNull(), std::nullopt);
  // Stops the test before the optional's -> is used while it is empty.
  ASSERT_TRUE(failed.errorOrNull().has_value());
  EXPECT_EQ(failed.errorOrNull()->message(), QStringLiteral("no route"));
  EXPECT_EQ(failed.asSuccess(), nullptr);
  ASSERT_NE(failed.asFailure(), nullptr);
}

TEST(ResultTest, ExceptionTextForms) {
  struct Row {
    const char* name;
    Exception error;
    const char* expected;
  };
  // Each row pairs a made exception with its whole expected text; the timeout rows show the hours
  // field unpadded, one digit for 1 and two for 10.
  const Row rows[] = {
      {"plain", Exception("Request failed"), "Exception: Request failed"},
      {"state", Exception::badState("Connection failed: VpnState.errorState"),
       "Bad state: Connection failed: VpnState.errorState"},
      {"unsupported", Exception::unsupported("reattach() is not supported on desktop platforms"),
       "Unsupported operation: reattach() is not supported on desktop platforms"},
      {"timeout 30 s", Exception::timeout(seconds{30}),
       "TimeoutException after 0:00:30.000000: Future not completed"},
      {"timeout with hours and fraction",
       Exception::timeout(seconds{3723} + microseconds{4005}),
       "TimeoutException after 1:02:03.004005: Future not completed"},
      {"timeout above ten hours", Exception::timeout(seconds{36000}),
       "TimeoutException after 10:00:00.000000: Future not completed"},
      {"format", Exception::format("\"hub\" is not a string"),
       "FormatException: \"hub\" is not a string"},
      {"range", Exception::range("no profile"), "RangeError: no profile"},
  };
  for (const Row& row : rows) {
    // Names the row in any failure reported inside this iteration.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.toString(), QString::fromUtf8(row.expected));
  }
}

}  // namespace
}  // namespace app
