// Starting a program from an argument list (never through a shell) and
// waiting for it within a time limit. The engine's host configuration runs
// its commands through a ProcessRunner so tests can record them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace varnel {

struct ProcessOutcome {
  bool exited = false;    // ended by itself (not by a signal or the time limit)
  int exit_code = -1;     // valid when exited
  int signal = 0;         // the signal that ended it, when not exited
  bool timed_out = false; // killed because the time limit passed

  bool succeeded() const { return exited && exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // argv[0] is the program (searched on PATH when it holds no slash); the
  // rest are its arguments, passed unchanged. Standard input and output go
  // to /dev/null. The program starts with the signals this process handles
  // at their default (those it ignores stay ignored) and none blocked,
  // whatever the calling thread blocks. A time limit of 0 waits without
  // limit. Fails when argv is empty or the program cannot be started.
  virtual Result<ProcessOutcome> run(std::span<const std::string> argv, std::uint32_t time_limit_ms) = 0;
};

ProcessRunner& systemProcessRunner();

// The same, for the host's network configuration: when this process is
// permitted CAP_NET_ADMIN (a normal user running a program that was granted
// it as a file capability), each program it starts gets the capability as
// an ambient one, raised in the child alone between fork and exec. The
// process's own capability sets stay as they are, and no other program it
// starts inherits the capability. Without it the children run without, as
// those of systemProcessRunner do.
ProcessRunner& networkAdminProcessRunner();

}  // namespace varnel
