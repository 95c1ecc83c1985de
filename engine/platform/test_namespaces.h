// Test helpers for real peers: named network namespaces that the tests make
// and remove, programs started in them, and a TAP device whose other end is
// a namespace's kernel. Everything needs root; callers skip without it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_command_runner.h"
#include "platform/process_runner.h"
#include "platform/sleep.h"

extern char** environ;

namespace varnel {

// Why namespaces cannot be made here, or nothing when they can.
inline std::optional<std::string> namespacesUnavailable() {
  if (::geteuid() != 0) return std::string("needs root for network namespaces");
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return std::string("no /dev/net/tun");
  return std::nullopt;
}

// Runs a program to its end (10 s at most); its exit code, -1 when it could
// not run or did not end by itself.
inline int runProgram(const std::vector<std::string>& argv) {
  Result<ProcessOutcome> outcome = systemProcessRunner().run(argv, 10000);
  if (!outcome || !outcome->exited) return -1;
  return outcome->exit_code;
}

// The standard output of a program (ip's listings), run from its argv.
inline std::string programOutput(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::waitpid(pid, nullptr, 0);
  }
  ::close(out[0]);
  return text;
}

class Namespace {
 public:
  explicit Namespace(const std::string& prefix) {
    static std::atomic<int> counter{0};
    name_ = prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    made_ = runProgram({"ip", "netns", "add", name_}) == 0;
  }
  ~Namespace() {
    if (made_) runProgram({"ip", "netns", "del", name_});
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool made() const { return made_; }
  const std::string& name() const { return name_; }

  // Runs fn on a thread inside the namespace; false when it could not enter.
  bool run(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread worker([&] {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    worker.join();
    return entered;
  }

  // argv run inside the namespace (ip netns exec).
  std::vector<std::string> exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return argv;
  }

 private:
  std::string name_;
  bool made_ = false;
};

// A program left running; ended (SIGTERM, then SIGKILL) when dropped.
class Background {
 public:
  Background() = default;
  explicit Background(const std::vector<std::string>& argv) { start(argv); }
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Its standard output and error go to output_file when one is named.
  bool start(const std::vector<std::string>& argv, const std::string& output_file = "") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output_file.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }
  // The exit code once it has ended by itself; nothing while it runs.
  std::optional<int> exited() {
    if (pid_ <= 0) return finished_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      finished_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return finished_;
  }
  // Takes over a process the caller started (ended like its own).
  void adopt(pid_t pid) {
    stop();
    pid_ = pid;
    finished_.reset();
  }
  // The process while it runs, -1 otherwise.
  pid_t pid() const { return pid_; }
  // SIGTERM, then SIGKILL after a second.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      sleepMs(10);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> finished_;
};

// A TAP interface of that name in the calling thread's namespace,
// non-blocking; its descriptor, or -1.
inline int openTap(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct ifreq request {};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs body on a thread inside a new unnamed namespace, which goes away with
// the thread; an error text when it could not be made.
// What the calling thread's namespace holds of the engine's routing: its
// rules and the routes of its tables, which all carry the engine's routing
// protocol, one line each as `ip` lists them; "" when there is none.
inline std::string engineRouting() {
  std::string found;
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"ip", "-4", "rule", "show"},
           {"ip", "-6", "rule", "show"},
           {"ip", "-4", "route", "show", "table", "all"},
           {"ip", "-6", "route", "show", "table", "all"}}) {
    std::istringstream lines(programOutput(argv));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("proto " + std::to_string(kRoutingProtocol)) != std::string::npos) found += line + "\n";
    }
  }
  return found;
}

// The table of the session whose tunnel interface has that name, as `ip`
// takes it; "" when there is no such interface.
inline std::string tunnelTable(const char* interface_name = "varnel-vpn") {
  const unsigned index = ::if_nametoindex(interface_name);
  return index == 0 ? std::string() : std::to_string(kTunnelTableBase + index);
}

