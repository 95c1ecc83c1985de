#include "platform/process_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace varnel {
namespace {

TEST(ProcessRunner, ReportsExitCodes) {
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    bool exited;
    int exit_code;
  };
  const Row rows[] = {
      {"true", {"true"}, true, 0},
      {"false", {"false"}, true, 1},
      {"exit code passed on", {"sh", "-c", "exit 7"}, true, 7},
      {"absolute path", {"/bin/true"}, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto outcome = systemProcessRunner().run(row.argv, 5000);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->exited, row.exited);
    EXPECT_EQ(outcome->exit_code, row.exit_code);
    EXPECT_FALSE(outcome->timed_out);
  }
}

TEST(ProcessRunner, ArgumentsAreNeverInterpretedByAShell) {
  std::string marker = ::testing::TempDir() + "varnel_runner_marker";
  std::remove(marker.c_str());
  // Passed as one argument to echo: the ; and the redirection stay text.
  std::vector<std::string> argv = {"echo", "x; touch " + marker, "> " + marker};
  auto outcome = systemProcessRunner().run(argv, 5000);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_FALSE(std::ifstream(marker).good());
}

TEST(ProcessRunner, TimeLimitKillsTheProgram) {
  std::vector<std::string> argv = {"sleep", "30"};
  auto outcome = systemProcessRunner().run(argv, 100);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_FALSE(outcome->succeeded());
}

TEST(ProcessRunner, FailuresToStart) {
  std::vector<std::string> missing = {"varnel-no-such-program-here"};
  auto outcome = systemProcessRunner().run(missing, 1000);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), EngineError::FileNotFound);

  std::vector<std::string> empty;
  auto none = systemProcessRunner().run(empty, 1000);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), EngineError::InvalidArgument);
}

}  // namespace
}  // namespace varnel
