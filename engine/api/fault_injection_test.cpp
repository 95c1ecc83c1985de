// Fault injection through the C interface: the test server's misbehaviour
// switches at every handshake step and in the tunnel, peers that reset,
// stall or talk garbage before TLS, and proxies that lie. Every case checks
// the result code (or how the session ended) and that varnel_disconnect and
// varnel_destroy come back within a liveness bound.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/connect_steps.h"
#include "api/fake_connect_steps.h"
#include "api/test_echo_traffic.h"
#include "api/test_session_reason.h"
#include "base/log_capture.h"
#include "platform/memory_wintun.h"
#include "platform/name_lookup.h"
#include "platform/sleep.h"
#include "platform/test_namespaces.h"
#include "session/client.h"
#include "test_server_fixture.h"
#include "transport/test_peers.h"
#include "varnel.h"
#include "vnic/adapter_wrapper.h"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long varnel_disconnect and varnel_destroy may take in any case: a
// liveness bound (nothing hangs), far above what they need.
constexpr milliseconds kLivenessBound{10000};

constexpr int kStateDisconnected = VARNEL_STATE_DISCONNECTED;
constexpr int kStateConnected = VARNEL_STATE_CONNECTED;
constexpr int kStateError = VARNEL_STATE_ERROR;

template <typename Pred>
bool eventually(Pred cond, int max_ms = 15000) {
  for (int i = 0; i < max_ms / 5 && !cond(); ++i) sleepMs(5);
  return cond();
}

template <typename F>
milliseconds timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

std::string logText(const LogCapture& log) {
  std::string all;
  for (const auto& line : log.texts()) all += line + "\n";
  return all;
}

// A server with the misbehaviour switches (STEP:ACTION) and further options.
testing::TestServerConfig serverWith(const std::vector<std::string>& switches,
                                     const std::vector<std::string>& options = {}) {
  testing::TestServerConfig config;
  config.users = {{"alice", "secret"}};
  for (const auto& s : switches) {
    config.extra_args.push_back("--misbehave");
    config.extra_args.push_back(s);
  }
  config.extra_args.insert(config.extra_args.end(), options.begin(), options.end());
  return config;
}

