/*
 * Tests TlsSocket against openssl s_server child processes, in-process TLS servers, raw scripted
 * or hand-written peers, and real HTTP and SOCKS proxies. Each test builds a peer and connects
 * with options from verifying() or notVerifying(). It then drives reads, writes, flushes and
 * closes, and checks the results, the counters and the captured log lines. SetUp trusts the test
 * CA and TearDown goes back to the system roots, so every test starts with the same trust. Dial
 * hooks reach a fixed loopback port through g_trickle_port, which lets a test hand the engine its
 * own socket.
 */
#include "transport/tls_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transport/test_log_capture.h"
#include "transport/test_peers.h"

namespace varnel {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::kLogError;
using testing::kLogInfo;
using testing::LoggedLine;
using testing::LogCapture;
using testing::TestPki;

// Only a view of the string's bytes: it stays valid only as long as s does.
std::span<const std::uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until the peer closes or fails; the text and the final result.
std::pair<std::string, EngineError> readToEnd(TlsSocket& tls) {
  std::string out;
  std::uint8_t buf[1000];
  for (;;) {
    auto n = tls.readBlocking(buf);
    if (!n) {
      return {out, n.error()};
    }
    // A zero count is the peer's orderly TLS close. It is returned as a default EngineError, which
    // callers take to mean no error.
    if (*n == 0) {
      return {out, EngineError{}};
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// openssl s_server on loopback answering "GET /" with its status page.
class SServer {
 public:
  // The certificate and key default to the test PKI's server pair. Extra flags go after the fixed
  // ones, so a case can add a protocol version, ciphers or client verification.
  explicit SServer(std::vector<std::string> extra, const std::string& cert = TestPki::get().server_cert,
                   const std::string& key = TestPki::get().server_key)
      {
    // The server takes a port of the kernel's choosing and names it: a port
    // picked beforehand could be taken by another test's listener in between,
    // which the client would then reach instead.
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                     "-cert", cert, "-key", key, "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<testing::ChildProcess>(argv, dir_.file("s_server.log"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Checks the child's output every 10 ms until it names its port, 5 s pass, or the process
    // exits; in the last two cases port_ stays 0.
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline && process_->running()) {
      const std::string text = process_->output();
      const std::string mark = "ACCEPT 127.0.0.1:";
      if (const auto at = text.find(mark); at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoul(text.substr(at + mark.size())));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A named port is not enough: the listener must also accept connections, checked for up to
    // 5000 ms; otherwise ready() is false.
    ready_ = port_ != 0 && testing::waitUntilAccepting(port_, 5000);
  }
  std::uint16_t port() const { return port_; }
  bool ready() const { return ready_; }
  std::string output() const { return process_->output(); }

 private:
  // Declared before process_, so it is destroyed after the child process and the log file's
  // directory outlives it.
  testing::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::ChildProcess> process_;
  bool ready_ = false;
};

// Host dial hooks that connect to g_trickle_port on loopback.
std::int32_t g_trickle_port = 0;
// Connects to g_trickle_port on loopback whatever host and port the engine asks for, and hands the
// blocking descriptor back as the host's socket.
std::int32_t dialBlocking(const char*, std::uint16_t) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(g_trickle_port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  return fd;
}
// The same socket, made non-blocking once connected, so handshake reads see EAGAIN between bytes
// that trickle in.
std::int32_t dialNonBlocking(const char* host, std::uint16_t port) {
  std::int32_t fd = dialBlocking(host, port);
  platform::setNonBlocking(fd, true).ok();
  return fd;
}

class TlsSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write that raised SIGPIPE would end this program and fail the test.
    ::signal(SIGPIPE, SIG_DFL);
    // Each test starts trusting the test CA; VerificationTable changes this per case.
    setTrustedRootsFileForTesting(TestPki::get().ca_cert);
  }
  // An empty path restores the system roots, so no later test inherits the test CA.
  void TearDown() override { setTrustedRootsFileForTesting({}); }

  // An empty sni means the dialled host is sent as the server name (see ServerNameIndication). The
  // 5 s timeout bounds every socket wait against a stalled peer.
  static TlsOptions verifying(std::string_view sni = {}) {
    TlsOptions o;
    o.verify = true;
    o.sni_host = sni;
    o.timeout_ms = 5000;
    o.tcp_nodelay = true;
    return o;
  }
  // Sets both switches; VerificationTable shows that either one alone accepts any certificate.
  static TlsOptions notVerifying() {
    TlsOptions o;
    o.verify = false;
    o.skip_verify = true;
    o.timeout_ms = 5000;
    return o;
  }
};

// Each case forces one protocol version on s_server, then checks the client's log line and the
// version named on the server's status page.
TEST_F(TlsSocketTest, ProtocolVersionsAndStatusPage) {
  struct Case {
    const char* name;
    const char* flag;
    const char* version;
  };
  const Case cases[] = {{"tls13", "-tls1_3", "TLSv1.3"}, {"tls12", "-tls1_2", "TLSv1.2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SServer server({c.flag});
    ASSERT_TRUE(server.ready());
    LogCapture log;
    auto tls = TlsSocket::connect("127.0.0.1", server.port(), verifying());
    ASSERT_TRUE(tls) << errorName(tls.error());
    EXPECT_THAT(log.lines(), Contains(LoggedLine{kLogInfo, std::string("TLS connected with ") + c.version}));
    EXPECT_TRUE(tls->isOpen());
    EXPECT_EQ(tls->host(), "127.0.0.1");
    ASSERT_TRUE(tls->write(asBytes("GET / HTTP/1.0\r\n\r\n")));
    // readToEnd stops at the server's close after the page, and the socket then reports itself no
    // longer open.
    auto [page, end] = readToEnd(*tls);
    EXPECT_THAT(page, HasSubstr("HTTP/1.0 200 ok"));
    EXPECT_THAT(page, HasSubstr(c.version));
    EXPECT_FALSE(tls->isOpen());
    std::uint8_t one[1];
    // Once the peer has closed, a further read fails with BrokenPipe rather than returning 0
    // again.
    auto after = tls->read(one);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), EngineError::BrokenPipe);
  }
}

TEST_F(TlsSocketTest, ServerBelowTls12IsRefused) {
  // Security level 0 lets s_server offer TLS 1.1 at all. The client refuses it even with
  // verification off, so the failure is the protocol version and not the certificate.
  SServer server({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_TRUE(server.ready());
  auto tls = TlsSocket::connect("127.0.0.1", server.port(), notVerifying());
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error(), EngineError::HandshakeFailed);
}

// Each case connects three times: verifying, with verify off, and with skip_verify on. Only the
// first attempt's result depends on the certificate and the trust.
TEST_F(TlsSocketTest, VerificationTable) {
  const TestPki& pki = TestPki::get();
  struct Case {
    const char* name;
    std::string cert, key;
    std::string sni;
    bool trust_test_ca;
    bool accepted_when_verifying;
    // The last line of a refusal: the check's own verdict.
    const char* verdict;
  };
  const Case cases[] = {
      {"trusted_ip_literal", pki.server_cert, pki.server_key, "", true, true, ""},
      {"trusted_name_via_sni", pki.server_cert, pki.server_key, "localhost", true, true, ""},
      {"trusted_but_other_name", pki.server_cert, pki.server_key, "vpn.example", true, false, "hostname mismatch"},
      {"wrong_name_certificate", pki.wrong_name_cert, pki.wrong_name_key, "", true, false, "IP address mismatch"},
      {"expired", pki.expired_cert, pki.server_key, "localhost", true, false, "certificate has expired"},
      {"untrusted_self_signed", pki.untrusted_cert, pki.untrusted_key, "localhost", true, false,
       "self-signed certificate"},
      {"system_roots_do_not_know_the_test_ca", pki.server_cert, pki.server_key, "localhost", false, false,
       "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SServer server({"-tls1_3"}, c.cert, c.key);
    ASSERT_TRUE(server.ready());
    // The last case passes an empty path and so uses the system roots, which do not know the test
    // CA.
    setTrustedRootsFileForTesting(c.trust_test_ca ? pki.ca_cert : std::string());
    {
      LogCapture log;
      auto tls = TlsSocket::connect("127.0.0.1", server.port(), verifying(c.sni));
      EXPECT_EQ(tls.ok(), c.accepted_when_verifying);
      if (!tls) {
        EXPECT_EQ(tls.error(), EngineError::HandshakeFailed);
        const auto lines = log.texts();
        // SSL error 1 is SSL_ERROR_SSL: the library itself failed the handshake, and its error
        // queue is logged on the following "OpenSSL: " lines.
        EXPECT_THAT(lines, Contains(HasSubstr("TLS handshake failed: SSL error 1 (ret=-1, errno=")));
        EXPECT_THAT(lines, Contains(HasSubstr("OpenSSL: ")));
        const auto all = log.lines();
        ASSERT_FALSE(all.empty());
        // The verification verdict must be the very last line logged, after the library's queued
        // errors.
        EXPECT_EQ(all.back(), (LoggedLine{kLogError, std::string("The server's certificate was refused: ") + c.verdict}));
      }
    }
    TlsOptions off = verifying(c.sni);
    off.verify = false;
    // verify off alone accepts even the expired and the untrusted certificates.
    EXPECT_TRUE(TlsSocket::connect("127.0.0.1", server.port(), off)) << "verify off";
    TlsOptions skipped = verifying(c.sni);
    skipped.skip_verify = true;
    // skip_verify overrides verify, which verifying() leaves true here.
    EXPECT_TRUE(TlsSocket::connect("127.0.0.1", server.port(), skipped)) << "skip_verify wins";
  }
}

TEST_F(TlsSocketTest, ClientCertificateDemand) {
  const TestPki& pki = TestPki::get();
  const std::string cert = TestPki::read(pki.client_cert);
  const std::string key = TestPki::read(pki.client_key);
  // -Verify 1 makes s_server demand a client certificate signed by the test CA, and
  // -verify_return_error ends the handshake when none comes.
  SServer server({"-tls1_2", "-Verify", "1", "-CAfile", pki.ca_cert, "-verify_return_error"});
  ASSERT_TRUE(server.ready());

  EXPECT_FALSE(TlsSocket::connect("127.0.0.1", server.port(), notVerifying())) << "no certificate offered";

  LogCapture log;
  TlsOptions options = notVerifying();
  options.client_cert_pem = cert;
  options.client_key_pem = key;
  // Set only so the test can show that options() does not keep it.
  options.proxy.password.emplace("not kept");
  auto tls = TlsSocket::connect("127.0.0.1", server.port(), options);
  ASSERT_TRUE(tls) << errorName(tls.error());
  const auto lines = log.texts();
  EXPECT_THAT(lines, Contains("TLS: Client certificate loaded"));
  EXPECT_THAT(lines, Contains("TLS: Client private key loaded and verified"));
  // After connect, options() holds no PEM texts and no proxy password.
  EXPECT_TRUE(tls->options().client_key_pem.empty());
  EXPECT_TRUE(tls->options().client_cert_pem.empty());
  EXPECT_FALSE(tls->options().proxy.password.has_value());
  ASSERT_TRUE(tls->write(asBytes("GET / HTTP/1.0\r\n\r\n")));
  // The status page includes the client certificate the server received, so its name appears in
  // the text.
  EXPECT_THAT(readToEnd(*tls).first, HasSubstr("transport-test-client"));
}

TEST_F(TlsSocketTest, ClientCredentialFailuresTable) {
  const TestPki& pki = TestPki::get();
  const std::string cert = TestPki::read(pki.client_cert);
  const std::string key = TestPki::read(pki.client_key);
  const std::string other_key = TestPki::read(pki.other_key);
  struct Case {
    const char* name;
    std::string cert, key;
    std::string line;
  };
  const Case cases[] = {
      {"key_without_certificate", "", key, "TLS: Client certificate and private key do not match"},
      {"key_of_another_certificate", cert, other_key, "TLS: Client certificate and private key do not match"},
      {"certificate_not_pem", "garbage", key, "TLS: Failed to parse client certificate PEM"},
      {"key_not_pem", cert, "garbage", "TLS: Failed to parse client private key PEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer needs no script, because each case is expected to fail with BadCertificate and its
    // own error line.
    testing::ScriptedPeer peer({});
    LogCapture log;
    TlsOptions options = notVerifying();
    options.client_cert_pem = c.cert;
    options.client_key_pem = c.key;
    auto tls = TlsSocket::connect("127.0.0.1", peer.port(), options);
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error(), EngineError::BadCertificate);
    EXPECT_THAT(log.lines(), Contains(LoggedLine{kLogError, c.line}));
  }
}

TEST_F(TlsSocketTest, ServerNameIndication) {
  struct Case {
    const char* name;
    std::string sni;
    std::string expected;
  };
  const Case cases[] = {
      {"dialled_ip_literal_when_empty", "", "127.0.0.1"},
      {"given_name", "vpn.example", "vpn.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The in-process server records the server name the client sent; this case's server callback
    // does nothing with the connection.
    testing::InProcessTlsServer server([](SSL*, int) {});
    TlsOptions options = notVerifying();
    options.sni_host = c.sni;
    auto tls = TlsSocket::connect("127.0.0.1", server.port(), options);
    ASSERT_TRUE(tls);
    // Closed and joined first, so serverName() reads a value the server thread has finished
    // storing.
    tls->close();
    server.join();
    EXPECT_EQ(server.serverName(), c.expected);
  }
}

TEST_F(TlsSocketTest, BufferedReadsThenOrderlyClose) {
  testing::InProcessTlsServer server([](SSL* ssl, int) {
    // Ten bytes in a single record, then a close_notify.
    SSL_write(ssl, "0123456789", 10);
    SSL_shutdown(ssl);
  });
  auto tls = TlsSocket::connect("127.0.0.1", server.port(), notVerifying());
  ASSERT_TRUE(tls);
  std::uint8_t four[4];
  // A 4-byte read takes the whole 10-byte record into the read buffer: 4 bytes are handed out and
  // 6 stay buffered.
  auto first = tls->readBlocking(four);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 4u);
  EXPECT_EQ(std::string(four, four + 4), "0123");
  EXPECT_EQ(tls->buffered(), 6u);
  std::uint8_t rest[100];
  // The non-blocking read is served entirely from the buffer, with no need to touch the socket.
  auto second = tls->read(rest);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(rest, rest + *second), "456789");
  EXPECT_EQ(tls->buffered(), 0u);
  // The close_notify gives 0 and marks the connection as no longer open.
  auto closed = tls->readBlocking(rest);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 0u);
  EXPECT_FALSE(tls->isOpen());
  auto after = tls->read(rest);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), EngineError::BrokenPipe);
  // An ended connection still owns its descriptor until it is closed.
  const int fd = tls->socket();
  ASSERT_GE(fd, 0);
  tls->close();
  // F_GETFD fails on a descriptor that is no longer open, which shows that close() released it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(TlsSocketTest, RecordsReadAheadAreHeldWithoutTheSocketBecomingReadable) {
  // Three records in one go; the client takes all of them from the socket
  // in its first read and must say so, or a loop that waits for the socket
  // would wait for them forever.
  std::atomic<bool> done{false};
  testing::InProcessTlsServer server([&](SSL* ssl, int) {
    // Three SSL_write calls make three separate records.
    for (const char* record : {"first.", "second.", "third."}) SSL_write(ssl, record, static_cast<int>(std::strlen(record)));
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  auto tls = TlsSocket::connect("127.0.0.1", server.port(), notVerifying());
  ASSERT_TRUE(tls);
  // Read-ahead must be turned on before the first read; after that, holdsUnreadData() is the only
  // signal of records already taken from the socket.
  tls->enableReadAhead();
  // Non-blocking, so a read with nothing left gives WouldBlock instead of waiting.
  ASSERT_TRUE(platform::setNonBlocking(tls->socket(), true));
  std::string got;
  std::uint8_t piece[4];
  // Wait until everything the server sent has reached the socket: the
  // queued count stops growing.
  int queued = -1;
  // At most 100 checks 30 ms apart, about 3 s; FIONREAD gives the bytes queued, and the loop stops
  // when two checks in a row see the same non-zero count.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int now = 0;
    ASSERT_EQ(::ioctl(tls->socket(), FIONREAD, &now), 0);
    if (now > 0 && now == queued) break;
    queued = now;
  }
  // With read-ahead, this one read pulls all three records from the socket but hands out only 4
  // bytes, "firs".
  auto first = tls->read(piece);
  ASSERT_TRUE(first);
  got.append(piece, piece + *first);
  EXPECT_EQ(platform::pollSocket(tls->socket(), platform::kPollReadable, 0).outcome, platform::PollOutcome::timed_out)
      << "the socket holds nothing more";
  // The rest can only be found through holdsUnreadData(), because the socket itself has nothing
  // more to report.
  while (tls->holdsUnreadData()) {
    auto more = tls->read(piece);
    ASSERT_TRUE(more);
    got.append(piece, piece + *more);
  }
  EXPECT_EQ(got, "first.second.third.");
  // With everything drained and the server still connected, a read gives WouldBlock rather than 0.
  auto none = tls->read(piece);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), EngineError::WouldBlock);
  EXPECT_FALSE(tls->holdsUnreadData());
  // Releases the server thread, which has kept the connection open until now.
  done = true;
}

