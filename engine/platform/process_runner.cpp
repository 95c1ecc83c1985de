#include "platform/process_runner.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "platform/sleep.h"

extern char** environ;

namespace varnel {
namespace {

EngineError spawnError(int code) {
  switch (code) {
    case ENOENT:
      return EngineError::FileNotFound;
    case EACCES:
    case EPERM:
      return EngineError::PermissionDenied;
    case ENOEXEC:
      return EngineError::InvalidExe;
    case ENOMEM:
    case EAGAIN:
      return EngineError::SystemResources;
    default:
      return EngineError::ProcessCreationFailed;
  }
}

ProcessOutcome outcomeOf(int status) {
  ProcessOutcome outcome;
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

Result<std::vector<char*>> argumentVector(std::span<const std::string> argv) {
  if (argv.empty() || argv[0].empty()) return EngineError::InvalidArgument;
  std::vector<char*> args;
  try {
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
  return args;
}

// Waits for the child, within the time limit when there is one (SIGKILL at
// the limit). The wait is bounded by the steady clock so a wall-clock step
// cannot stretch or cut it.
Result<ProcessOutcome> waitFor(pid_t pid, std::uint32_t time_limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(time_limit_ms);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, time_limit_ms == 0 ? 0 : WNOHANG);
    if (done == pid) return outcomeOf(status);
    if (done < 0 && errno != EINTR) return EngineError::ProcessWaitFailed;
    if (time_limit_ms != 0 && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ProcessOutcome outcome = outcomeOf(status);
      outcome.exited = false;
      outcome.timed_out = true;
      return outcome;
    }
    if (done == 0) sleepMs(5);
  }
}

class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutcome> run(std::span<const std::string> argv, std::uint32_t time_limit_ms) override {
    Result<std::vector<char*>> args = argumentVector(argv);
    if (!args) return args.error();
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return EngineError::SystemResources;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The program starts with no signal blocked, whatever the calling
    // thread blocks; exec puts the handled ones back to their default.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return EngineError::SystemResources;
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, (*args)[0], &actions, &attributes, args->data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return spawnError(rc);
    return waitFor(pid, time_limit_ms);
  }
};

// The program's file: argv[0] itself when it holds a slash, else the first
// executable of that name on PATH (the usual places without one).
Result<std::string> programFile(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  int first_error = ENOENT;
  while (true) {
    std::size_t end = dirs.find(':');
    std::string_view dir = dirs.substr(0, end);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      first_error = EACCES;
    }
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return spawnError(first_error);
}

// The capability sets of the calling thread with CAP_NET_ADMIN added to the
// inheritable set, or nothing when the thread is not permitted to hold it.
struct CapabilitySets {
  __user_cap_header_struct header{};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

std::optional<CapabilitySets> inheritableNetAdmin() {
  CapabilitySets sets;
  sets.header.version = _LINUX_CAPABILITY_VERSION_3;
  sets.header.pid = 0;
  if (::syscall(SYS_capget, &sets.header, sets.data) != 0) return std::nullopt;
  unsigned index = CAP_TO_INDEX(CAP_NET_ADMIN);
  if ((sets.data[index].permitted & CAP_TO_MASK(CAP_NET_ADMIN)) == 0) return std::nullopt;
  sets.data[index].inheritable |= CAP_TO_MASK(CAP_NET_ADMIN);
  return sets;
}

// Starts programs with fork and exec, so the child can raise CAP_NET_ADMIN
// as an ambient capability for itself between the two: the ambient set
// survives exec of a program without file capabilities, the process's own
// sets never change, and nothing else it starts gets the capability.
class NetworkAdminProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutcome> run(std::span<const std::string> argv, std::uint32_t time_limit_ms) override {
    Result<std::vector<char*>> args = argumentVector(argv);
    if (!args) return args.error();
    Result<std::string> file = programFile(argv[0]);
    if (!file) return file.error();
    std::optional<CapabilitySets> raise = inheritableNetAdmin();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return EngineError::SystemResources;
    // No handler of this process may run in the child before exec.
    sigset_t all;
    sigset_t before;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child: async-signal-safe calls only, until exec. What this
      // process handles goes back to its default (what it ignores stays
      // ignored, as exec keeps it), and the program starts with no signal
      // blocked, whatever the calling thread blocks.
      for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
            action.sa_handler != SIG_IGN) {
          action.sa_handler = SIG_DFL;
          action.sa_flags = 0;
          ::sigaction(signal, &action, nullptr);
        }
      }
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int null_in = ::open("/dev/null", O_RDONLY);
      int null_out = ::open("/dev/null", O_WRONLY);
      if (null_in < 0 || null_out < 0 || ::dup2(null_in, STDIN_FILENO) < 0 || ::dup2(null_out, STDOUT_FILENO) < 0 ||
          ::dup2(null_out, STDERR_FILENO) < 0) {
        int code = errno;
        (void)!::write(report[1], &code, sizeof code);
        ::_exit(127);
      }
      if (null_in > STDERR_FILENO) ::close(null_in);
      if (null_out > STDERR_FILENO) ::close(null_out);
      if (raise && ::syscall(SYS_capset, &raise->header, raise->data) == 0) {
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0);
      }
      ::execve(file->c_str(), args->data(), environ);
      int code = errno;
      (void)!::write(report[1], &code, sizeof code);
      ::_exit(127);
    }
    int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      return spawnError(fork_error);
    }
    int code = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof code)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return spawnError(code);
    }
    return waitFor(pid, time_limit_ms);
  }
};

}  // namespace

ProcessRunner& systemProcessRunner() {
  static SystemProcessRunner runner;
  return runner;
}

ProcessRunner& networkAdminProcessRunner() {
  static NetworkAdminProcessRunner runner;
  return runner;
}

}  // namespace varnel
