// TestServer: starts varnel-test-server for one test on a free loopback
// port, tells the test its port, certificate and what it saw, and stops it.
//
//   varnel::testing::TestServer server({.users = {{"alice", "secret"}}});
//   ASSERT_TRUE(server.start()) << server.error();
//   ... connect to 127.0.0.1:server.port(), hub server.hub() ...
//   EXPECT_TRUE(server.waitForEvent("login_accepted"));
//
// Link the CMake target varnel_test_server_fixture; it carries the path of
// the binary (VARNEL_TEST_SERVER_PATH) and builds the server first.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace varnel::testing {

struct TestServerConfig {
  std::string hub = "VPN";
  std::vector<std::pair<std::string, std::string>> users;  // name, password
  bool allow_anonymous = false;
  // Any further options of the server, for example
  // {"--misbehave", "login:refuse=9"} or {"--max-connections", "4"}.
  std::vector<std::string> extra_args;
  std::string binary = VARNEL_TEST_SERVER_PATH;
  // Put before the binary on the command line, for example
  // {"ip", "netns", "exec", "ns1"} to run the server inside a network
  // namespace (that command replaces itself with the server, so stop()
  // still signals the server).
  std::vector<std::string> launcher;
};

// The user alice with the password "Secret" on the hub "VPN", and the
// server's further options: the server of the tests that run whole sessions.
inline TestServerConfig aliceServer(std::vector<std::string> options = {}) {
  TestServerConfig config;
  config.users = {{"alice", "Secret"}};
  config.extra_args = std::move(options);
  return config;
}

class TestServer {
 public:
  TestServer() : TestServer(TestServerConfig{}) {}
  explicit TestServer(TestServerConfig config) : config_(std::move(config)) {
    char pattern[] = "/tmp/varnel-test-server-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) directory_ = pattern;
  }
  ~TestServer() {
    stop();
    if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
    }
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Starts the server and waits (at most 15 s) until it listens. False with
  // error() set when it could not start.
  bool start() { return startOn(0); }

  // Starts the server again, with the same options, on the port it had (a
  // client that retries finds it there).
  bool restart() {
    const std::uint16_t port = port_;
    stop();
    return startOn(port);
  }

  // Ends the server at once, as a crash or the kernel's out-of-memory kill
  // would: its sockets close without a word of its own.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool startOn(std::uint16_t port) {
    if (directory_.empty()) return fail("no temporary directory");
    std::vector<std::string> args = config_.launcher;
    const std::vector<std::string> own = {config_.binary,   "--port",   std::to_string(port), "--ready-file",
                                          path("ready"),    "--events-file", path("events"),   "--cert-out",
                                          path("cert.pem"), "--hub",         config_.hub};
    args.insert(args.end(), own.begin(), own.end());
    for (const auto& [name, password] : config_.users) {
      args.push_back("--user");
      args.push_back(name + ":" + password);
    }
    if (config_.allow_anonymous) args.push_back("--allow-anonymous");
    args.insert(args.end(), config_.extra_args.begin(), config_.extra_args.end());
    return startWith(args);
  }

  // Ends the server with SIGTERM (SIGKILL after 10 s) and reaps it; returns
  // the exit status, -1 when it was not running or had to be killed.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::string& hub() const { return config_.hub; }
  const std::string& error() const { return error_; }
  const std::string& directory() const { return directory_; }
  std::string path(std::string_view name) const { return directory_ + "/" + std::string(name); }
  // The server's certificate (PEM), for clients that verify it.
  std::string certificatePem() const { return readFile(path("cert.pem")); }
  // What the server printed on standard output and standard error.
  std::string output() const { return readFile(path("output.log")); }

  // The server's event lines so far ("<event> key=value ...").
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path("events")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Lines that start with `event` followed by a space or the end.
  std::vector<std::string> eventsNamed(std::string_view event) const {
    std::vector<std::string> found;
    for (const auto& line : events()) {
      if (line.rfind(event, 0) == 0 && (line.size() == event.size() || line[event.size()] == ' ')) {
        found.push_back(line);
      }
    }
    return found;
  }
  // Waits until an event line named `event` contains every one of `parts`.
  bool waitForEvent(std::string_view event, std::vector<std::string> parts = {}, int timeout_ms = 10000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (const auto& line : eventsNamed(event)) {
        bool all = true;
        for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits until at least `count` event lines named `event` exist.
  bool waitForEventCount(std::string_view event, std::size_t count, int timeout_ms = 10000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (eventsNamed(event).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Starts exactly `args` (args[0] the program, looked up on PATH when it
  // has no slash); the test owns the options, including --ready-file
  // path("ready").
  bool startWith(const std::vector<std::string>& args) {
    stop();
    port_ = 0;
    std::filesystem::remove(path("ready"));
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = path("output.log");
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return fail("cannot start " + args[0]);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = readFile(path("ready"));
      if (!text.empty() && text.back() == '\n') {
        port_ = static_cast<std::uint16_t>(std::strtoul(text.c_str(), nullptr, 10));
        return true;
      }
      if (!running()) {
        pid_ = -1;
        return fail("the server exited: " + output());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return fail("the server did not get ready: " + output());
  }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  static std::string readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TestServerConfig config_;
  std::string directory_;
  std::string error_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace varnel::testing