TEST_F(TlsSocketTest, StreamAdaptersCarryTheHandshakeAndBlockIo) {
  testing::InProcessTlsServer server([](SSL* ssl, int) {
    char buf[64];
    int n = SSL_read(ssl, buf, sizeof(buf));
    if (n > 0) {
      SSL_write(ssl, buf, n);  // echo once
    }
    SSL_shutdown(ssl);
  });
  auto tls = TlsSocket::connect("127.0.0.1", server.port(), notVerifying());
  ASSERT_TRUE(tls);
  StreamWriter writer = tls->handshakeWriter();
  StreamReader reader = tls->handshakeReader();
  // The writer goes through TlsSocket::write and the reader through readBlocking, by way of the
  // private thunks.
  auto wrote = writer(asBytes("hello"));
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 5u);
  std::uint8_t buf[16];
  auto got = reader(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, buf + *got), "hello");
  server.join();
  // The server has shut down, so the block codec's reader sees 0 for its close_notify.
  auto closed = TlsSocket::readInto(&*tls, buf);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 0u) << "the server's close_notify";
  // Once the peer has closed, the block codec's writer fails with BrokenPipe.
  auto after = TlsSocket::writeAllInto(&*tls, asBytes("x"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), EngineError::BrokenPipe);
}

TEST_F(TlsSocketTest, SocketOptionsOfDialledAndSuppliedSockets) {
  auto optionOf = [](int fd, int level, int name) {
    int value = 0;
    socklen_t len = sizeof(value);
    ::getsockopt(fd, level, name, &value, &len);
    return value;
  };
  {
    testing::InProcessTlsServer server([](SSL*, int) {});
    TlsOptions options = notVerifying();
    options.tcp_nodelay = true;
    options.timeout_ms = 1500;
    auto tls = TlsSocket::connect("127.0.0.1", server.port(), options);
    ASSERT_TRUE(tls);
    EXPECT_EQ(optionOf(tls->socket(), IPPROTO_TCP, TCP_NODELAY), 1);
    timeval tv{};
    socklen_t len = sizeof(tv);
    ::getsockopt(tls->socket(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    // SO_RCVTIMEO follows timeout_ms: 1500 ms reads back as 1 s plus 500000 us, and 1000 + 500 is
    // 1500.
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 1500);
  }
  {
    // No timeout set: the socket is still bounded, so a silent server cannot
    // hold the handshake forever.
    testing::InProcessTlsServer server([](SSL*, int) {});
    TlsOptions options = notVerifying();
    options.timeout_ms = 0;
    auto tls = TlsSocket::connect("127.0.0.1", server.port(), options);
    ASSERT_TRUE(tls);
    timeval tv{};
    socklen_t len = sizeof(tv);
    ::getsockopt(tls->socket(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    // A timeout_ms of 0 still leaves a 30000 ms bound, on receiving here and on sending below.
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 30000);
    ::getsockopt(tls->socket(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 30000);
  }
  {
    testing::InProcessTlsServer server([](SSL*, int) {});
    g_trickle_port = server.port();
    TlsOptions options = notVerifying();
    options.tcp_nodelay = true;
    // With dial_callback the engine uses the socket the host made, and does not apply tcp_nodelay
    // to it even though it was asked for.
    options.dial_callback = dialBlocking;
    auto tls = TlsSocket::connect("127.0.0.1", server.port(), options);
    ASSERT_TRUE(tls);
    EXPECT_EQ(optionOf(tls->socket(), IPPROTO_TCP, TCP_NODELAY), 0) << "a host socket is left as it came";
  }
}

TEST_F(TlsSocketTest, ParkedWriteKeepsTheStreamWholeAndReportsDroppedWrites) {
  // 8 << 20 is 8388608 bytes, far more than the socket buffers on both ends can hold while the
  // server is not reading.
  constexpr std::size_t kBig = 8 << 20;
  std::atomic<bool> start_reading{false};
  std::atomic<std::size_t> received{0};
  std::atomic<bool> content_ok{true};
  testing::InProcessTlsServer server([&](SSL* ssl, int) {
    // The server does not read until told to, so the client's writes fill the buffers and part of
    // the data gets parked.
    while (!start_reading) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::uint8_t> buf(65536);
    std::size_t total = 0;
    for (;;) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        break;
      }
      for (int i = 0; i < n; ++i, ++total) {
        // The expected stream is byte i = i % 251 for the first kBig bytes and then "END". For
        // example, total = kBig + 1 expects 'N'.
        const std::uint8_t want = total < kBig ? static_cast<std::uint8_t>(total % 251) : "END"[total - kBig];
        if (buf[static_cast<std::size_t>(i)] != want) {
          content_ok = false;
        }
      }
      received = total;
      if (total >= kBig + 3) {
        break;
      }
    }
  });
  auto tls = TlsSocket::connect("127.0.0.1", server.port(), notVerifying());
  ASSERT_TRUE(tls);
  ASSERT_TRUE(platform::setNonBlocking(tls->socket(), true));

  std::vector<std::uint8_t> big(kBig);
  for (std::size_t i = 0; i < kBig; ++i) {
    big[i] = static_cast<std::uint8_t>(i % 251);
  }
  // writeAll reports all 8 MiB as written, even though most of it is parked.
  auto wrote = tls->writeAll(big);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, kBig);
  ASSERT_TRUE(tls->needsPollout()) << "8 MiB cannot fit the socket buffers of a peer that does not read";
  EXPECT_EQ(tls->writeBlocked(), 1u);
  EXPECT_GT(tls->pendingWrite().size(), 0u);
  std::fill(big.begin(), big.end(), 0);  // the parked tail is the socket's own copy

  std::vector<std::uint8_t> small(500, 0xAB);
  // While a tail is parked, the 500 bytes are dropped: writeDropped counts one call, bytesDropped
  // counts 500 bytes, and writeBlocked does not grow.
  auto dropped = tls->writeAll(small);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), EngineError::WouldBlock);
  EXPECT_EQ(tls->writeDropped(), 1u);
  EXPECT_EQ(tls->bytesDropped(), 500u);
  EXPECT_EQ(tls->writeBlocked(), 1u);

  start_reading = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Flushes until nothing is parked, waiting up to 100 ms for POLLOUT between tries and failing
  // the test after 20 s.
  for (;;) {
    auto flushed = tls->flushPendingWrite();
    ASSERT_TRUE(flushed);
    if (*flushed) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    pollfd p{tls->socket(), POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  EXPECT_FALSE(tls->needsPollout());
  EXPECT_TRUE(tls->pendingWrite().empty());
  std::string end = "END";
  for (std::size_t done = 0; done < end.size();) {
    // writeAll reports everything as written even when it parks a tail, so done advances by the
    // full count, and the flush loop below clears any parked part before the next write.
    auto n = tls->writeAll(asBytes(end.substr(done)));
    ASSERT_TRUE(n);
    done += *n;
    while (tls->needsPollout()) {
      ASSERT_TRUE(tls->flushPendingWrite());
    }
  }
  // Closing with the server's session tickets unread would reset the
  // connection under the server's feet, so wait for it to have everything.
  while (received.load() < kBig + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  tls->close();
  server.join();
  // Exactly kBig + 3 bytes in the expected order: the parked tail went out right after the head,
  // and the dropped 500 bytes never did.
  EXPECT_EQ(received.load(), kBig + 3);
  EXPECT_TRUE(content_ok.load());
}

TEST_F(TlsSocketTest, WritesToAVanishedPeerFailWithoutSigpipe) {
  testing::InProcessTlsServer server([](SSL*, int fd) {
    // SO_LINGER on with a zero timeout makes the server's close send a TCP reset.
    linger hard{1, 0};  // reset instead of an orderly close
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  });
  auto tls = TlsSocket::connect("127.0.0.1", server.port(), notVerifying());
  ASSERT_TRUE(tls);
  server.join();
  std::vector<std::uint8_t> chunk(16384, 1);
  EngineError last{};
  // Up to 50 writes, 2 ms apart; early ones may still be accepted before the reset arrives, but a
  // later one must fail.
  for (int i = 0; i < 50 && last == EngineError{}; ++i) {
    auto n = tls->writeAll(chunk);
    if (!n) {
      last = n.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The process is still running with SIGPIPE at its default, fatal action, so the failed send
  // raised no signal.
  EXPECT_EQ(last, EngineError::BrokenPipe);
  EXPECT_FALSE(tls->isOpen());
}


TEST_F(TlsSocketTest, HandshakeGivesUpAfterTheLastAttempt) {
  std::uint16_t port = 0;
  // A bare listener; binding with port 0 lets the kernel choose, and getsockname reads the choice
  // back.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::listen(listener, 1);
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  // The dial hook connects to this listener, whatever port connect is given.
  g_trickle_port = port;
  std::atomic<bool> done{false};
  std::atomic<int> fillers_sent{0};
  std::thread peer([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    const std::uint8_t head[] = {0x16, 0x03, 0x03, 0x40, 0x00};
    ::send(fd, head, sizeof(head), MSG_NOSIGNAL);
    std::uint8_t filler = 0;
    // At most 2000 single filler bytes, one per millisecond, stopping early once the client has
    // given up.
    for (int i = 0; i < 2000 && !done; ++i) {
      // Counted before it goes: the client may take the byte and give up
      // before this thread runs again.
      ++fillers_sent;
      ::send(fd, &filler, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
  });
  // A handshake record announcing 16 KiB arrives byte by byte, so every
  // step of the client wants to read again.
  LogCapture log;
  TlsOptions options = notVerifying();
  options.dial_callback = dialNonBlocking;
  // The non-blocking socket makes every handshake step that is short of data return and try again,
  // until the attempt limit is used up.
  auto tls = TlsSocket::connect("127.0.0.1", port, options);
  done = true;
  peer.join();
  ::close(listener);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error(), EngineError::HandshakeFailed);
  EXPECT_THAT(log.lines(), Contains(LoggedLine{kLogError, "TLS handshake failed: exceeded max retries"}));
  // Every attempt after the first follows a wait that found at least one new
  // byte, so giving up after the 100th attempt took at least 99 of them.
  EXPECT_GE(fillers_sent.load(), 99);
  // Fewer than 2000 filler bytes shows that the attempt limit, not the peer running out, ended the
  // handshake.
  EXPECT_LT(fillers_sent.load(), 2000) << "the client gave up before the peer stopped";
}

TEST_F(TlsSocketTest, PeerThatIsNotTlsFailsTheHandshake) {
  // The scripted peer answers with a plain HTTP reply instead of a TLS record.
  testing::ScriptedPeer peer({{0, {}, testing::bytesOf("HTTP/1.1 400 Bad Request\r\n\r\n"), true}});
  LogCapture log;
  auto tls = TlsSocket::connect("127.0.0.1", peer.port(), notVerifying());
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error(), EngineError::HandshakeFailed);
  EXPECT_THAT(log.texts(), Contains(HasSubstr("TLS handshake failed: SSL error ")));
}

TEST_F(TlsSocketTest, CloseTwiceReleasesOnce) {
  SServer server({"-tls1_3"});
  ASSERT_TRUE(server.ready());
  auto tls = TlsSocket::connect("127.0.0.1", server.port(), notVerifying());
  ASSERT_TRUE(tls);
  // Moving leaves the source closed and the target owning the connection.
  TlsSocket moved = std::move(*tls);
  EXPECT_FALSE(tls->isOpen());
  EXPECT_TRUE(moved.isOpen());
  moved.close();
  // A second close finds nothing to release.
  moved.close();
  EXPECT_EQ(moved.socket(), platform::kInvalidSocket);
  EXPECT_EQ(moved.ssl(), nullptr);
  std::uint8_t b[1];
  // Once closed, both read and write fail.
  EXPECT_FALSE(moved.read(b));
  EXPECT_FALSE(moved.write(b));
}

TEST_F(TlsSocketTest, HandshakeThroughRealProxies) {
  SServer server({"-tls1_3"});
  ASSERT_TRUE(server.ready());
  testing::TempDir dir;
  const std::uint16_t http_port = testing::pickFreePort();
  auto tinyproxy = testing::startTinyproxy(dir, http_port);
  ASSERT_TRUE(tinyproxy);
  const std::uint16_t socks_port = testing::pickFreePort();
  auto danted = testing::startDanted(dir, socks_port, testing::DanteMethod::none);
  ASSERT_TRUE(danted);
  struct Case {
    const char* name;
    ProxyKind kind;
    std::uint16_t port;
  };
  const Case cases[] = {{"http_connect", ProxyKind::http_connect, http_port},
                        {"socks5", ProxyKind::socks5, socks_port},
                        {"socks4", ProxyKind::socks4, socks_port}};
  // The same TLS server is reached through an HTTP CONNECT proxy, and through SOCKS5 and SOCKS4 on
  // one dante server, with verification still on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsOptions options = verifying();
    options.proxy.present = true;
    options.proxy.host = "127.0.0.1";
    options.proxy.port = c.port;
    options.proxy.kind = c.kind;
    auto tls = TlsSocket::connect("127.0.0.1", server.port(), options);
    ASSERT_TRUE(tls) << errorName(tls.error());
    ASSERT_TRUE(tls->write(asBytes("GET / HTTP/1.0\r\n\r\n")));
    // The status page names TLS 1.3, so the TLS session ran end to end through the proxy.
    EXPECT_THAT(readToEnd(*tls).first, HasSubstr("TLSv1.3"));
  }
}

}  // namespace
}  // namespace varnel