// The routes of that session's table (`ip -4 route show table T`).
inline std::string tunnelTableRoutes(const char* interface_name = "varnel-vpn") {
  const std::string table = tunnelTable(interface_name);
  return table.empty() ? std::string() : programOutput({"ip", "-4", "route", "show", "table", table});
}

inline std::optional<std::string> runInNewNetworkNamespace(const std::function<void()>& body) {
  std::optional<std::string> failure;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    body();
  });
  worker.join();
  return failure;
}

// Polls until the condition holds or the time is up.
inline bool waitFor(const std::function<bool()>& condition, int limit_ms) {
  for (int waited = 0; waited < limit_ms; waited += 20) {
    if (condition()) return true;
    sleepMs(20);
  }
  return condition();
}

// A name server that takes every query and answers none until released,
// the only one of network and mount namespaces of their own: their lo is
// up, it listens on 127.0.0.1:53 there, and /etc/resolv.conf, bind-mounted
// for them alone, names it with the resolver's usual 5 s and two tries. The
// system resolver on a thread in them (and on every thread that thread
// starts) waits for it until its own time-outs. Released, it refuses every
// query so far and every later one, so lookups left waiting end at once.
class SilentNameServer {
 public:
  SilentNameServer() = default;
  ~SilentNameServer() {
    release();
    done_ = true;
    if (drain_.joinable()) drain_.join();
    if (socket_ >= 0) ::close(socket_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // Runs body on a new thread inside the namespaces, once per server; an
  // error text when they could not be made.
  std::optional<std::string> run(const std::function<void()>& body) {
    std::optional<std::string> failure;
    std::thread inside([&] {
      failure = enter();
      if (!failure) body();
    });
    inside.join();
    return failure;
  }

  // Whether a query has come in, waiting up to within_ms for one.
  bool queried(int within_ms) const {
    return waitFor([&] { return queries_.load() > 0; }, within_ms);
  }
  void release() { released_ = true; }
  // From now on, queries that come in are answered at once (an A record of
  // `address`, first dotted part most significant, for a query of type A;
  // no record for any other type), as a name server that is back up does;
  // the ones held before stay held until release().
  void answerNewQueries(std::uint32_t address) { answer_with_ = address; }

 private:
  // The answer to one query: its header and question, marked a response,
  // and for a query of type A one record of the address.
  static std::optional<std::vector<std::uint8_t>> answerTo(const std::vector<std::uint8_t>& query,
                                                           std::uint32_t address) {
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0) at += 1u + query[at];
    if (at + 5 > query.size()) return std::nullopt;
    std::vector<std::uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(at + 5));
    const bool type_a = out[at + 1] == 0 && out[at + 2] == 1;
    out[2] = static_cast<std::uint8_t>(0x80 | (out[2] & 0x01));  // a response, recursion as asked
    out[3] = 0x80;                                                // recursion available, no error
    out[6] = 0;
    out[7] = type_a ? 1 : 0;  // answers
    for (std::size_t i = 8; i < 12; ++i) out[i] = 0;  // no authority or additional records
    if (type_a) {
      const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4,
                                     static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                                     static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
      out.insert(out.end(), std::begin(record), std::end(record));
    }
    return out;
  }

  // Called on the thread that runs the body: the namespaces, the resolver
  // setting and the listening socket.
  std::optional<std::string> enter() {
    auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return failed("unshare");
    // Private, so the resolver setting below stays in these namespaces.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount --make-rprivate /");
    if (runProgram({"ip", "link", "set", "lo", "up"}) != 0) return std::string("ip link set lo up failed");
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return failed("bind 127.0.0.1:53");
    }
    static std::atomic<int> counter{0};
    const std::string setting =
        "/tmp/varnel-resolv-" + std::to_string(::getpid()) + "x" + std::to_string(counter++) + ".conf";
    {
      std::ofstream out(setting);
      out << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
      if (!out) return std::string("cannot write ") + setting;
    }
    const int mounted = ::mount(setting.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
    const std::optional<std::string> mount_failure =
        mounted == 0 ? std::nullopt : std::optional<std::string>(failed("mount --bind over /etc/resolv.conf"));
    ::unlink(setting.c_str());  // the mount holds the file on
    if (mount_failure) return mount_failure;
    drain_ = std::thread([this] { drain(); });
    return std::nullopt;
  }

