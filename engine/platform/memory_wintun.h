// An adapter library held in memory, for tests that run without the
// privileges a TUN interface needs. It serves "wintun.dll" through the
// LibraryLoader interface with the same ten functions; the test plays the
// host's network stack: it injects packets that the engine then reads, and
// takes the packets the engine wrote. One instance may exist at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/library_loader.h"
#include "platform/wintun_api.h"

namespace varnel {

class MemoryWintun final : public LibraryLoader {
 public:
  struct Options {
    bool load_fails = false;
    std::string missing_function;  // this name is not found
    bool create_fails = false;
    int create_error = 0;  // the errno a failed create leaves, 0: none
    bool start_session_fails = false;
    // Bytes the engine may have written before the test takes them; 0: the
    // capacity the session was started with.
    std::size_t to_host_capacity = 0;
  };

  MemoryWintun();
  explicit MemoryWintun(Options options);
  ~MemoryWintun() override;
  MemoryWintun(const MemoryWintun&) = delete;
  MemoryWintun& operator=(const MemoryWintun&) = delete;

  LoadedLibrary* load(const char* file_name) override;
  void* symbol(LoadedLibrary* library, const char* name) override;
  void release(LoadedLibrary* library) override;

  // A packet from the host for the engine to read.
  void injectFromHost(std::span<const std::uint8_t> packet);
  // The packets the engine wrote, oldest first; they leave the ring.
  std::vector<std::vector<std::uint8_t>> takeToHost();

  struct Counts {
    int loads = 0;
    int releases = 0;
    int adapters_created = 0;
    int adapters_closed = 0;
    int sessions_started = 0;
    int sessions_ended = 0;
    std::string adapter_name;  // UTF-8 of the last create
    std::string tunnel_type;
    std::uint32_t capacity = 0;  // of the last session
  };
  Counts counts() const;
  bool sessionRunning() const;

  // The driver functions reach the live instance's state through this.
  struct State;
  static State* activeState();

 private:
  State* state_;
};

}  // namespace varnel
