#include "platform/process_runner.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace varnel {
namespace {

// Every test runs against both runners.
enum class RunnerKind { system, network_admin };

class ProcessRunners : public ::testing::TestWithParam<RunnerKind> {
 protected:
  ProcessRunner& runner() {
    return GetParam() == RunnerKind::system ? systemProcessRunner() : networkAdminProcessRunner();
  }
};

INSTANTIATE_TEST_SUITE_P(Both, ProcessRunners, ::testing::Values(RunnerKind::system, RunnerKind::network_admin),
                         [](const ::testing::TestParamInfo<RunnerKind>& info) {
                           return info.param == RunnerKind::system ? "System" : "NetworkAdmin";
                         });

TEST_P(ProcessRunners, ReportsExitCodes) {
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
    auto outcome = runner().run(row.argv, 5000);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->exited, row.exited);
    EXPECT_EQ(outcome->exit_code, row.exit_code);
    EXPECT_FALSE(outcome->timed_out);
  }
}

TEST_P(ProcessRunners, ArgumentsAreNeverInterpretedByAShell) {
  std::string marker = ::testing::TempDir() + "varnel_runner_marker";
  std::remove(marker.c_str());
  // Passed as one argument to echo: the ; and the redirection stay text.
  std::vector<std::string> argv = {"echo", "x; touch " + marker, "> " + marker};
  auto outcome = runner().run(argv, 5000);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_FALSE(std::ifstream(marker).good());
}

TEST_P(ProcessRunners, TimeLimitKillsTheProgram) {
  std::vector<std::string> argv = {"sleep", "30"};
  auto outcome = runner().run(argv, 100);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_FALSE(outcome->succeeded());
}

TEST_P(ProcessRunners, FailuresToStart) {
  std::vector<std::string> missing = {"varnel-no-such-program-here"};
  auto outcome = runner().run(missing, 1000);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), EngineError::FileNotFound);

  std::vector<std::string> empty;
  auto none = runner().run(empty, 1000);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), EngineError::InvalidArgument);
}

TEST_P(ProcessRunners, StandardStreamsGoToDevNull) {
  std::vector<std::string> argv = {"sh", "-c", "test \"$(readlink /proc/$$/fd/0)\" = /dev/null && "
                                               "test \"$(readlink /proc/$$/fd/1)\" = /dev/null && "
                                               "test \"$(readlink /proc/$$/fd/2)\" = /dev/null"};
  auto outcome = runner().run(argv, 5000);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->succeeded());
}

// The capability lines of a status file: CapInh, CapPrm, CapEff, CapBnd,
// CapAmb with their hexadecimal sets.
std::uint64_t capabilitySet(const std::string& status, const std::string& name) {
  std::size_t at = status.find(name + ":\t");
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
}

std::string statusText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr std::uint64_t kNetAdmin = std::uint64_t{1} << 12;

TEST(NetworkAdminProcessRunner, RaisesTheCapabilityInTheChildAlone) {
  std::string before = statusText("/proc/thread-self/status");
  if ((capabilitySet(before, "CapPrm") & kNetAdmin) == 0) GTEST_SKIP() << "this process may not hold CAP_NET_ADMIN";
  // grep tells by its exit code whether its own ambient set holds the
  // capability (and nothing else).
  std::vector<std::string> ambient = {"grep", "-q", "^CapAmb:\t0000000000001000$", "/proc/self/status"};
  auto raised = networkAdminProcessRunner().run(ambient, 5000);
  ASSERT_TRUE(raised.ok());
  EXPECT_TRUE(raised->succeeded());
  // Another program this process starts gets no ambient capability.
  auto plain = systemProcessRunner().run(ambient, 5000);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->exit_code, 1);
  std::vector<std::string> none = {"grep", "-q", "^CapAmb:\t0000000000000000$", "/proc/self/status"};
  auto checked = systemProcessRunner().run(none, 5000);
  ASSERT_TRUE(checked.ok());
  EXPECT_TRUE(checked->succeeded());
  // The process's own sets are as they were.
  std::string after = statusText("/proc/thread-self/status");
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_EQ(capabilitySet(after, set), capabilitySet(before, set)) << set;
  }
  EXPECT_EQ(capabilitySet(after, "CapAmb"), 0u);
}

// Makes the calling process what a normal user's program with the file
// capability cap_net_admin+ep is: the user nobody, CAP_NET_ADMIN permitted
// and effective when asked, nothing inheritable, nothing ambient.
bool becomeNobody(bool with_net_admin) {
  constexpr uid_t kNobody = 65534;
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) {
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (with_net_admin) {
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].permitted = CAP_TO_MASK(CAP_NET_ADMIN);
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective = CAP_TO_MASK(CAP_NET_ADMIN);
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Whether a program started by the runner holds exactly this effective and
// permitted set.
bool childHolds(ProcessRunner& runner, const std::string& set) {
  std::vector<std::string> argv = {"sh", "-c",
                                   "grep -q '^CapEff:\t" + set + "$' /proc/self/status && grep -q '^CapPrm:\t" + set +
                                       "$' /proc/self/status"};
  Result<ProcessOutcome> outcome = runner.run(argv, 5000);
  return outcome.ok() && outcome->succeeded();
}

TEST(NetworkAdminProcessRunner, AsANormalUserOnlyItsChildrenHoldTheCapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  constexpr const char* kOnlyNetAdmin = "0000000000001000";
  constexpr const char* kNone = "0000000000000000";
  struct Row {
    const char* name;
    bool with_net_admin;
    const char* admin_child;  // what a child of networkAdminProcessRunner holds
  };
  const Row rows[] = {
      {"the program holds CAP_NET_ADMIN", true, kOnlyNetAdmin},
      {"the program holds nothing", false, kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each case in a child process of its own, since the user cannot be
    // changed back. Its exit code carries one bit per failed check.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!becomeNobody(row.with_net_admin)) ::_exit(0x80);
      int failed = 0;
      if (!childHolds(networkAdminProcessRunner(), row.admin_child)) failed |= 1;
      if (!childHolds(systemProcessRunner(), kNone)) failed |= 2;
      // The program's own sets stay as they were: nothing raised for
      // itself, so nothing it starts otherwise inherits the capability.
      std::string own = statusText("/proc/thread-self/status");
      std::uint64_t expected = row.with_net_admin ? kNetAdmin : 0;
      if (capabilitySet(own, "CapEff") != expected || capabilitySet(own, "CapPrm") != expected) failed |= 4;
      if (capabilitySet(own, "CapInh") != 0 || capabilitySet(own, "CapAmb") != 0) failed |= 8;
      ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int failed = WEXITSTATUS(status);
    EXPECT_NE(failed, 0x80) << "could not become the user nobody";
    EXPECT_EQ(failed & 1, 0) << "a host command does not hold what the program may";
    EXPECT_EQ(failed & 2, 0) << "another program holds a capability";
    EXPECT_EQ(failed & 4, 0) << "the program's own effective or permitted set changed";
    EXPECT_EQ(failed & 8, 0) << "the program raised an inheritable or ambient capability";
  }
}

}  // namespace
}  // namespace varnel
