// varnel-tls-stream: what one TLS connection can carry on this machine, the
// upper bound the tunnel benchmark measures the engine against. One TCP
// connection, TLS 1.3 with AES-128-GCM (what the engine negotiates with its
// server), large writes from one thread on each side, no relay in between.
//
//   varnel-tls-stream server --listen IP --port P --cert PEM --key PEM
//   varnel-tls-stream client --connect IP --port P [--seconds S]
//                            [--direction up|down] [--write-size BYTES]
//
// The server serves one stream at a time until it is killed. The client asks
// for a direction: up (the client writes, the server counts) or down (the
// server writes, the client counts). The receiving side measures from its
// first byte to the sender's close, and the client prints one line:
//
//   up 6790.12 Mbit/s 4243456000 bytes 5.000 s client_cpu 1.234 s
//
// The CPU figure is the client process's user and system time for the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace {

using varnel::platform::UniqueFd;

// The write size is both the block each sender writes and the buffer each receiver reads into. The
// cap of 16 MiB keeps the length well inside the int that SSL_read and SSL_write take. kMaxSeconds
// bounds a run on both sides: the client checks it before sending, and the server checks it again
// in the request.
constexpr std::size_t kDefaultWriteSize = 262144;
constexpr std::size_t kMaxWriteSize = 16u << 20;
constexpr int kMaxSeconds = 3600;
// Direction byte, then the run's seconds as a big-endian 32-bit number.
constexpr std::size_t kRequestSize = 5;
// Bytes received and microseconds taken, both big-endian 64-bit.
constexpr std::size_t kReportSize = 16;

// One deleter type with an overload for each OpenSSL object, so both unique_ptr aliases free with
// the matching OpenSSL call.
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using UniqueSsl = std::unique_ptr<SSL, SslDeleter>;
using UniqueCtx = std::unique_ptr<SSL_CTX, SslDeleter>;

// Monotonic time is used because sink and source only take differences, which wall-clock changes
// must not disturb.
double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// RUSAGE_SELF sums user and system time over all threads of the process. runClient reports the
// difference between two calls.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Big-endian: the least significant byte goes to out[7]. For example, 0x0102 leaves out[6] = 0x01
// and out[7] = 0x02. getU64 below reads it back in the same order.
void putU64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

std::uint64_t getU64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | in[i];
  return value;
}

// Drains this thread's whole OpenSSL error queue, so a later failure does not print stale entries
// along with its own.
void printSslErrors(const char* what) {
  std::fprintf(stderr, "varnel-tls-stream: %s\n", what);
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    std::fprintf(stderr, "  %s\n", text);
  }
}