  // Takes the queries; once released, answers each with its own bytes
  // marked as a response with the code REFUSED.
  void drain() {
    struct Query {
      std::vector<std::uint8_t> bytes;
      sockaddr_storage from{};
      socklen_t from_length = 0;
    };
    std::vector<Query> held;
    while (!done_) {
      pollfd p{socket_, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        Query query;
        query.bytes.resize(512);
        query.from_length = sizeof query.from;
        const ssize_t n = ::recvfrom(socket_, query.bytes.data(), query.bytes.size(), 0,
                                     reinterpret_cast<sockaddr*>(&query.from), &query.from_length);
        if (n >= 12) {
          query.bytes.resize(static_cast<std::size_t>(n));
          ++queries_;
          const std::uint32_t address = answer_with_.load();
          std::optional<std::vector<std::uint8_t>> answer;
          if (address != 0) answer = answerTo(query.bytes, address);
          if (answer) {
            ::sendto(socket_, answer->data(), answer->size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&query.from),
                     query.from_length);
          } else {
            held.push_back(std::move(query));
          }
        }
      }
      if (!released_) continue;
      for (Query& query : held) {
        query.bytes[2] |= 0x80;  // a response
        query.bytes[3] = 0x05;   // REFUSED
        ::sendto(socket_, query.bytes.data(), query.bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&query.from), query.from_length);
      }
      held.clear();
    }
  }

  int socket_ = -1;
  std::thread drain_;
  std::atomic<bool> done_{false};
  std::atomic<int> queries_{0};
  std::atomic<bool> released_{false};
  std::atomic<std::uint32_t> answer_with_{0};
};

// dnsmasq on one interface of a namespace: DHCP from <v4>.50 to <v4>.99 of a
// /24 with <v4>.1 as the router, DHCPv6 from <v6>100 to <v6>1ff of a /64,
// two-minute leases, its log in a file. Stopped when dropped.
class Dnsmasq {
 public:
  ~Dnsmasq() {
    process_.stop();
    if (!lease_file_.empty()) ::unlink(lease_file_.c_str());
    if (!log_file_.empty()) ::unlink(log_file_.c_str());
  }
  // An error text when it did not come up within 5 s.
  std::optional<std::string> start(const Namespace& ns, const std::string& interface_name, const std::string& v4,
                                   const std::string& v6) {
    lease_file_ = "/tmp/" + ns.name() + "-dnsmasq.leases";
    log_file_ = "/tmp/" + ns.name() + "-dnsmasq.log";
    if (!process_.start(ns.exec({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
                                 "--interface=" + interface_name, "--bind-interfaces", "--except-interface=lo",
                                 "--dhcp-range=" + v4 + "50," + v4 + "99,255.255.255.0,2m",
                                 "--dhcp-range=" + v6 + "100," + v6 + "1ff,64,2m",
                                 "--dhcp-option=option:router," + v4 + "1", "--dhcp-authoritative", "--no-ping",
                                 "--dhcp-leasefile=" + lease_file_, "--pid-file", "--user=root", "--log-dhcp",
                                 "--log-facility=" + log_file_}))) {
      return std::string("dnsmasq did not start");
    }
    if (!waitFor([&] { return log().find("DHCP, IP range") != std::string::npos; }, 5000)) {
      return "dnsmasq did not come up: " + log();
    }
    return std::nullopt;
  }
  std::string log() const { return fileText(log_file_); }

 private:
  Background process_;
  std::string lease_file_;
  std::string log_file_;
};

}  // namespace varnel
