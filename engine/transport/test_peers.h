#pragma once

// Peers for the transport tests, all on loopback: child processes (TLS
// server, proxies) that are always killed at the end, a scripted TCP peer
// for byte-exact and hostile answers, an in-process TLS server, and a small
// certificate authority made with the openssl command.

#include <openssl/ssl.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnel::testing {

// A fresh directory under the system's temporary folder, removed with its
// contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs argv to completion (at most timeout_ms) with stdin from `input`;
// returns the exit status, -1 when it could not run or was killed.
int runCommand(const std::vector<std::string>& argv, const std::string& input = {}, int timeout_ms = 20000);

// A program started from argv with its output in log_path; killed (TERM,
// then KILL) and reaped at destruction.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& log_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  std::string output() const;
  // Writes to the child's standard input.
  void sendInput(const std::string& text);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string log_path_;
};

// A loopback TCP port that was free a moment ago.
std::uint16_t pickFreePort();
// Waits until something accepts on 127.0.0.1:port.
bool waitUntilAccepting(std::uint16_t port, int timeout_ms);

// Calls `connect` (0 when it connected, else its failure as a number) with
// the port of a loopback listener that never accepts until a call fails, and
// returns that failure: once the listener's accept
// queue is full a connect gets no answer at all, so a bounded connect
// times out. Gives up after a few calls.
int firstFailureAgainstFullBacklog(const std::function<int(std::uint16_t port)>& connect);

// A loopback listener that never accepts, with its accept queue filled:
// a TCP connect to it gets no answer at all while it exists.
class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// One accepted connection driven by a script of steps.
class ScriptedPeer {
 public:
  struct Step {
    std::size_t expect = 0;          // read exactly this many bytes first
    std::string expect_until;        // or read until this text has arrived
    std::vector<std::uint8_t> reply; // then send this
    bool close = false;              // then close the connection
  };

  explicit ScriptedPeer(std::vector<Step> steps);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Everything the client sent, once the client closed (or 5 s passed).
  std::vector<std::uint8_t> received();
  // Whether a client connected, waiting at most timeout_ms for one.
  bool accepted(int timeout_ms = 5000);

 private:
  void run(std::vector<Step> steps);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable accepted_changed_;
  std::vector<std::uint8_t> received_;
  bool accepted_ = false;
  std::atomic<bool> stop_{false};
};

std::vector<std::uint8_t> bytesOf(const std::string& text);

// Real proxies on 127.0.0.1, ready to accept when returned (null when they
// did not come up; the reason is in the log file inside dir).
std::unique_ptr<ChildProcess> startTinyproxy(const TempDir& dir, std::uint16_t port, const std::string& user = {},
                                             const std::string& password = {});
enum class DanteMethod { none, username };
std::unique_ptr<ChildProcess> startDanted(const TempDir& dir, std::uint16_t port, DanteMethod method);
// The system account the SOCKS5 user tests log in with (made when missing).
struct DanteAccount {
  std::string user;
  std::string password;
};
std::optional<DanteAccount> danteTestAccount();

// A certificate authority and the certificates the tests present, made
// once per test program.
struct TestPki {
  std::string ca_cert;
  std::string server_cert, server_key;          // CN localhost, SAN localhost and 127.0.0.1
  std::string wrong_name_cert, wrong_name_key;  // SAN other.invalid only
  std::string untrusted_cert, untrusted_key;    // self-signed, SAN localhost and 127.0.0.1
  std::string expired_cert;                     // server_key's, expired a day before it was issued
  std::string client_cert, client_key;          // signed by the CA
  std::string other_key;                        // matches no certificate

  static const TestPki& get();
  static std::string read(const std::string& path);
};

// A TLS server in this process for one connection: accepts, completes the
// handshake and hands the connection to `serve`.
class InProcessTlsServer {
 public:
  using Serve = std::function<void(SSL* ssl, int fd)>;
  // Listens on bind_address (a loopback IPv4 address) and port (0: any
  // free one), presenting the certificate and key files given (empty: the
  // test authority's certificate for localhost).
  InProcessTlsServer(Serve serve, int max_version = 0, const std::string& bind_address = "127.0.0.1",
                     std::uint16_t port = 0, const std::string& cert_file = {}, const std::string& key_file = {});
  ~InProcessTlsServer();
  std::uint16_t port() const { return port_; }
  // Waits for the connection to be served.
  void join();
  std::string serverName();  // the SNI the client sent

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::string server_name_;
};

}  // namespace varnel::testing