// The port is range-checked before htons narrows it to 16 bits. inet_pton returns 1 only for a
// dotted IPv4 address, so host names are rejected.
bool parseAddress(const std::string& ip, int port, sockaddr_in& out) {
  if (port <= 0 || port > 65535) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

// Both sides pin TLS 1.3 and a single suite, so the handshake either uses AES-128-GCM or fails. A
// nullptr return covers both context and suite failures. Partial writes let SSL_write return
// early, which writeExactly loops over; the moving-buffer mode allows each retry to pass data +
// done.
UniqueCtx makeContext(bool server) {
  UniqueCtx ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  if (SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256") != 1) return nullptr;
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// Loops because one SSL_read returns at most one record's worth. Any n <= 0 counts as failure,
// including a clean close before `length` bytes have arrived.
bool readExactly(SSL* ssl, std::uint8_t* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    int n = SSL_read(ssl, buffer + done, static_cast<int>(length - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// SSL_write can return short under partial-write mode, hence the loop. On a blocking socket a
// failure means the connection is broken.
bool writeExactly(SSL* ssl, const std::uint8_t* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    int n = SSL_write(ssl, data + done, static_cast<int>(length - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// clean separates a close_notify from a reset or a bare TCP EOF. Only a clean end makes the byte
// count complete.
struct Received {
  std::uint64_t bytes = 0;
  double seconds = 0;
  bool clean = false;  // ended by the sender's close_notify
};

// Counts what arrives until the sender closes, timed from the first byte.
Received sink(SSL* ssl, std::vector<std::uint8_t>& buffer) {
  Received got;
  double first = 0;
  double last = 0;
  // Times are taken after each read, so the span runs from the end of the first read to the end of
  // the last. The first read's bytes count, but its transfer time does not. A stream that arrives
  // in one read gives 0 seconds, which runClient reports as nothing measured.
  for (;;) {
    int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) {
      got.clean = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
      break;
    }
    last = monotonicSeconds();
    if (got.bytes == 0) first = last;
    got.bytes += static_cast<std::uint64_t>(n);
  }
  got.seconds = last - first;
  return got;
}

// Writes for the given time; false when the connection failed.
bool source(SSL* ssl, const std::vector<std::uint8_t>& block, int seconds) {
  const double end = monotonicSeconds() + seconds;
  // The clock is checked only between whole blocks, so a run overshoots its time by up to one
  // block's write.
  while (monotonicSeconds() < end) {
    if (!writeExactly(ssl, block.data(), block.size())) return false;
  }
  return true;
}

std::vector<std::uint8_t> randomBlock(std::size_t size) {
  // Incompressible, though nothing on the path compresses.
  std::vector<std::uint8_t> block(size);
  // Xorshift64 with a fixed nonzero seed gives the same bytes every run. A zero state would stay
  // zero and yield an all-zero block.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& byte : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<std::uint8_t>(x);
  }
  return block;
}

void serveOne(SSL_CTX* ctx, int fd, std::size_t write_size) {
  UniqueSsl ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    printSslErrors("handshake failed");
    return;
  }
  std::uint8_t request[kRequestSize];
  if (!readExactly(ssl.get(), request, sizeof request)) return;
  // Decodes the big-endian count written by runClient. For example, bytes 00 00 00 0A give 10
  // seconds. For 'u' the value is only validated, because the client decides how long it writes.
  const std::uint32_t seconds =
      static_cast<std::uint32_t>(request[1]) << 24 | request[2] << 16 | request[3] << 8 | request[4];
  if (seconds == 0 || seconds > kMaxSeconds) return;
  if (request[0] == 'u') {
    std::vector<std::uint8_t> buffer(write_size);
    Received got = sink(ssl.get(), buffer);
    // Without a clean close the count may be short, so no report is sent, and the client fails
    // with "no report from the server".
    if (!got.clean) return;
    std::uint8_t report[kReportSize];
    putU64(report, got.bytes);
    // The duration is truncated to whole microseconds, which is the unit the client divides back
    // out.
    putU64(report + 8, static_cast<std::uint64_t>(got.seconds * 1e6));
    // TLS 1.3 lets this side write after the peer's close_notify.
    (void)writeExactly(ssl.get(), report, sizeof report);
    SSL_shutdown(ssl.get());
  } else if (request[0] == 'd') {
    // close_notify is sent only after a run with no failed write, so the client's sink reports
    // clean only for a complete stream.
    if (source(ssl.get(), randomBlock(write_size), static_cast<int>(seconds))) SSL_shutdown(ssl.get());
  }
}

int runServer(const sockaddr_in& address, const char* cert, const char* key, std::size_t write_size) {
  UniqueCtx ctx = makeContext(true);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key, SSL_FILETYPE_PEM) != 1) {
    printSslErrors("cannot load the certificate and key");
    return 1;
  }
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT.
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    std::fprintf(stderr, "varnel-tls-stream: cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  for (;;) {
    // Connections are served one after another on this thread. Others wait in the backlog of 4.
    // The UniqueFd closes each socket when its iteration ends, after serveOne has freed its SSL
    // object.
    const UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      // EINTR and ECONNABORTED affect only one accept, so the loop retries. Any other error ends
      // the server with status 1.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "varnel-tls-stream: accept failed: %s\n", std::strerror(errno));
      return 1;
    }
    serveOne(ctx.get(), connection.get(), write_size);
  }
}

int runClient(const sockaddr_in& address, int seconds, bool up, std::size_t write_size) {
  UniqueCtx ctx = makeContext(false);
  if (!ctx) {
    printSslErrors("cannot make the TLS context");
    return 1;
  }
  // The figure is about throughput; the server's certificate is not checked.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "varnel-tls-stream: cannot connect: %s\n", std::strerror(errno));
    return 1;
  }
  UniqueSsl ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1 || SSL_connect(ssl.get()) != 1) {
    printSslErrors("handshake failed");
    return 1;
  }
  const char* cipher = SSL_get_cipher_name(ssl.get());
  // Refuses to report a figure unless the suite named in the output line was actually used.
  if (cipher == nullptr || std::string_view(cipher) != "TLS_AES_128_GCM_SHA256") {
    std::fprintf(stderr, "varnel-tls-stream: negotiated %s, not TLS_AES_128_GCM_SHA256\n", cipher ? cipher : "nothing");
    return 1;
  }
  std::uint8_t request[kRequestSize] = {static_cast<std::uint8_t>(up ? 'u' : 'd'),
                                        static_cast<std::uint8_t>(seconds >> 24),
                                        static_cast<std::uint8_t>(seconds >> 16),
                                        static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds)};
  if (!writeExactly(ssl.get(), request, sizeof request)) {
    printSslErrors("cannot send the request");
    return 1;
  }
  // CPU is sampled after the handshake and request, so client_cpu covers only the data phase.
  const double cpu_start = processCpuSeconds();
  Received got;
  if (up) {
    if (!source(ssl.get(), randomBlock(write_size), seconds)) {
      printSslErrors("write failed");
      return 1;
    }
    // close_notify ends the server's sink cleanly. The client then reads the report the server
    // writes after that close, and the upload rate uses the server's own byte count and time.
    SSL_shutdown(ssl.get());
    std::uint8_t report[kReportSize];
    if (!readExactly(ssl.get(), report, sizeof report)) {
      printSslErrors("no report from the server");
      return 1;
    }
    got.bytes = getU64(report);
    got.seconds = static_cast<double>(getU64(report + 8)) / 1e6;
  } else {
    std::vector<std::uint8_t> buffer(write_size);
    got = sink(ssl.get(), buffer);
    if (!got.clean) {
      printSslErrors("the stream did not end cleanly");
      return 1;
    }
  }
  const double cpu = processCpuSeconds() - cpu_start;
  if (got.seconds <= 0) {
    std::fprintf(stderr, "varnel-tls-stream: nothing measured\n");
    return 1;
  }
  // Mbit/s is bytes × 8 / seconds / 10^6. For example, 1,250,000,000 bytes over 10 s prints
  // 1000.00.
  std::printf("%s %.2f Mbit/s %llu bytes %.3f s client_cpu %.3f s\n", up ? "up" : "down",
              static_cast<double>(got.bytes) * 8 / got.seconds / 1e6, static_cast<unsigned long long>(got.bytes),
              got.seconds, cpu);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: varnel-tls-stream server --listen IP --port P --cert PEM --key PEM [--write-size BYTES]\n"
               "       varnel-tls-stream client --connect IP --port P [--seconds S] [--direction up|down]"
               " [--write-size BYTES]\n");
  // Status 2 marks bad usage, apart from the 1 that runServer and runClient return on runtime
  // failure.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  std::string ip, cert, key, direction = "up";
  int port = 0, seconds = 10;
  long long write_size = kDefaultWriteSize;
  // Options come in pairs, and a final option without a value prints usage. atoi and atoll yield 0
  // on text that is not a number, and the port and write-size checks below then reject it. Options
  // that do not apply to the chosen mode are accepted and ignored.
  for (int i = 2; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (option == "--listen" || option == "--connect") {
      ip = value;
    } else if (option == "--port") {
      port = std::atoi(value);
    } else if (option == "--cert") {
      cert = value;
    } else if (option == "--key") {
      key = value;
    } else if (option == "--seconds") {
      seconds = std::atoi(value);
    } else if (option == "--direction") {
      direction = value;
    } else if (option == "--write-size") {
      write_size = std::atoll(value);
    } else {
      return usage();
    }
  }
  sockaddr_in address{};
  if (!parseAddress(ip, port, address) || write_size <= 0 || static_cast<std::size_t>(write_size) > kMaxWriteSize) {
    return usage();
  }
  // With SIGPIPE ignored, writing to a closed peer makes SSL_write fail with EPIPE instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  if (mode == "server") {
    if (cert.empty() || key.empty()) return usage();
    return runServer(address, cert.c_str(), key.c_str(), static_cast<std::size_t>(write_size));
  }
  if (mode == "client") {
    if (seconds <= 0 || seconds > kMaxSeconds || (direction != "up" && direction != "down")) return usage();
    return runClient(address, seconds, direction == "up", static_cast<std::size_t>(write_size));
  }
  return usage();
}
