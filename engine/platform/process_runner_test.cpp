#include "platform/process_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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

// A hexadecimal set of a status file: the capability lines (CapInh, CapPrm,
// CapEff, CapBnd, CapAmb) and the signal lines (SigBlk, SigIgn, SigCgt).
std::uint64_t statusSet(const std::string& status, const std::string& name) {
  std::size_t at = status.find(name + ":\t");
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
}

std::string statusText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr std::uint64_t kNetAdmin = std::uint64_t{1} << 12;

extern "C" void takeSignal(int) {}

std::uint64_t signalBit(int number) { return std::uint64_t{1} << (number - 1); }

// What the host may have in place when the engine runs a command: handlers
// for the signals that end it (the application ends on SIGTERM, SIGHUP and
// SIGINT), descriptors that close on exec, and signals blocked on the
// thread that runs the command (a host that takes its signals through
// signalfd blocks them on every thread). The command gets none of it: the
// handled signals at their default, nothing blocked, none of those
// descriptors; what the host ignores stays ignored.
TEST_P(ProcessRunners, AProgramGetsNoHandlerBlockedSignalOrDescriptorOfTheHost) {
  const int handled[] = {SIGTERM, SIGHUP, SIGINT, SIGUSR1};
  struct sigaction before[std::size(handled)];
  struct sigaction handler {};
  handler.sa_handler = takeSignal;
  sigemptyset(&handler.sa_mask);
  for (std::size_t i = 0; i < std::size(handled); ++i) ASSERT_EQ(::sigaction(handled[i], &handler, &before[i]), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  struct stat pipe_info {};
  ASSERT_EQ(::fstat(ends[0], &pipe_info), 0);
  // Each run of the test its own files: the two runners' cases run at once.
  const std::string own = ::testing::TempDir() + "varnel_runner_child_" + std::to_string(::getpid());
  const std::string status_file = own + "_status";
  const std::string fds_file = own + "_fds";
  std::remove(status_file.c_str());
  std::remove(fds_file.c_str());
  const std::uint64_t ignored = statusSet(statusText("/proc/self/status"), "SigIgn");
  bool ran = false;
  std::thread caller([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // cp and find hold no handler of their own, so what they show of
    // themselves is what they were started with.
    const std::vector<std::string> copy = {"cp", "/proc/self/status", status_file};
    const std::vector<std::string> list = {"find", "/proc/self/fd/", "-mindepth", "1", "-maxdepth", "1",
                                           "-fprintf", fds_file, "%l\\n"};
    auto copied = runner().run(copy, 5000);
    auto listed = runner().run(list, 5000);
    ran = copied.ok() && copied->succeeded() && listed.ok() && listed->succeeded();
  });
  caller.join();
  for (std::size_t i = 0; i < std::size(handled); ++i) ::sigaction(handled[i], &before[i], nullptr);
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_TRUE(ran);

  const std::string status = statusText(status_file);
  EXPECT_EQ(statusSet(status, "SigBlk"), 0u) << status;
  // The C library's own real-time signals (32 and 33) are its business.
  constexpr std::uint64_t kStandardSignals = (std::uint64_t{1} << 31) - 1;
  EXPECT_EQ(statusSet(status, "SigIgn") & kStandardSignals, ignored & kStandardSignals) << status;
  for (const int number : handled) EXPECT_EQ(statusSet(status, "SigCgt") & signalBit(number), 0u) << number;
  const std::string fds = statusText(fds_file);
  EXPECT_FALSE(fds.empty());
  EXPECT_EQ(fds.find("pipe:[" + std::to_string(pipe_info.st_ino) + "]"), std::string::npos) << fds;
  std::remove(status_file.c_str());
  std::remove(fds_file.c_str());
}

TEST(NetworkAdminProcessRunner, RaisesTheCapabilityInTheChildAlone) {
  std::string before = statusText("/proc/thread-self/status");
  if ((statusSet(before, "CapPrm") & kNetAdmin) == 0) GTEST_SKIP() << "this process may not hold CAP_NET_ADMIN";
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
    EXPECT_EQ(statusSet(after, set), statusSet(before, set)) << set;
  }
  EXPECT_EQ(statusSet(after, "CapAmb"), 0u);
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
      if (statusSet(own, "CapEff") != expected || statusSet(own, "CapPrm") != expected) failed |= 4;
      if (statusSet(own, "CapInh") != 0 || statusSet(own, "CapAmb") != 0) failed |= 8;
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
