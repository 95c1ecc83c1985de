/*
 * Test fixtures for the transport code: loopback listeners, a scripted peer and a TLS server that
 * each run on their own thread, external proxy programs started as child processes, and a
 * certificate set made with the openssl command. Child processes run in their own process group
 * and die with their parent, and stopChild ends the whole group with SIGTERM, then SIGKILL after
 * three seconds. ScriptedPeer and InProcessTlsServer each accept a single connection on a
 * background thread, and their destructors join that thread before closing the listener.
 * TestPki::get builds or reuses the certificate files once per program.
 */
#include "transport/test_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>

#include "transport/tls_socket_bio.h"

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace varnel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so that a passed deadline gives poll a zero wait rather than a negative one, which
// poll would treat as waiting forever.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A port of 0 in *port asks the system for a free port, and the bound port is written back, so
// callers read *port after the call; a backlog of 0 is used by callers that want a queue that
// fills at once.
int listenLoopback(std::uint16_t* port, int backlog = 16, const char* address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Waits in short slices so that an owner going away is noticed.
bool readableWithin(int fd, int timeout_ms, const std::atomic<bool>* stop) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (stop != nullptr && stop->load()) {
      return false;
    }
    // Slices of at most 50 ms bound how late a raised stop is noticed; a poll that fails or is
    // interrupted simply retries until the deadline.
    const int slice = std::min(msLeft(deadline), 50);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, slice) > 0) {
      return true;
    }
    // Checked after the poll, so a timeout of 0 still polls once before giving up.
    if (msLeft(deadline) == 0) {
      return false;
    }
  }
}

// Returns -1 on timeout or stop, the same value as a failed accept4, so callers test one value.
int acceptWithin(int listen_fd, int timeout_ms, const std::atomic<bool>* stop = nullptr) {
  if (!readableWithin(listen_fd, timeout_ms, stop)) {
    return -1;
  }
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// The argv strings are borrowed, not copied, and must outlive the exec; the child takes stdin_fd
// as standard input and out_fd as both standard output and error, and exits with 127 if no program
// could be started.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  // Taken before fork so the child can tell whether its parent died before the death signal was
  // armed; getppid then differs and the child exits.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // A test that dies must not leave its peers running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(127);
    }
    if (stdin_fd >= 0) {
      ::dup2(stdin_fd, 0);
    }
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
    }
    ::execvp(args[0], args.data());
    // Administration programs live in sbin, which a plain user's PATH lacks.
    if (std::strchr(args[0], '/') == nullptr) {
      const std::string in_sbin = std::string("/usr/sbin/") + args[0];
      ::execv(in_sbin.c_str(), args.data());
    }
    ::_exit(127);
  }
  // The group is set from both sides, so it exists before either process relies on it, whichever
  // one runs first.
  if (pid > 0) {
    ::setpgid(pid, pid);
  }
  return pid;
}

// Signals the group (negative pid) and the process itself, polls for exit every 10 ms, and after
// three seconds escalates to SIGKILL and reaps the child with a blocking wait.
void stopChild(pid_t pid) {
  if (pid <= 0) {
    return;
  }
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Helpers the child forked into its group go too.
  ::kill(-pid, SIGKILL);
}

}  // namespace

// mkdtemp replaces the trailing XXXXXX in place, which is why pattern is a mutable string; the
// destructor removes the directory and everything in it, ignoring errors.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "varnel-transport-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Returns the exit code, or -1 for a pipe failure, a failed fork, death by a signal, or a run past
// timeout_ms, after which the child's group is stopped; the child's output is discarded to
// /dev/null.
int runCommand(const std::vector<std::string>& argv, const std::string& input, int timeout_ms) {
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    return -1;
  }
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = spawn(argv, in_pipe[0], devnull);
  ::close(in_pipe[0]);
  ::close(devnull);
  if (pid < 0) {
    ::close(in_pipe[1]);
    return -1;
  }
  // The input is written once and the pipe then closed, which gives the child end-of-file on
  // standard input; otherwise a program reading to the end would wait until the timeout.
  if (!input.empty()) {
    [[maybe_unused]] ssize_t n = ::write(in_pipe[1], input.data(), input.size());
  }
  ::close(in_pipe[1]);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() > deadline) {
      stopChild(pid);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The child's output and errors go to log_path, truncated first; stdin_fd_ keeps the write end of
// a pipe to its standard input for sendInput, and the destructor closes it before stopping the
// child.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& log_path)
    : log_path_(log_path) {
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn(argv, in_pipe[0], out);
  ::close(in_pipe[0]);
  ::close(out);
  stdin_fd_ = in_pipe[1];
}

ChildProcess::~ChildProcess() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
  }
  stopChild(pid_);
}