// One engine handle with the in-memory adapter.
struct Client {
  explicit Client(std::uint16_t port) {
    handle = varnel_create("127.0.0.1", port, "VPN", "alice", "secret");
    handle->adapter->loader = &memory;
    varnel_set_verify_certificate(handle, false);
    varnel_set_event_callback(handle, &EventRecorder::callback, &events);
  }
  ~Client() {
    if (handle != nullptr) varnel_destroy(handle);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Disconnects and destroys the handle, each within the bound.
  ::testing::AssertionResult endWithinBound(milliseconds bound = kLivenessBound) {
    const milliseconds disconnect = timed([&] { varnel_disconnect(handle); });
    const int state = varnel_get_state(handle);
    final_reason = handle->disconnect_reason.load();
    const milliseconds destroy = timed([&] { varnel_destroy(handle); });
    handle = nullptr;
    if (disconnect > bound || destroy > bound) {
      return ::testing::AssertionFailure() << "varnel_disconnect took " << disconnect.count()
                                           << " ms, varnel_destroy " << destroy.count() << " ms";
    }
    if (state != kStateDisconnected && state != kStateError) {
      return ::testing::AssertionFailure() << "state " << state << " after varnel_disconnect";
    }
    return ::testing::AssertionSuccess();
  }

  std::uint8_t reason() const { return handle->disconnect_reason.load(); }

  // The events after the connected event.
  std::vector<RecordedEvent> afterConnected() const {
    std::vector<RecordedEvent> all = events.events();
    auto at = std::find_if(all.begin(), all.end(), [](const RecordedEvent& e) { return e.type == 1; });
    return at == all.end() ? std::vector<RecordedEvent>{} : std::vector<RecordedEvent>(at + 1, all.end());
  }

  MemoryWintun memory;
  EventRecorder events;
  VarnelClient* handle = nullptr;
  std::uint8_t final_reason = 0;  // disconnect_reason when the handle was ended
};

// ---------------------------------------------------------------- handshake

struct HandshakeFault {
  const char* name;
  const char* server_switch;
  int code;            // what varnel_connect returns
  std::uint8_t reason; // disconnect_reason afterwards
};
void PrintTo(const HandshakeFault& c, std::ostream* out) { *out << c.name; }

class HandshakeFaults : public ::testing::TestWithParam<HandshakeFault> {};

// Every failed login, whatever the server did, is an authentication failure
// (-5, reason 3) and leaves the handle in the error state.
TEST_P(HandshakeFaults, ConnectFailsWithItsCodeAndTheHandleEndsInTime) {
  const HandshakeFault& c = GetParam();
  LogCapture log;
  testing::TestServer server(serverWith({c.server_switch}));
  ASSERT_TRUE(server.start()) << server.error();
  Client client(server.port());
  EXPECT_EQ(varnel_connect(client.handle), c.code);
  EXPECT_EQ(client.reason(), c.reason);
  EXPECT_EQ(varnel_get_state(client.handle), kStateError);
  EXPECT_TRUE(server.waitForEvent("misbehave"));
  EXPECT_TRUE(client.endWithinBound());
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeFaults,
    ::testing::Values(HandshakeFault{"signature_close", "signature:close", -5, 3},
                      HandshakeFault{"signature_reset", "signature:reset", -5, 3},
                      HandshakeFault{"signature_truncated", "signature:truncate", -5, 3},
                      HandshakeFault{"signature_http_error", "signature:http_error", -5, 3},
                      HandshakeFault{"hello_close", "hello:close", -5, 3},
                      HandshakeFault{"hello_reset", "hello:reset", -5, 3},
                      HandshakeFault{"hello_truncated", "hello:truncate", -5, 3},
                      HandshakeFault{"hello_malformed", "hello:malformed", -5, 3},
                      HandshakeFault{"hello_oversized", "hello:oversized", -5, 3},
                      HandshakeFault{"hello_without_random", "hello:no_random", -5, 3},
                      HandshakeFault{"login_close", "login:close", -5, 3},
                      HandshakeFault{"login_reset", "login:reset", -5, 3},
                      HandshakeFault{"login_truncated", "login:truncate", -5, 3},
                      HandshakeFault{"login_malformed", "login:malformed", -5, 3},
                      HandshakeFault{"login_oversized", "login:oversized", -5, 3},
                      HandshakeFault{"login_http_error", "login:http_error", -5, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A TCP peer in this process for one connection that never speaks TLS, on
// 127.0.0.1 or another loopback address.
class RawPeer {
 public:
  enum class Mode { reset, silent, garbage };
  explicit RawPeer(Mode mode, const char* address = "127.0.0.1") : mode_(mode) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t length = sizeof(a);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listen_fd_, 4);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RawPeer() {
    stop_.store(true);
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  std::uint16_t port() const { return port_; }
  // Whether the client connected, waiting a while for it.
  bool accepted() const {
    return eventually([&] { return accepted_.load(); });
  }

 private:
  void run() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    accepted_.store(true);
    if (mode_ == Mode::reset) {
      sleepMs(20);  // the client's hello is on its way
      const linger abortive{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    } else if (mode_ == Mode::garbage) {
      std::string junk = "SSH-2.0-not-tls\r\n";
      junk.append(4096, '\x17');
      (void)::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
      sleepMs(100);
    } else {
      while (!stop_.load()) sleepMs(10);
    }
    ::close(fd);
  }

  Mode mode_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

struct TlsFault {
  const char* name;
  RawPeer::Mode mode;
};
void PrintTo(const TlsFault& c, std::ostream* out) { *out << c.name; }

class TlsFaults : public ::testing::TestWithParam<TlsFault> {};

// Before the login the failure is a connection failure: -4, reason 5.
TEST_P(TlsFaults, AReachableServerThatBreaksTheTlsHandshakeIsAConnectionFailure) {
  LogCapture log;
  RawPeer peer(GetParam().mode);
  Client client(peer.port());
  EXPECT_EQ(varnel_connect(client.handle), VARNEL_CONNECTION_FAILED);
  EXPECT_EQ(client.reason(), 5);
  EXPECT_EQ(varnel_get_state(client.handle), kStateError);
  EXPECT_TRUE(client.endWithinBound());
}

INSTANTIATE_TEST_SUITE_P(Table, TlsFaults,
                         ::testing::Values(TlsFault{"reset_after_accept", RawPeer::Mode::reset},
                                           TlsFault{"garbage_instead_of_tls", RawPeer::Mode::garbage}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------- stalled connect

// How long a stop may take to end a wait of the connect, with room for a
// loaded machine: the waits look at the stop flag every 100 ms.
constexpr milliseconds kStopBound{2000};
// The short time-outs the rows set, and how far past its time-out a connect
// may end (the rest of the connect and a loaded machine).
constexpr std::uint32_t kShortTimeoutMs = 500;
constexpr milliseconds kTimeoutSlack{3000};
// The cluster probe's own time-out, which no setter changes.
constexpr std::uint32_t kProbeTimeoutMs = 3000;

// What holds the connect.
enum class Holder {
  server,                // the test server with a misbehaviour switch
  silent_server,         // a TCP peer that accepts and never speaks
  unanswered_connect,    // a listener whose queue is full: the TCP connect gets no answer
  silent_http_proxy,     // the proxy accepts and never answers
  silent_socks5_proxy,
  silent_probe_address,  // the host name's address accepts and never speaks
  silent_name_server,    // the lookup of the host name: the system's name server never answers
  stalled_probe_answer,  // the host name's address takes the probe's request and never answers it
  silent_redirect_target,
  redirect_target_server,  // a redirect to a test server with the misbehaviour switch
};
// The setting that bounds the wait.
enum class Bound { connect_timeout, read_timeout, probe_timeout };

struct StalledStep {
  const char* name;
  Holder holder;
  const char* server_switch = "";
  Bound bound = Bound::connect_timeout;
  int timed_out_code = VARNEL_CONNECTION_FAILED;  // what varnel_connect returns when the time-out ends it
  std::uint8_t connections = 1;  // more than one: the stall hits an additional connection
  int waits = 1;                 // how often the connect meets the wait
};
void PrintTo(const StalledStep& c, std::ostream* out) { *out << c.name; }

// The peers of one row and the client's settings that lead it to them.
class StalledRig {
 public:
  explicit StalledRig(const StalledStep& step) : step_(step) {
    switch (step.holder) {
      case Holder::server:
        startServer({step.server_switch}, {});
        break;
      case Holder::silent_server:
        peer_ = std::make_unique<RawPeer>(RawPeer::Mode::silent);
        port_ = peer_->port();
        break;
      case Holder::unanswered_connect:
        listener_ = std::make_unique<testing::UnansweredListener>();
        port_ = listener_->port();
        break;
      case Holder::silent_http_proxy:
      case Holder::silent_socks5_proxy:
        peer_ = std::make_unique<RawPeer>(RawPeer::Mode::silent);
        port_ = 9;  // never dialled: the proxy answers for it
        break;
      case Holder::silent_name_server:
        // The connect runs in namespaces of the name server's own, where
        // nothing listens, so the primary connection after the probe is
        // refused at once.
        name_server_ = std::make_unique<SilentNameServer>();
        port_ = 443;
        break;
      case Holder::silent_probe_address:
        // Nothing listens on 127.0.0.1 at that port, so the primary
        // connection after the probe is refused at once.
        peer_ = std::make_unique<RawPeer>(RawPeer::Mode::silent, "127.0.0.2");
        port_ = peer_->port();
        steps_.probe_resolver = [](const std::string&,
                                   std::uint16_t p) -> Result<std::vector<platform::SocketAddress>> {
          return std::vector<platform::SocketAddress>{*platform::parseIpLiteral("127.0.0.2", p)};
        };
        break;
      case Holder::stalled_probe_answer:
        // The probe goes to the test server itself, which holds its answer;
        // the primary connection after the probe then logs in there.
        startServer({"probe:stall"}, {});
        steps_.probe_resolver = [](const std::string&,
                                   std::uint16_t p) -> Result<std::vector<platform::SocketAddress>> {
          return std::vector<platform::SocketAddress>{*platform::parseIpLiteral("127.0.0.1", p)};
        };
        break;
      case Holder::silent_redirect_target:
        peer_ = std::make_unique<RawPeer>(RawPeer::Mode::silent);
        startServer({}, {"--ticket-secret", "00112233", "--redirect", "127.0.0.1:" + std::to_string(peer_->port())});
        break;
      case Holder::redirect_target_server:
        target_ =
            std::make_unique<testing::TestServer>(serverWith({step.server_switch}, {"--ticket-secret", "00112233"}));
        target_started_ = target_->start();
        startServer({}, {"--ticket-secret", "00112233", "--redirect", "127.0.0.1:" + std::to_string(target_->port())});
        break;
    }
  }

  ::testing::AssertionResult ready() const {
    if (server_ && !started_) return ::testing::AssertionFailure() << server_->error();
    if (target_ && !target_started_) return ::testing::AssertionFailure() << target_->error();
    return ::testing::AssertionSuccess();
  }
  std::uint16_t port() const { return port_; }

  void configure(Client& client) {
    varnel_set_max_connections(client.handle, step_.connections);
    if (step_.holder == Holder::silent_http_proxy || step_.holder == Holder::silent_socks5_proxy) {
      varnel_set_proxy(client.handle, step_.holder == Holder::silent_http_proxy ? 1 : 2, "127.0.0.1", peer_->port(),
                       "", "");
    }
    if (step_.holder == Holder::silent_probe_address || step_.holder == Holder::stalled_probe_answer) {
      varnel_set_hostname(client.handle, "cluster.vpn.test");
      client.handle->steps = &steps_;
    }
    if (step_.holder == Holder::silent_name_server) {
      varnel_set_hostname(client.handle, "cluster.vpn.test");  // the system resolver looks it up
    }
  }

  // varnel_connect where the row's peers are: in the name server's
  // namespaces for its row.
  int connect(Client& client) {
    if (!name_server_) return varnel_connect(client.handle);
    int code = 1;
    const std::optional<std::string> failure = name_server_->run([&] { code = varnel_connect(client.handle); });
    if (failure) ADD_FAILURE() << *failure;
    return code;
  }

  // Lookups that a stop or a time-out left waiting for the name server
  // finish once it answers, after their handle is gone.
  ::testing::AssertionResult lookupsLeftBehindEnd() {
    if (!name_server_) return ::testing::AssertionSuccess();
    name_server_->release();
    if (waitFor([] { return platform::runningLookups() == 0; }, 15000)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << platform::runningLookups() << " lookups still running";
  }

  // Waits until the connect is in the row's wait.
  bool waitForTheWait(Client& client) const {
    if (step_.holder == Holder::unanswered_connect) {
      return eventually([&] { return varnel_get_state(client.handle) == VARNEL_STATE_SSL_HANDSHAKE; });
    }
    if (name_server_) return name_server_->queried(15000);
    if (peer_) return peer_->accepted();
    if (target_) return target_->waitForEvent("misbehave", {"action=stall"});
    return server_->waitForEvent("misbehave", {"action=stall"});
  }

  // Sets the row's time-out to a short one; the time it stands for.
  milliseconds shortenTimeOut(Client& client) const {
    switch (step_.bound) {
      case Bound::connect_timeout:
        varnel_set_connect_timeout(client.handle, kShortTimeoutMs);
        return milliseconds(kShortTimeoutMs);
      case Bound::read_timeout:
        varnel_set_read_timeout(client.handle, kShortTimeoutMs);
        return milliseconds(kShortTimeoutMs);
      case Bound::probe_timeout:
        break;
    }
    return milliseconds(kProbeTimeoutMs);
  }

 private:
  void startServer(const std::vector<std::string>& switches, const std::vector<std::string>& options) {
    std::vector<std::string> on;
    for (const auto& s : switches) {
      if (!s.empty()) on.push_back(s);
    }
    server_ = std::make_unique<testing::TestServer>(serverWith(on, options));
    started_ = server_->start();
    port_ = server_->port();
  }

  const StalledStep& step_;
  std::unique_ptr<testing::TestServer> server_;
  bool started_ = false;
  std::unique_ptr<testing::TestServer> target_;
  bool target_started_ = false;
  std::unique_ptr<RawPeer> peer_;
  std::unique_ptr<testing::UnansweredListener> listener_;
  std::unique_ptr<SilentNameServer> name_server_;
  EngineConnectSteps steps_;
  std::uint16_t port_ = 0;
};

// The row's peers and a client configured to meet them.
class StalledConnect : public ::testing::TestWithParam<StalledStep> {
 protected:
  void SetUp() override {
    if (GetParam().holder == Holder::silent_name_server) {
      if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
    }
    rig_ = std::make_unique<StalledRig>(GetParam());
    ASSERT_TRUE(rig_->ready());
    client_ = std::make_unique<Client>(rig_->port());
    rig_->configure(*client_);
  }

  LogCapture log_;
  std::unique_ptr<StalledRig> rig_;
  std::unique_ptr<Client> client_;
};

// A peer that stops answering holds varnel_connect until the host gives up
// with varnel_disconnect from another thread. Every wait of the connect
// watches the stop flag, so the connect is cancelled (-12, reason 1) at once.
TEST_P(StalledConnect, DisconnectFromAnotherThreadEndsTheConnectWithinTheBound) {
  StalledRig& rig = *rig_;
  Client& client = *client_;
  std::atomic<int> code{1};
  std::thread connecting([&] { code.store(rig.connect(client)); });
  EXPECT_TRUE(rig.waitForTheWait(client));
  sleepMs(200);  // the client is waiting for the answer now
  const milliseconds disconnect = timed([&] { varnel_disconnect(client.handle); });
  connecting.join();
  EXPECT_LE(disconnect, kStopBound) << logText(log_);
  // The host's own stop is no failure: nothing warns of it.
  for (const LoggedLine& line : log_.lines()) {
    if (line.level > static_cast<int>(LogLevel::warning)) continue;
    EXPECT_EQ(line.text.find("ancel"), std::string::npos) << line.text;
  }
  EXPECT_EQ(code.load(), VARNEL_OPERATION_CANCELLED);
  EXPECT_EQ(client.reason(), 1);
  EXPECT_EQ(varnel_get_state(client.handle), kStateError);
  EXPECT_TRUE(client.endWithinBound());
  EXPECT_TRUE(rig.lookupsLeftBehindEnd());
}

// Without a stop, the wait ends at its time-out (the connect or the read
// time-out the host set, or the probe's own), and the connect goes on from
// there: it fails, or carries on with what it got.
TEST_P(StalledConnect, TheTimeOutEndsTheWaitAtItsSetting) {
  const StalledStep& c = GetParam();
  Client& client = *client_;
  const milliseconds setting = rig_->shortenTimeOut(client);
  int code = 1;
  const milliseconds connect = timed([&] { code = rig_->connect(client); });
  EXPECT_EQ(code, c.timed_out_code) << logText(log_);
  EXPECT_GE(connect, setting);
  EXPECT_LE(connect, setting * c.waits + kTimeoutSlack) << logText(log_);
  EXPECT_TRUE(client.endWithinBound());
  EXPECT_TRUE(rig_->lookupsLeftBehindEnd());
}

INSTANTIATE_TEST_SUITE_P(
    Table, StalledConnect,
    ::testing::Values(
        StalledStep{"tcp_connect", Holder::unanswered_connect},
        StalledStep{"tls_handshake", Holder::silent_server},
        StalledStep{"http_connect_proxy", Holder::silent_http_proxy},
        StalledStep{"socks5_proxy", Holder::silent_socks5_proxy},
        // The probe's time-out covers the lookup of the host name.
        StalledStep{"cluster_probe_lookup", Holder::silent_name_server, "", Bound::probe_timeout},
        StalledStep{"cluster_probe", Holder::silent_probe_address, "", Bound::probe_timeout},
        // The probe's own time-out ends the answer's wait too; the connect
        // then logs in at the configured address.
        StalledStep{"cluster_probe_answer", Holder::stalled_probe_answer, "", Bound::probe_timeout, 0},
        // The redirect target, then the first server on the target's port:
        // the same silent peer twice.
        StalledStep{"redirect_target", Holder::silent_redirect_target, "", Bound::connect_timeout,
                    VARNEL_CONNECTION_FAILED, 1, 2},
        StalledStep{"hello", Holder::server, "hello:stall", Bound::read_timeout, VARNEL_AUTH_FAILED},
        StalledStep{"login", Holder::server, "login:stall", Bound::read_timeout, VARNEL_AUTH_FAILED},
        // The same two reads on the redirect target, in the ticket login.
        StalledStep{"redirect_hello", Holder::redirect_target_server, "hello:stall", Bound::read_timeout,
                    VARNEL_AUTH_FAILED},
        StalledStep{"redirect_login", Holder::redirect_target_server, "login:stall", Bound::read_timeout,
                    VARNEL_AUTH_FAILED},
        // The session phase never fails the connect. Its eleven additional
        // connections all stall and share one connect time-out; a time-out
        // of their own each would hold the connect eleven times as long.
        StalledStep{"additional", Holder::server, "additional:stall", Bound::connect_timeout, 0, 12}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ tunnel

// Sends `count` echo requests and collects the replies that come back; every
// reply must carry exactly its request's payload.
struct EchoTraffic {
  explicit EchoTraffic(Client& c) : client(c) {}
  void send(std::uint16_t count) {
    const std::uint32_t own = varnel_get_assigned_ip(client.handle);
    for (std::uint16_t i = 0; i < count; ++i, ++next) {
      sent[next] = testing::echoPayload(next, (next * 53u) % 1400 + 1);
      client.memory.injectFromHost(testing::echoRequest(own, next, sent[next]));
      if (i % 20 == 19) sleepMs(2);
    }
  }
  // Takes what arrived; false when a reply does not match its request.
  bool collect() {
    for (auto& packet : client.memory.takeToHost()) {
      auto reply = testing::readEchoReply(packet);
      if (!reply) continue;
      auto at = sent.find(reply->sequence);
      if (at == sent.end() || at->second != reply->payload) return corrupt = true, false;
      replied.insert(reply->sequence);
    }
    return !corrupt;
  }
  bool allReplied() { return collect() && replied.size() == sent.size(); }

  Client& client;
  std::uint16_t next = 1;
  std::map<std::uint16_t, std::vector<std::uint8_t>> sent;
  std::set<std::uint16_t> replied;
  bool corrupt = false;
};

enum class Outcome { server_ends, stays_up, host_disconnects };

struct TunnelFault {
  const char* name;
  std::vector<std::string> server_args;  // misbehaviour switches, then options
  Outcome outcome;
  std::uint8_t reason;  // disconnect_reason at the end
  // The session's last error line, without the server's address that
  // follows it; a session that the host ends logs no error line.
  const char* says = "";
  std::uint64_t min_bytes_in = 0;  // what the client must have read from the tunnel
};
void PrintTo(const TunnelFault& c, std::ostream* out) { *out << c.name; }

class TunnelFaults : public ::testing::TestWithParam<TunnelFault> {};

TEST_P(TunnelFaults, TheSessionEndsCleanlyOrCarriesOn) {
  const TunnelFault& c = GetParam();
  LogCapture log;
  std::vector<std::string> switches, options;
  for (const auto& arg : c.server_args) (arg.rfind("--", 0) == 0 || !options.empty() ? options : switches).push_back(arg);
  testing::TestServer server(serverWith(switches, options));
  ASSERT_TRUE(server.start()) << server.error();
  Client client(server.port());
  varnel_set_keepalive_interval(client.handle, 500);
  client.handle->min_silence_ms = 0;  // a silent server ends the session after four periods, not a minute
  ASSERT_EQ(varnel_connect(client.handle), 0) << server.output();
  // A fault that comes first may end the session before the lease.
  const bool needs_lease = c.outcome != Outcome::server_ends;
  ASSERT_TRUE(!needs_lease || eventually([&] { return varnel_get_assigned_ip(client.handle) != 0; }))
      << "no DHCP lease\n" << logText(log);
  EchoTraffic traffic(client);

  switch (c.outcome) {
    case Outcome::server_ends: {
      // Traffic until the server's fault ends the session.
      ASSERT_TRUE(eventually([&] {
        if (varnel_get_assigned_ip(client.handle) != 0 && client.afterConnected().size() < 2) traffic.send(10);
        traffic.collect();
        return client.afterConnected().size() >= 2;
      }, 20000)) << "the session did not end\n" << logText(log);
      const std::int32_t waited = varnel_run_data_loop(client.handle);
      EXPECT_TRUE(waited == 0 || waited == VARNEL_NOT_CONNECTED) << waited;
      EXPECT_EQ(varnel_get_state(client.handle), kStateDisconnected);
      // The session's last events: the move to disconnected, then the
      // disconnected event.
      const std::vector<RecordedEvent> events = client.afterConnected();
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events[events.size() - 2], (RecordedEvent{0, kStateDisconnected}));
      EXPECT_EQ(events.back(), (RecordedEvent{2, 0}));
      EXPECT_TRUE(testing::endsWithTheReason(log, std::string(c.says) + " (127.0.0.1:" +
                                                      std::to_string(server.port()) + ")"));
      break;
    }
    case Outcome::stays_up:
      // The fault comes first (a flood is read whole); traffic after it
      // still arrives whole.
      sleepMs(300);
      EXPECT_TRUE(eventually([&] {
        CStats stats{};
        return varnel_get_stats(client.handle, &stats) == 0 && stats.bytes_received >= c.min_bytes_in;
      })) << "the client did not read the whole flood";
      traffic.send(50);
      EXPECT_TRUE(eventually([&] { return traffic.allReplied(); }))
          << traffic.replied.size() << " of " << traffic.sent.size();
      EXPECT_EQ(varnel_get_state(client.handle), kStateConnected);
      break;
    case Outcome::host_disconnects:
      // Writes park behind a server that reads nothing; the host ends it.
      traffic.send(400);
      sleepMs(300);
      break;
  }
  EXPECT_FALSE(traffic.corrupt) << "a reply did not carry its request's bytes";
  // The host's own end of the session is no error. (The in-memory adapter
  // takes no address, which the lease logged as errors before.)
  if (c.outcome != Outcome::server_ends) log.clear();
  EXPECT_TRUE(client.endWithinBound());
  EXPECT_EQ(client.final_reason, c.reason);
  if (c.outcome != Outcome::server_ends) {
    EXPECT_TRUE(testing::noErrorLine(log));
  }
  EXPECT_TRUE(server.waitForEvent("misbehave")) << server.output();
}

INSTANTIATE_TEST_SUITE_P(
    Table, TunnelFaults,
    ::testing::Values(TunnelFault{"close_mid_session", {"session:close=12"}, Outcome::server_ends, 5,
                                  "The server closed the connection"},
                      TunnelFault{"reset_mid_session", {"session:reset=12"}, Outcome::server_ends, 5,
                                  "The connection to the server was reset"},
                      TunnelFault{"close_mid_message", {"session:truncate=12"}, Outcome::server_ends, 5,
                                  "The server closed the connection"},
                      TunnelFault{"stalled_server", {"session:stall"}, Outcome::server_ends, 5,
                                  "Nothing received from the server for 4 s"},
                      TunnelFault{"slow_reader_goes_silent", {"session:park=12"}, Outcome::server_ends, 5,
                                  "Nothing received from the server for 4 s"},
                      TunnelFault{"slow_reader_host_disconnects", {"session:park=12"}, Outcome::host_disconnects, 1},
                      TunnelFault{"too_many_blocks", {"session:malformed"}, Outcome::server_ends, 5,
                                  "The server sent a tunnel message that cannot be read"},
                      TunnelFault{"oversized_block", {"session:oversized"}, Outcome::stays_up, 1},
                      TunnelFault{"hub_floods", {"session:flood=20000"}, Outcome::stays_up, 1, "", 20000ull * 1514},
                      TunnelFault{"hub_floods_a_pool", {"session:flood=20000", "--max-connections", "4"},
                                  Outcome::stays_up, 1, "", 20000ull * 1514}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------- additional connections

struct AdditionalFault {
  const char* name;
  const char* server_switch;
};
void PrintTo(const AdditionalFault& c, std::ostream* out) { *out << c.name; }

class AdditionalFaults : public ::testing::TestWithParam<AdditionalFault> {};

// The session phase never fails the connect: when the server breaks the
// additional connections, the session runs on what it has and carries
// traffic intact.
TEST_P(AdditionalFaults, TheSessionGoesOnWithTheConnectionsItGot) {
  const AdditionalFault& c = GetParam();
  LogCapture log;
  testing::TestServer server(serverWith({c.server_switch}));
  ASSERT_TRUE(server.start()) << server.error();
  Client client(server.port());
  varnel_set_max_connections(client.handle, 4);
  varnel_set_connect_timeout(client.handle, 2000);
  const milliseconds connect = timed([&] { EXPECT_EQ(varnel_connect(client.handle), 0) << logText(log); });
  EXPECT_LE(connect, kLivenessBound);
  EXPECT_TRUE(server.waitForEvent("misbehave", {"step=additional"}));
  ASSERT_TRUE(eventually([&] { return varnel_get_assigned_ip(client.handle) != 0; })) << "no DHCP lease\n"
                                                                                       << logText(log);
  EchoTraffic traffic(client);
  traffic.send(40);
  EXPECT_TRUE(eventually([&] { return traffic.allReplied(); }))
      << traffic.replied.size() << " of " << traffic.sent.size() << "\n" << logText(log);
  EXPECT_TRUE(client.endWithinBound());
  EXPECT_EQ(client.final_reason, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, AdditionalFaults,
                         ::testing::Values(AdditionalFault{"close", "additional:close"},
                                           AdditionalFault{"reset", "additional:reset"},
                                           AdditionalFault{"truncated", "additional:truncate"},
                                           AdditionalFault{"refused", "additional:refuse=5"}),
                         [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------------- lying proxy

struct ProxyLie {
  const char* name;
  int type;  // 1 HTTP CONNECT, 2 SOCKS5
  std::vector<testing::ScriptedPeer::Step> script;
};
void PrintTo(const ProxyLie& c, std::ostream* out) { *out << c.name; }

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

class LyingProxy : public ::testing::TestWithParam<ProxyLie> {};

// Whatever the proxy answers instead of a tunnel, the connect fails as a
// connection failure (-4, reason 5) and nothing waits longer than the bound.
TEST_P(LyingProxy, TheConnectFailsAsAConnectionFailure) {
  const ProxyLie& c = GetParam();
  LogCapture log;
  testing::ScriptedPeer proxy(c.script);
  Client client(9);  // never dialled: the proxy answers for it
  varnel_set_proxy(client.handle, c.type, "127.0.0.1", proxy.port(), "", "");
  varnel_set_connect_timeout(client.handle, 3000);
  EXPECT_EQ(varnel_connect(client.handle), VARNEL_CONNECTION_FAILED);
  EXPECT_EQ(client.reason(), 5);
  EXPECT_TRUE(proxy.accepted(0));
  EXPECT_TRUE(client.endWithinBound());
}

using Step = testing::ScriptedPeer::Step;

// After the request head, answer `reply` and close.
Step headThen(const std::string& reply) { return Step{0, "\r\n\r\n", testing::bytesOf(reply), true}; }
// After exactly `count` bytes, answer `reply` (and close when `close`).
Step bytesThen(std::size_t count, std::vector<std::uint8_t> reply, bool close = true) {
  return Step{count, "", std::move(reply), close};
}
const std::vector<std::uint8_t> kNoAuth = bytes({0x05, 0x00});

INSTANTIATE_TEST_SUITE_P(
    Table, LyingProxy,
    ::testing::Values(
        ProxyLie{"http_garbage", 1, {headThen("garbage\r\n\r\n")}},
        ProxyLie{"http_refusal", 1, {headThen("HTTP/1.1 403 Forbidden\r\n\r\n")}},
        ProxyLie{"http_closes_at_once", 1, {headThen("")}},
        ProxyLie{"http_endless_head", 1, {headThen("HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'))}},
        ProxyLie{"http_ok_then_not_tls", 1,
                 {headThen("HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-x\r\n" + std::string(2048, 'z'))}},
        ProxyLie{"socks_wrong_version", 2, {bytesThen(3, bytes({0x04, 0x00}))}},
        ProxyLie{"socks_no_method", 2, {bytesThen(3, bytes({0x05, 0xFF}))}},
        ProxyLie{"socks_refuses_the_connect", 2,
                 {bytesThen(3, kNoAuth, false), bytesThen(10, bytes({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}))}},
        ProxyLie{"socks_bad_address_type", 2,
                 {bytesThen(3, kNoAuth, false), bytesThen(10, bytes({0x05, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0}))}},
        ProxyLie{"socks_truncated_reply", 2, {bytesThen(3, kNoAuth, false), bytesThen(10, bytes({0x05, 0x00}))}}),
    [](const auto& info) { return std::string(info.param.name); });

// Bursts of connects on many handles from many threads while the name
// server never answers: each connect's cluster probe waits for the lookup
// of its host name (a few names shared among the handles), each is stopped
// from another thread at a moment of its own, and its handle goes at once.
// Every connect ends on its stop, no more lookups run than the bound however
// many were left behind, and once the name server answers they all end.
TEST(NameLookupBursts, ManyHandlesStoppedAtAnyMomentEndOnTheirStopWithinTheBound) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  constexpr int kThreads = 12;
  constexpr int kRounds = 4;
  SilentNameServer name_server;
  std::atomic<long> slowest_ms{0};
  std::atomic<std::size_t> most_lookups{0};
  std::atomic<int> not_cancelled{0};
  const auto failure = name_server.run([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          VarnelClient* handle = varnel_create("127.0.0.1", 9, "VPN", "alice", "secret");
          const std::string name = "burst" + std::to_string((t + r) % 5) + ".vpn.test";
          varnel_set_hostname(handle, name.c_str());
          std::atomic<bool> started{false};
          std::atomic<int> code{1};
          Clock::time_point ended_at;
          std::thread connecting([&] {
            started = true;
            code = varnel_connect(handle);
            ended_at = Clock::now();
          });
          while (!started) sleepMs(1);
          // From just after the connect took the lock to deep in the lookup.
          sleepMs(static_cast<std::uint32_t>(10 + (t * 37 + r * 101) % 400));
          const Clock::time_point stopped_at = Clock::now();
          varnel_disconnect(handle);
          connecting.join();
          const long took = static_cast<long>(std::chrono::duration_cast<milliseconds>(ended_at - stopped_at).count());
          for (long seen = slowest_ms.load(); took > seen && !slowest_ms.compare_exchange_weak(seen, took);) {
          }
          for (std::size_t seen = most_lookups.load(), now = platform::runningLookups();
               now > seen && !most_lookups.compare_exchange_weak(seen, now);) {
          }
          if (code.load() != VARNEL_OPERATION_CANCELLED) ++not_cancelled;
          varnel_destroy(handle);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  ASSERT_FALSE(failure) << *failure;
  EXPECT_LE(milliseconds(slowest_ms.load()), kStopBound);
  EXPECT_EQ(not_cancelled.load(), 0);
  EXPECT_LE(most_lookups.load(), platform::kMaxRunningLookups);
  EXPECT_TRUE(name_server.queried(0));
  name_server.release();
  EXPECT_TRUE(waitFor([] { return platform::runningLookups() == 0; }, 15000)) << platform::runningLookups();
}

}  // namespace
}  // namespace varnel
