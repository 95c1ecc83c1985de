#include "platform/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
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

class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutcome> run(std::span<const std::string> argv, std::uint32_t time_limit_ms) override {
    if (argv.empty() || argv[0].empty()) return EngineError::InvalidArgument;
    std::vector<char*> args;
    try {
      args.reserve(argv.size() + 1);
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
    } catch (const std::bad_alloc&) {
      return EngineError::OutOfMemory;
    }

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return EngineError::SystemResources;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return spawnError(rc);

    // The wait is bounded by the steady clock so a wall-clock step cannot
    // stretch or cut it.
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
};

}  // namespace

ProcessRunner& systemProcessRunner() {
  static SystemProcessRunner runner;
  return runner;
}

}  // namespace varnel