// waitpid with WNOHANG returns 0 only while the child lives; once the child has exited, this call
// reaps it, and later calls report it as gone.
bool ChildProcess::running() {
  int status = 0;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::string ChildProcess::output() const { return TestPki::read(log_path_); }

void ChildProcess::sendInput(const std::string& text) {
  [[maybe_unused]] ssize_t n = ::write(stdin_fd_, text.data(), text.size());
}

// Binds port 0, reads the port it was given and closes the socket, so the port is free at return
// but not reserved, and another process may take it before the caller binds.
std::uint16_t pickFreePort() {
  std::uint16_t port = 0;
  int fd = listenLoopback(&port);
  ::close(fd);
  return port;
}

// Tries a fresh blocking connect to the loopback port every 20 ms until one succeeds or the
// deadline passes.
bool waitUntilAccepting(std::uint16_t port, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (ok) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Runs the given connect at most 8 times against a backlog-0 listener that never accepts, and
// returns the first nonzero result, or 0 if all 8 returned 0.
int firstFailureAgainstFullBacklog(const std::function<int(std::uint16_t port)>& connect) {
  std::uint16_t port = 0;
  const int listener = listenLoopback(&port, 0);
  int failure = 0;
  for (int i = 0; i < 8 && failure == 0; ++i) {
    failure = connect(port);
  }
  ::close(listener);
  return failure;
}

// Fills the queue of a never-accepting backlog-0 listener with up to 8 nonblocking connects, which
// stay open in fillers_ until destruction.
UnansweredListener::UnansweredListener() {
  listen_fd_ = listenLoopback(&port_, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  // Connects that complete take the queue's places; the first one left
  // without an answer shows that it is full.
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fillers_.push_back(fd);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    pollfd p{fd, POLLOUT, 0};
    // A connect that is not writable within 200 ms is taken as not completed, so filling stops;
    // that socket is still kept in fillers_ and closed with the others.
    if (::poll(&p, 1, 200) == 0) {
      break;
    }
  }
}

UnansweredListener::~UnansweredListener() {
  for (int fd : fillers_) {
    ::close(fd);
  }
  ::close(listen_fd_);
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The listener is bound before the thread starts, so port_ is valid as soon as the constructor
// returns, and a client may connect even before run reaches its accept.
ScriptedPeer::ScriptedPeer(std::vector<Step> steps) {
  listen_fd_ = listenLoopback(&port_);
  thread_ = std::thread([this, steps = std::move(steps)]() mutable { run(std::move(steps)); });
}

// Raising stop_ makes the accept wait and each read wait in run return within one 50 ms slice, so
// the join does not sit out the 5-second limits.
ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  ::close(listen_fd_);
}

// Plays the steps in order on one accepted connection: each step waits for a fixed byte count, or
// for a marker text past what earlier steps consumed, then sends its reply and may close. All
// reads share one 5-second deadline; after the last step it keeps reading until the peer closes,
// so received() holds everything the client sent.
void ScriptedPeer::run(std::vector<Step> steps) {
  int fd = acceptWithin(listen_fd_, 5000, &stop_);
  if (fd < 0) {
    return;
  }
  {
    std::lock_guard guard(mutex_);
    accepted_ = true;
  }
  // Notified after the lock is released; accepted() waits on this to learn that a client's connect
  // reached this peer.
  accepted_changed_.notify_all();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<std::uint8_t> got;
  auto readMore = [&]() {
    if (!readableWithin(fd, msLeft(deadline), &stop_)) {
      return false;
    }
    std::uint8_t buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      return false;
    }
    got.insert(got.end(), buf, buf + n);
    std::lock_guard guard(mutex_);
    // A copy of every byte read so far is published under the lock after each read, so what
    // arrived before a timeout or close is still reported.
    received_ = got;
    return true;
  };
  std::size_t consumed = 0;
  bool open = true;
  for (const Step& step : steps) {
    if (step.expect > 0) {
      // A closed or timed-out stream ends the wait, but consumed still advances, so later steps
      // carry on with what was received.
      while (open && got.size() < consumed + step.expect) {
        open = readMore();
      }
      consumed += step.expect;
    } else if (!step.expect_until.empty()) {
      for (;;) {
        // The search starts at consumed, clamped to what was received; for example, with consumed
        // at 10 and only 6 bytes got, seen is empty.
        std::string_view seen(reinterpret_cast<const char*>(got.data()) + std::min(consumed, got.size()),
                              got.size() - std::min(consumed, got.size()));
        if (auto at = seen.find(step.expect_until); at != std::string_view::npos) {
          // Consumes up to and including the marker, so any bytes after it are left for the next
          // step.
          consumed += at + step.expect_until.size();
          break;
        }
        // Stops waiting once the stream is closed or times out; the step's reply is still sent.
        if (!open || !(open = readMore())) {
          break;
        }
      }
    }
    if (!step.reply.empty()) {
      ::send(fd, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
    }
    // A closing step ends the script at once, and later steps are not run.
    if (step.close) {
      ::close(fd);
      return;
    }
  }
  while (open && readMore()) {
  }
  ::close(fd);
}

// Joins the peer thread first, so the call waits until the script and its final reads are over.
std::vector<std::uint8_t> ScriptedPeer::received() {
  if (thread_.joinable()) {
    thread_.join();
  }
  std::lock_guard guard(mutex_);
  return received_;
}

// Waits up to timeout_ms for run to accept a connection, and returns false if none arrived in that
// time.
bool ScriptedPeer::accepted(int timeout_ms) {
  std::unique_lock guard(mutex_);
  accepted_changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this] { return accepted_; });
  return accepted_;
}

std::unique_ptr<ChildProcess> startTinyproxy(const TempDir& dir, std::uint16_t port, const std::string& user,
                                             const std::string& password) {
  const std::string conf = dir.file("tinyproxy-" + std::to_string(port) + ".conf");
  {
    std::ofstream out(conf);
    out << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\n"
        << "LogLevel Info\n";
    if (!user.empty()) {
      out << "BasicAuth " << user << " " << password << "\n";
    }
  }
  auto child = std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf},
                                              conf + ".log");
  if (!waitUntilAccepting(port, 5000)) {
    return nullptr;
  }
  return child;
}

std::unique_ptr<ChildProcess> startDanted(const TempDir& dir, std::uint16_t port, DanteMethod method) {
  const std::string conf = dir.file("danted-" + std::to_string(port) + ".conf");
  {
    std::ofstream out(conf);
    out << "logoutput: stderr\n"
        << "internal: 127.0.0.1 port = " << port << "\n"
        << "external: 127.0.0.1\n"
        << "clientmethod: none\n"
        << "socksmethod: " << (method == DanteMethod::username ? "username" : "none") << "\n"
        << "user.privileged: root\nuser.unprivileged: nobody\n"
        << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
        << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n  protocol: tcp\n}\n";
  }
  auto child = std::make_unique<ChildProcess>(
      std::vector<std::string>{"danted", "-f", conf, "-N", "1", "-p", conf + ".pid"}, conf + ".log");
  if (!waitUntilAccepting(port, 5000)) {
    return nullptr;
  }
  return child;
}

// Works only as root: makes sure a fixed system account exists, creating it when id fails, and
// sets its password by passing the pair to chpasswd on standard input; returns null if not root or
// if any command fails.
std::optional<DanteAccount> danteTestAccount() {
  if (::geteuid() != 0) {
    return std::nullopt;
  }
  DanteAccount account{"vnsockstest", "Socks-Pass-71"};
  if (runCommand({"id", account.user}) != 0 &&
      runCommand({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", account.user}) != 0) {
    return std::nullopt;
  }
  if (runCommand({"chpasswd"}, account.user + ":" + account.password + "\n") != 0) {
    return std::nullopt;
  }
  return account;
}

// Reads the whole file in binary mode into one string.
std::string TestPki::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// Certificates of one day are shared by the test programs of that day (they
// are valid for three), so each program does not spend seconds making keys.
std::string sharedPkiDir() {
  // Named by the UTC day, so every program run on the same day resolves to the same directory.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char day[16];
  std::strftime(day, sizeof(day), "%Y%m%d", &utc);
  return (std::filesystem::temp_directory_path() / ("varnel-transport-pki-2-" + std::string(day))).string();
}

}  // namespace

// Built once per program by a static initializer. It reuses the shared day directory if that
// directory's complete marker exists; otherwise it makes every key and certificate in a private
// temporary directory, writes the marker last and renames the directory into place. If the rename
// fails, for example because another program placed its set first, it uses the shared set when
// that is complete, and its own otherwise.
const TestPki& TestPki::get() {
  static const TestPki pki = [] {
    const std::string shared = sharedPkiDir();
    auto paths = [](const std::string& d) {
      auto f = [&](const std::string& name) { return d + "/" + name; };
      TestPki p;
      p.ca_cert = f("ca.pem");
      p.server_cert = f("server.pem");
      p.server_key = f("server.key");
      p.wrong_name_cert = f("wrong.pem");
      p.wrong_name_key = f("wrong.key");
      p.untrusted_cert = f("untrusted.pem");
      p.untrusted_key = f("untrusted.key");
      p.expired_cert = f("expired.pem");
      p.client_cert = f("client.pem");
      p.client_key = f("client.key");
      p.other_key = f("other.key");
      return p;
    };
    if (std::filesystem::exists(shared + "/complete")) {
      return paths(shared);
    }
    // Made aside and moved into place whole, so a parallel program sees
    // either nothing or everything.
    static TempDir fresh;
    TempDir* dir = &fresh;
    auto f = [dir](const std::string& name) { return dir->file(name); };
    // Any openssl failure throws an error naming the subcommand, argv[1].
    auto must = [](const std::vector<std::string>& argv) {
      if (runCommand(argv) != 0) {
        throw std::runtime_error("openssl failed: " + argv[1]);
      }
    };
    // Every new key made with these options is an EC P-256 key without a passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
      head.insert(head.end(), ec.begin(), ec.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    must(req({"openssl", "req", "-x509"}, {"-keyout", f("ca.key"), "-out", f("ca.pem"), "-days", "3", "-subj",
                                            "/CN=Transport Test CA", "-addext",
                                            "basicConstraints=critical,CA:TRUE", "-addext",
                                            "keyUsage=critical,keyCertSign,cRLSign"}));
    // Signs name.csr with the test CA for the given number of days, taking extensions from
    // name.ext; -CAcreateserial makes the serial file on first use.
    auto sign = [&](const std::string& name, const std::string& out, const char* days) {
      must({"openssl", "x509", "-req", "-in", f(name + ".csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
            "-CAcreateserial", "-out", f(out), "-days", days, "-extfile", f(name + ".ext")});
    };
    auto issue = [&](const std::string& name, const std::string& cn, const std::string& ext) {
      std::ofstream(f(name + ".ext")) << ext << "\n";
      must(req({"openssl", "req", "-new"}, {"-keyout", f(name + ".key"), "-out", f(name + ".csr"), "-subj", "/CN=" + cn}));
      sign(name, name + ".pem", "3");
    };
    issue("server", "localhost",
          "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth");
    issue("wrong", "other.invalid",
          "subjectAltName=DNS:other.invalid\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth");
    // The server's own request, valid until a day before it was signed.
    sign("server", "expired.pem", "-1");
    issue("client", "transport-test-client", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth");
    // Self-signed rather than issued by the test CA, with the same localhost names as the server
    // certificate, so it differs from that certificate in issuer, not in names.
    must(req({"openssl", "req", "-x509"}, {"-keyout", f("untrusted.key"), "-out", f("untrusted.pem"), "-days", "3",
                                            "-subj", "/CN=localhost", "-addext",
                                            "subjectAltName=DNS:localhost,IP:127.0.0.1"}));
    // A lone key that belongs to none of the certificates made here.
    must({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", f("other.key")});
    // Written after every other file, so its presence means the set is whole.
    std::ofstream(f("complete")) << "1\n";
    std::error_code ignored;
    std::filesystem::rename(dir->path(), shared, ignored);
    if (std::filesystem::exists(shared + "/complete")) {
      return paths(shared);
    }
    return paths(dir->path());
  }();
  return pki;
}

// Loads the given certificate and key, or the shared server pair when these are empty, caps the
// protocol version when max_version is nonzero, and listens on bind_address, with a zero port
// replaced by the assigned one. The thread accepts one client within 10 seconds, completes the TLS
// handshake, records the server name the client sent and hands the connection to serve; the SSL
// object and the socket are freed once serve returns.
InProcessTlsServer::InProcessTlsServer(Serve serve, int max_version, const std::string& bind_address,
                                       std::uint16_t port, const std::string& cert_file, const std::string& key_file)
    : port_(port) {
  const TestPki& pki = TestPki::get();
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx_, (cert_file.empty() ? pki.server_cert : cert_file).c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx_, (key_file.empty() ? pki.server_key : key_file).c_str(), SSL_FILETYPE_PEM);
  if (max_version != 0) {
    SSL_CTX_set_max_proto_version(ctx_, max_version);
  }
  listen_fd_ = listenLoopback(&port_, 16, bind_address.c_str());
  thread_ = std::thread([this, serve = std::move(serve)] {
    int fd = acceptWithin(listen_fd_, 10000);
    if (fd < 0) {
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    // The engine's descriptor BIO: a client that left must not SIGPIPE the
    // test program, which checks that the engine never raises one.
    BIO* bio = newNoSignalSocketBio(fd);
    SSL_set_bio(ssl, bio, bio);
    if (SSL_accept(ssl) == 1) {
      // Null when the client sent no server name, in which case serverName() stays empty.
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
        std::lock_guard guard(mutex_);
        server_name_ = name;
      }
      serve(ssl, fd);
    }
    // Clears this thread's OpenSSL error queue so that errors from the handshake or from serve are
    // not left behind on it.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  });
}

// Waits for the accept, handshake and serve to end; the destructor calls it as well, so it can
// wait out the 10-second accept limit if no client ever came.
void InProcessTlsServer::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

InProcessTlsServer::~InProcessTlsServer() {
  join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

// Read under the mutex because the server thread writes the name after the handshake.
std::string InProcessTlsServer::serverName() {
  std::lock_guard guard(mutex_);
  return server_name_;
}

}  // namespace varnel::testing
