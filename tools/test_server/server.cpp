/*
 * Runs the test VPN server: run accepts TCP connections and starts a thread for each, which serve
 * takes through the TLS handshake, the signature upload, a hello carrying a fresh 20-byte random
 * and then one pack whose method is login or additional_connect. An accepted login either gets a
 * redirect with a ticket or becomes a Session attached to the hub and stored in sessions_ under
 * its random key, after which the same connection runs runDataConnection; additional connections
 * find that session by key and run the same loop. Switches from the options replace answers at
 * chosen steps, through misbehave and through checks inside the data loop. live_, guarded by
 * live_mutex_, lists the connection threads so run can refuse or drop handshaking connections when
 * full, reap finished threads and join them all on stop. listen must succeed before run is called.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/engine_error.h"
#include "dataplane/block_codec.h"
#include "http_exchange.h"
#include "platform/random_source.h"
#include "transport/http_signature_image.h"

namespace varnel::testserver {
namespace {

// Uploads to this path carry the client's signature and get the hello back; kPackPath takes the
// login and additional_connect packs, and any GET whose path starts with kProbePrefix is answered
// as a probe.
constexpr std::string_view kSignaturePath = "/vpnsvc/connect.cgi";
constexpr std::string_view kPackPath = "/vpnsvc/vpn.cgi";
constexpr std::string_view kProbePrefix = "/api/VPN/dt";
// Passed as the timeout to every writeAll and sendPackResponse in this file.
constexpr std::uint32_t kWriteTimeoutMs = 10000;
// Requests one connection may make before it logs in: the signature, the
// login and a few spare.
constexpr int kMaxHandshakeRequests = 8;

// Lower-case hex, high nibble first: the bytes 0x0A 0xF3 become "0af3"; used for the random in the
// hello event.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string errorText(EngineError e) { return std::string(errorName(e)); }

// The IPv4 value the protocol's way: the first dotted component in the
// least significant byte.
std::uint32_t packIpv4(const std::array<std::uint8_t, 4>& b) {
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

// The data phase builds outgoing messages itself with appendBlock and writes them with tryWrite,
// so the codec gets a write callback that fails every call with ConnectionClosed.
Result<std::size_t> noWrite(void*, std::span<const std::uint8_t>) { return EngineError::ConnectionClosed; }

// The data phase's reads: one TLS read takes a whole record, which the
// codec then takes apart header by header and block by block from memory.
struct BufferedStream {
  explicit BufferedStream(TlsStream& s) : stream(s) {}
  TlsStream& stream;
  // Decrypted bytes not yet handed to the codec are data[begin, end); one TLS read fills at most
  // 64 KiB.
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(64 * 1024);
  std::size_t begin = 0;
  std::size_t end = 0;
  // Counts bytes already decrypted inside the TLS layer too: poll on the socket cannot see those,
  // so runDataConnection skips poll while this is true.
  bool hasBuffered() const { return begin < end || stream.hasBuffered(); }
};

// Refills only once the previous read is used up; a failed read or a zero-byte read (end of
// stream) is returned as it is and leaves begin and end unchanged.
Result<std::size_t> bufferedRead(void* context, std::span<std::uint8_t> buffer) {
  auto& in = *static_cast<BufferedStream*>(context);
  if (in.begin == in.end) {
    auto got = in.stream.tryRead(in.data);
    if (!got.ok() || *got == 0) return got;
    in.begin = 0;
    in.end = *got;
  }
  // Hands out at most what is buffered: with 10 bytes left and a 4-byte request, 4 are copied and
  // 6 stay for the next call.
  const std::size_t n = std::min(buffer.size(), in.end - in.begin);
  std::memcpy(buffer.data(), in.data.data() + in.begin, n);
  in.begin += n;
  return n;
}

// Bytes the server lets wait unsent in a data socket: enough to keep the
// link busy, short enough that a frame queued behind them is not held up
// for long. The rest waits in the connection's bounded frame queue.
constexpr int kNotSentLowWater = 128 * 1024;

// Out of descriptors, the listener is left unpolled until a connection
// ends (and gives one back) or this long has passed: a connection waiting
// in its backlog keeps it readable, so polling it would return at once.
constexpr int kOutOfDescriptorsPauseMs = 100;

}  // namespace

Server::Server(const ServerOptions& options, ServerTlsContext& tls, EventLog& events)
    : options_(options), tls_(tls), events_(events) {
  // Without a TAP device the server answers clients itself through a Gateway on the hub, and any
  // option that does not parse as IPv4 becomes 0; with a TAP device no gateway is made and listen
  // attaches the TAP bridge instead.
  if (options_.tap_device.empty()) {
    GatewaySettings g;
    g.gateway = parseIpv4(options_.gateway).value_or(0);
    g.netmask = parseIpv4(options_.netmask).value_or(0);
    g.pool_start = parseIpv4(options_.pool_start).value_or(0);
    g.dns1 = parseIpv4(options_.dns1).value_or(0);
    g.dns2 = parseIpv4(options_.dns2).value_or(0);
    g.lease_seconds = options_.lease_seconds;
    g.renewal_address = parseIpv4(options_.renewal_address).value_or(0);
    g.renewal_router = parseIpv4(options_.renewal_router).value_or(0);
    // The IPv6 prefix text is turned into its 16-byte binary form in place.
    inet_pton(AF_INET6, options_.ipv6_prefix.c_str(), g.ipv6_prefix.data());
    g.dhcpv6 = options_.dhcpv6;
    gateway_ = std::make_shared<Gateway>(hub_, g);
    hub_.attach(gateway_);
  }
}

Server::~Server() {
  // requestStop first tells a loop still in run to end; then the listener and both ends of the
  // wake pipe, where opened, are closed.
  requestStop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

// Sets up in order: the wake pipe that wake and requestStop write to, the listening socket, then
// the TAP bridge and the UDP acceleration server when the options ask for them. Returns an empty
// string on success, otherwise the first error's text.
std::string Server::listen() {
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return std::string("pipe: ") + std::strerror(errno);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::string("socket: ") + std::strerror(errno);
  // SO_REUSEADDR lets a restarted server bind a port whose earlier connections are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  inet_pton(AF_INET, options_.listen_address.c_str(), &address.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return "cannot listen on " + options_.listen_address + ":" + std::to_string(options_.port) + ": " +
           std::strerror(errno);
  }
  // Up to 256 pending connections wait in the backlog, which is where they stay while run pauses
  // the listener.
  if (::listen(listen_fd_, 256) != 0) return std::string("listen: ") + std::strerror(errno);
  socklen_t length = sizeof(address);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  // Read back from the socket so that port 0 in the options yields the port the kernel chose; the
  // ready file and the tests use this value.
  port_ = ntohs(address.sin_port);
  if (!options_.tap_device.empty()) {
    std::string error;
    tap_ = TapBridge::open(options_.tap_device, error);
    if (!tap_) return error;
    hub_.attach(tap_);
    tap_->start(hub_);
  }
  if (options_.udp_acceleration) {
    udp_ = std::make_unique<UdpAccelServer>(hub_, events_);
    if (std::string error = udp_->open(options_.listen_address, options_.udp_port); !error.empty()) return error;
    udp_->start();
  }
  return {};
}

void Server::requestStop() {
  // exchange makes stopping idempotent: only the first call wakes the loop.
  if (stopping_.exchange(true)) return;
  wake();
}

// Joins and removes threads that have marked themselves done; since done is set as the thread's
// last step, each join returns at once. Runs on every turn of run's loop.
void Server::reap() {
  std::lock_guard lock(live_mutex_);
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
}

// A connection that has logged in, or been accepted as an additional one, is no longer a candidate
// for dropIdlest.
void Server::handshakeDone(std::uint64_t id) {
  std::lock_guard lock(live_mutex_);
  for (auto& live : live_) {
    if (live.id == id) live.handshaking = false;
  }
}

// Caller holds live_mutex_. Among connections still handshaking, not done and not already dropped,
// shuts down the one whose stream was active longest ago and returns true, or returns false if
// there is none. With one_at_a_time, a dropped connection whose thread has not yet finished makes
// it return true without dropping another.
bool Server::dropIdlest(const char* reason, bool one_at_a_time) {
  Live* idlest = nullptr;
  std::shared_ptr<TlsStream> idlest_stream;
  for (auto& live : live_) {
    if (live.done.load()) continue;
    if (live.dropped) {
      if (one_at_a_time) return true;
      continue;
    }
    if (!live.handshaking) continue;
    // The weak pointer yields nothing once the serving thread has released its stream; such an
    // entry is skipped.
    std::shared_ptr<TlsStream> stream = live.stream.lock();
    if (stream && (idlest == nullptr || stream->lastActiveMs() < idlest_stream->lastActiveMs())) {
      idlest = &live;
      idlest_stream = std::move(stream);
    }
  }
  if (idlest == nullptr) return false;
  idlest->dropped = true;
  // Shutting the socket makes the serving thread's reads fail, so it ends and gives back its
  // descriptor; the entry stays in live_ until reap joins it.
  idlest_stream->shutdownSocket();
  event("connection_dropped conn=" + std::to_string(idlest->id) + " reason=" + reason);
  return true;
}

// Caller holds live_mutex_. Counts connections that are neither dropped nor done: with
// max_sessions 2 and two such connections, the idlest one still handshaking is dropped to make
// room; if both have logged in, none can be dropped and the new connection is refused.
bool Server::makeRoom() {
  std::size_t served = 0;
  for (auto& live : live_) {
    if (!live.dropped && !live.done.load()) ++served;
  }
  return served < options_.max_sessions || dropIdlest("server_full", false);
}

void Server::wake() {
  // Before listen has made the pipe there is nothing to wake.
  if (wake_pipe_[1] < 0) return;
  char c = 1;
  // The pipe is non-blocking: if it is full the byte is lost, which does no harm since the bytes
  // already in it wake poll.
  [[maybe_unused]] auto n = ::write(wake_pipe_[1], &c, 1);
}

void Server::run() {
  event("listening port=" + std::to_string(port_) + " udp_port=" + std::to_string(udp_ ? udp_->port() : 0));
  bool listener_paused = false;
  while (!stopping_.load()) {
    // poll ignores an entry with a negative descriptor, so a paused listener is not watched and
    // the wait is the short pause instead of 500 ms.
    pollfd fds[2] = {{listener_paused ? -1 : listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, listener_paused ? kOutOfDescriptorsPauseMs : 500);
    if (r > 0 && (fds[1].revents & POLLIN)) {
      char drained[64];
      // Drains every wake byte so that the next poll blocks again.
      while (::read(wake_pipe_[0], drained, sizeof drained) > 0) {
      }
    }
    reap();
    // After a pause, accept is tried again without waiting for the listener to be readable.
    const bool ready = listener_paused || (r > 0 && (fds[0].revents & POLLIN));
    listener_paused = false;
    if (!ready) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Only running out of descriptors or memory pauses the listener; any other accept failure
      // just goes round the loop.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ++accepts_out_of_descriptors_;
        // The connection stays in the backlog until a descriptor comes
        // back: the longest idle one still logging in gives its own (one
        // at a time, as each takes a moment to close).
        std::lock_guard lock(live_mutex_);
        dropIdlest("out_of_descriptors", true);
        listener_paused = true;
      }
      continue;
    }
    // The lock covers makeRoom and the new entry; live_ is a list, so the reference to the entry
    // that the thread captures stays valid until reap erases it after the join.
    std::lock_guard lock(live_mutex_);
    if (!makeRoom()) {
      event("connection_refused reason=too_many_connections");
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const std::uint64_t id = next_connection_.fetch_add(1);
    // The thread's copy is the only strong reference; live.stream is weak so dropIdlest and the
    // stop code can reach the socket without keeping the stream alive.
    auto stream = std::make_shared<TlsStream>(tls_.get(), fd);
    Live& live = live_.emplace_back();
    live.id = id;
    live.stream = stream;
    live.thread = std::thread([this, id, stream = std::move(stream), &live]() mutable {
      serve(id, stream);
      // The stream is released before done is set, so by the time reap sees done the thread no
      // longer holds it.
      stream.reset();
      live.done.store(true);
      // Its descriptor is free: a listener paused for want of one goes on.
      wake();
    });
  }
  // Stop: wake every connection thread and wait for all of them. A
  // session's thread waiting for room in the TAP device's queue ends that
  // wait now, not after its patience.
  if (tap_) tap_->beginStop();
  {
    std::lock_guard lock(live_mutex_);
    for (auto& live : live_) {
      // Every socket is shut so that threads blocked in reads or in hold return.
      if (auto stream = live.stream.lock()) stream->shutdownSocket();
    }
  }
  // Entries are moved out under the lock and joined without it, because connection threads take
  // live_mutex_ themselves in handshakeDone and joining while holding it could wait for ever;
  // repeats until live_ is empty.
  for (;;) {
    std::list<Live> all;
    {
      std::lock_guard lock(live_mutex_);
      if (live_.empty()) break;
      all.splice(all.end(), live_);
    }
    for (auto& live : all) live.thread.join();
  }
  // UDP and TAP are stopped only after every connection thread has ended.
  if (udp_) udp_->stop();
  if (tap_) tap_->stop();
  // One summary line of counters; the gateway, UDP and TAP parts appear only when those exist.
  event("stats accepts_out_of_descriptors=" + std::to_string(accepts_out_of_descriptors_) +
        " hub_switched=" + std::to_string(hub_.frames_switched.load()) +
        " hub_flooded=" + std::to_string(hub_.frames_flooded.load()) +
        " hub_dropped=" + std::to_string(hub_.frames_dropped.load()) +
        (gateway_ ? " dhcp_offers=" + std::to_string(gateway_->dhcp_offers.load()) +
                        " dhcp_acks=" + std::to_string(gateway_->dhcp_acks.load()) +
                        " dhcpv6_replies=" + std::to_string(gateway_->dhcpv6_replies.load()) +
                        " arp_replies=" + std::to_string(gateway_->arp_replies.load()) +
                        " icmp_replies=" + std::to_string(gateway_->icmp_replies.load()) +
                        " routed=" + std::to_string(gateway_->routed.load())
                  : std::string()) +
        (udp_ ? " udp_in=" + std::to_string(udp_->datagrams_in.load()) +
                    " udp_out=" + std::to_string(udp_->datagrams_out.load()) +
                    " udp_probes=" + std::to_string(udp_->probes_answered.load())
              : std::string()) +
        (tap_ ? " tap_in=" + std::to_string(tap_->frames_from_device.load()) +
                    " tap_out=" + std::to_string(tap_->frames_to_device.load()) +
                    " tap_super_in=" + std::to_string(tap_->super_frames_from_device.load()) +
                    " tap_super_out=" + std::to_string(tap_->super_frames_to_device.load()) +
                    " tap_dropped=" + std::to_string(tap_->frames_dropped.load())
              : std::string()));
  event("stopped");
}

// Reads and discards whatever the peer sends until it closes, a read fails with anything but a
// timeout, or stop is requested; the 200 ms read timeout bounds how late the stop is seen.
void Server::hold(TlsStream& stream) {
  std::uint8_t sink[4096];
  while (!stopping_.load()) {
    auto n = stream.readSome(sink, 200);
    if (n.ok() && *n == 0) return;
    if (!n.ok() && n.error() != EngineError::Timeout) return;
  }
}

void Server::closeGently(TlsStream& stream) {
  // The peer reads the last answer before it sees the end; reading until it
  // closes keeps a reset from overtaking that answer.
  ::shutdown(stream.fd(), SHUT_WR);
  std::uint8_t sink[1024];
  // The wait is capped at one second, so a peer that never closes cannot keep the thread.
  const std::int64_t deadline = steadyMs() + 1000;
  while (steadyMs() < deadline && !stopping_.load()) {
    auto n = stream.readSome(sink, 100);
    if (n.ok() && *n == 0) return;
    if (!n.ok() && n.error() != EngineError::Timeout) return;
  }
}

void Server::sendRefusal(TlsStream& stream, std::uint32_t code, const std::string& text) {
  Pack answer;
  (void)answer.addInt("error", code);
  (void)answer.addStr("error_str", text);
  // The gentle close is done only when the answer went out.
  if (sendPackResponse(stream, answer, kWriteTimeoutMs).ok()) closeGently(stream);
}

// Returns true when the action configured for this step has dealt with the connection and the
// caller must return; false when there is no action here or the step's own code applies it.
bool Server::misbehave(Step step, std::uint64_t id, TlsStream& stream) {
  const Misbehaviour* m = options_.misbehaviourAt(step);
  if (m == nullptr) return false;
  const std::string where = "misbehave conn=" + std::to_string(id) + " step=" + std::string(stepName(step));
  switch (m->action) {
    case Action::close:
      event(where + " action=close");
      stream.closeNotify();
      return true;
    case Action::stall:
      event(where + " action=stall");
      hold(stream);
      return true;
    case Action::refuse:
      if (step == Step::hello) return false;  // the hello carries the code itself
      event(where + " action=refuse code=" + std::to_string(m->code));
      sendRefusal(stream, m->code, "refused by the test server");
      return true;
    case Action::malformed: {
      event(where + " action=malformed");
      static constexpr std::uint8_t kGarbage[] = {0xFF, 0xFF, 0xFF, 0xF0, 'n', 'o', 't', ' ', 'a', ' ', 'p', 'a', 'c', 'k'};
      // A 200 answer whose body does not parse as a pack.
      auto bytes = buildResponse(200, "application/octet-stream", kGarbage);
      (void)stream.writeAll(bytes, kWriteTimeoutMs);
      closeGently(stream);
      return true;
    }
    case Action::oversized: {
      event(where + " action=oversized");
      // The header announces 4294967295 body bytes, the largest 32-bit value, but only 16384
      // filler bytes follow.
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 4294967295\r\n\r\n";
      std::vector<std::uint8_t> bytes(head.begin(), head.end());
      bytes.resize(bytes.size() + 16384, 0x41);
      (void)stream.writeAll(bytes, kWriteTimeoutMs);
      closeGently(stream);
      return true;
    }
    case Action::reset:
      // The stream is closed when the serving thread lets go of it.
      event(where + " action=reset");
      stream.closeWithReset();
      return true;
    case Action::truncate: {
      event(where + " action=truncate");
      // Announces 200 body bytes and sends 60 before closing, so the body ends early.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 200\r\n\r\n";
      std::vector<std::uint8_t> bytes(head.begin(), head.end());
      bytes.resize(bytes.size() + 60, 0x00);
      (void)stream.writeAll(bytes, kWriteTimeoutMs);
      closeGently(stream);
      return true;
    }
    case Action::http_error: {
      event(where + " action=http_error");
      static constexpr std::uint8_t kText[] = {'e', 'r', 'r', 'o', 'r'};
      // A 500 status with a short text body instead of a pack; the tests expect the client to
      // report ServerError.
      auto bytes = buildResponse(500, "text/plain", kText);
      (void)stream.writeAll(bytes, kWriteTimeoutMs);
      closeGently(stream);
      return true;
    }
    default:
      return false;  // handled where the step builds its answer
  }
}

// Runs on the connection's own thread: the TLS handshake, then up to kMaxHandshakeRequests HTTP
// requests until one hands the connection to handleLogin or handleAdditional or ends it. Every way
// out returns, after which the thread releases the stream.
void Server::serve(std::uint64_t id, const std::shared_ptr<TlsStream>& stream_ptr) {
  // The thread name set below stays within Linux's 16-byte limit: "conn-" plus at most 8 digits
  // left by the modulo is 13 characters and the terminator.
  TlsStream& stream = *stream_ptr;
  const std::string conn = "conn=" + std::to_string(id);
  // For per-thread views (top -H, perf): one name per connection.
  ::pthread_setname_np(::pthread_self(), ("conn-" + std::to_string(id % 100000000)).c_str());
  // A TLS failure, including a client certificate refused against --client-ca, is logged as
  // tls_failed and ends the connection.
  if (auto accepted = stream.accept(options_.handshake_timeout_ms); !accepted.ok()) {
    event("tls_failed " + conn + " error=" + errorText(accepted.error()));
    return;
  }
  event("tls_accepted " + conn);
  std::optional<std::array<std::uint8_t, 20>> random;
  // The last handshake step the connection completed, for the failure line.
  std::string reached = "tls";
  // Running out of requests or being stopped ends the loop with no answer and no event.
  for (int i = 0; i < kMaxHandshakeRequests && !stopping_.load(); ++i) {
    auto request = readRequest(stream, options_.handshake_timeout_ms);
    if (!request.ok()) {
      event("request_failed " + conn + " step=" + reached + " error=" + errorText(request.error()));
      // Only an oversized or unparsable request gets an HTTP status back (413 or 400); timeouts
      // and closed connections just end.
      if (request.error() == EngineError::ResponseTooLarge || request.error() == EngineError::InvalidResponse) {
        auto bytes = buildResponse(request.error() == EngineError::ResponseTooLarge ? 413 : 400, "text/plain", {});
        (void)stream.writeAll(bytes, kWriteTimeoutMs);
      }
      return;
    }
    // rfind with position 0 is a prefix test, so "/api/VPN/dt" followed by anything matches.
    if (request->method == "GET" && request->path.rfind(kProbePrefix, 0) == 0) {
      event("probe " + conn + " path=" + sanitized(request->path));
      if (misbehave(Step::probe, id, stream)) return;
      std::span body(reinterpret_cast<const std::uint8_t*>(options_.probe_body.data()), options_.probe_body.size());
      auto bytes = buildResponse(options_.probe_status, "application/json", body);
      // The answer ends with the TLS close, so the client reads an orderly
      // end rather than a cut connection.
      if (stream.writeAll(bytes, kWriteTimeoutMs).ok()) stream.closeNotify();
      // The probe always ends the connection.
      closeGently(stream);
      return;
    }
    if (request->method != "POST") {
      event("bad_request " + conn + " method=" + sanitized(request->method));
      auto bytes = buildResponse(404, "text/plain", {});
      (void)stream.writeAll(bytes, kWriteTimeoutMs);
      return;
    }
    // The upload must equal signatureImage byte for byte; any other body gets 403 and the
    // connection ends.
    if (request->path == kSignaturePath) {
      auto image = signatureImage();
      const bool matches = request->body.size() == image.size() &&
                           std::memcmp(request->body.data(), image.data(), image.size()) == 0;
      if (!matches) {
        event("signature_mismatch " + conn + " length=" + std::to_string(request->body.size()));
        auto bytes = buildResponse(403, "text/plain", {});
        (void)stream.writeAll(bytes, kWriteTimeoutMs);
        return;
      }
      event("signature " + conn);
      // Both switches are checked here because the hello is answered in this branch; for the hello
      // step, refuse and no_random make misbehave return false and are applied to the pack below.
      if (misbehave(Step::signature, id, stream)) return;
      if (misbehave(Step::hello, id, stream)) return;
      std::array<std::uint8_t, 20> fresh{};
      systemRandom().fill(fresh);
      // Kept for the login check; a second signature upload on the same connection replaces it.
      random = fresh;
      Pack hello;
      (void)hello.addStr("hello", "Varnel Test Server");
      (void)hello.addInt("version", 1);
      (void)hello.addInt("build", 1);
      const Misbehaviour* m = options_.misbehaviourAt(Step::hello);
      // Any hello switch still set here is logged as refuse, or as no_random for every other
      // action.
      if (m) event("misbehave " + conn + " step=hello action=" + (m->action == Action::refuse ? "refuse" : "no_random"));
      if (m && m->action == Action::refuse) (void)hello.addInt("error", m->code);
      if (!(m && m->action == Action::no_random)) (void)hello.addData("random", fresh);
      if (!sendPackResponse(stream, hello, kWriteTimeoutMs).ok()) return;
      event("hello " + conn + " random=" + hex(fresh));
      reached = "hello";
      // The same connection goes on with its next request, normally the login pack.
      continue;
    }
    if (request->path != kPackPath) {
      event("bad_request " + conn + " path=" + sanitized(request->path));
      auto bytes = buildResponse(404, "text/plain", {});
      (void)stream.writeAll(bytes, kWriteTimeoutMs);
      return;
    }
    // A pack before any hello has no random to be signed against, so it is refused with 403.
    if (!random) {
      event("bad_request " + conn + " reason=pack_before_hello");
      auto bytes = buildResponse(403, "text/plain", {});
      (void)stream.writeAll(bytes, kWriteTimeoutMs);
      return;
    }
    auto pack = Pack::parse(request->body);
    if (!pack.ok()) {
      event("pack_invalid " + conn + " error=" + errorText(pack.error()));
      // A body that is not a pack gets a refusal in pack form rather than an HTTP error.
      sendRefusal(stream, refusal::kMalformed, "request is not a valid pack");
      return;
    }
    const std::string method = packText(*pack, "method");
    // Both handlers keep the connection until its work ends; serve returns right after.
    if (method == "login") {
      handleLogin(id, stream, *pack, *random);
      return;
    }
    if (method == "additional_connect") {
      handleAdditional(id, stream, *pack);
      return;
    }
    event("bad_request " + conn + " method=" + sanitized(method));
    sendRefusal(stream, refusal::kMalformed, "unknown method");
    return;
  }
}

// Checks the credentials against the hello's random, then either refuses, redirects with a ticket,
// or sets up a session and runs this connection as its primary data connection.
void Server::handleLogin(std::uint64_t id, TlsStream& stream, const Pack& request,
                         std::span<const std::uint8_t, 20> random) {
  const std::string conn = "conn=" + std::to_string(id);
  LoginDecision decision = checkLogin(options_, request, random);
  const std::string who = " user=" + sanitized(decision.username) + " authtype=" + std::to_string(decision.authtype);
  if (!decision.accepted) {
    event("login_refused " + conn + who + " code=" + std::to_string(decision.error));
    sendRefusal(stream, decision.error, decision.error_text);
    return;
  }
  // Login switches act only after the credentials were accepted; a refused login is never
  // affected.
  if (misbehave(Step::login, id, stream)) return;
  const Misbehaviour* m = options_.misbehaviourAt(Step::login);
  // A ticket login is never redirected, even on an instance configured with --redirect.
  const bool redirect = options_.redirect_ip && decision.authtype != kAuthTicket;
  if (redirect) {
    Ticket ticket = makeTicket(options_.ticket_secret, options_.hub,
                               ticketUsername(decision.authtype, decision.username));
    Pack answer;
    (void)answer.addInt("redirect", 1);
    (void)answer.addInt("ip", packIpv4(*options_.redirect_ip));
    (void)answer.addInt("port", options_.redirect_port);
    (void)answer.addData("ticket", ticket);
    if (!sendPackResponse(stream, answer, kWriteTimeoutMs).ok()) return;
    event("login_redirected " + conn + who + " port=" + std::to_string(options_.redirect_port));
    // The client's next request counts as its acknowledgement whatever it holds; the event records
    // whether one came within the handshake timeout before the connection is closed.
    auto ack = readRequest(stream, options_.handshake_timeout_ms);
    event(std::string(ack.ok() ? "redirect_ack " : "redirect_no_ack ") + conn);
    closeGently(stream);
    return;
  }
  // The policy follows the client's login request; its values go into the welcome below.
  SessionPolicy policy = decidePolicy(options_, decision.request);
  SessionKey key{};
  // The random 20-byte key is both what the client receives and the sessions_ key that additional
  // connections look the session up by.
  systemRandom().fill(key);
  const std::uint64_t session_id = next_session_.fetch_add(1);
  auto session = std::make_shared<Session>(session_id, key, decision.username, policy);
  // Only go_silent is applied to the session object here; the other session switches are read in
  // runDataConnection.
  if (const Misbehaviour* quiet = options_.misbehaviourAt(Step::session); quiet && quiet->action == Action::go_silent) {
    session->silent_after = quiet->after;
  }
  Pack welcome;
  // no_session_key leaves the key out of an otherwise normal welcome; the session is still set up
  // and registered.
  if (m && m->action == Action::no_session_key) {
    event("misbehave " + conn + " step=login action=no_session_key");
  } else {
    (void)welcome.addData("session_key", key);
  }
  (void)welcome.addInt("max_connection", policy.max_connection);
  (void)welcome.addInt("half_connection", policy.half_connection ? 1 : 0);
  (void)welcome.addInt("use_compress", policy.use_compress ? 1 : 0);
  (void)welcome.addInt("use_encrypt", policy.use_encrypt ? 1 : 0);
  (void)welcome.addInt("qos", 0);
  (void)welcome.addInt("timeout", options_.session_timeout_ms / 1000);
  (void)welcome.addInt("policy:norouting", 0);
  // UDP acceleration is offered only when this server runs it and the client asked for it.
  const bool udp = udp_ && decision.request.udp_acceleration;
  (void)welcome.addInt("use_udp_acceleration", udp ? 1 : 0);
  if (udp) {
    UdpPath& path = session->udp;
    // Separate random keys for each direction; each HMAC key is the SHA-1 of its key.
    systemRandom().fill(path.send_key);
    systemRandom().fill(path.recv_key);
    path.send_hmac = sha1Of(path.send_key);
    path.recv_hmac = sha1Of(path.recv_key);
    path.encryption = options_.udp_encryption;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof(peer);
    // The client's address as seen on this TCP connection is stored in the path; if getpeername
    // fails it stays unset.
    if (::getpeername(stream.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) {
      path.client_ip = peer.sin_addr;
    }
    (void)welcome.addInt("udp_acceleration_client_port", udp_->port());
    (void)welcome.addInt("udp_acceleration_use_encryption", path.encryption ? 1 : 0);
    (void)welcome.addInt("rudp_bulk_version", 2);
    (void)welcome.addData("bulk_on_rudp_send_key", path.send_key);
    (void)welcome.addData("bulk_on_rudp_recv_key", path.recv_key);
  }
  // The session is complete on the hub, the UDP side and the session table
  // before the client hears of it: its first probe or additional connection
  // may come at once. Everything deliver() reads is set before the hub can
  // reach the session.
  const std::uint32_t direction = policy.half_connection ? kClientToServer : kBidirectional;
  // The primary connection carries only client-to-server traffic under half_connection and both
  // ways otherwise; true marks it primary.
  auto connection = std::make_shared<DataConnection>(id, direction, true);
  session->addConnection(connection);
  if (udp) session->udp_server = udp_.get();
  hub_.attach(session);
  if (udp) udp_->addSession(session);
  {
    std::lock_guard lock(sessions_mutex_);
    // From here additional connections can find the session by its key.
    sessions_[key] = session;
  }
  event("login_accepted " + conn + who + " session=" + std::to_string(session_id) +
        " max_connection=" + std::to_string(policy.max_connection) +
        " half_connection=" + std::to_string(policy.half_connection) +
        " use_compress=" + std::to_string(policy.use_compress) + " use_encrypt=" + std::to_string(policy.use_encrypt) +
        " udp=" + std::to_string(udp) + " client=" + sanitized(decision.request.client_str));
  handshakeDone(id);  // before the client can hear of it
  // If the welcome cannot be sent, the connection and the session are undone in the same order as
  // when the data phase ends.
  if (!sendPackResponse(stream, welcome, kWriteTimeoutMs).ok()) {
    connection->closed.store(true);
    session->removeConnection(connection.get());
    endSession(session);
    return;
  }
  // Returns only when this connection's data phase has ended.
  runDataConnection(session, connection, stream);
  // The primary connection carries the session: when it ends, so do the others.
  endSession(session);
}

void Server::handleAdditional(std::uint64_t id, TlsStream& stream, const Pack& request) {
  const std::string conn = "conn=" + std::to_string(id);
  // A missing key, or one of any length but 20, counts as an unknown session.
  auto key_bytes = request.firstBytes("session_key", PackValueType::Data);
  std::shared_ptr<Session> session;
  if (key_bytes && key_bytes->size() == 20) {
    SessionKey key{};
    std::memcpy(key.data(), key_bytes->data(), 20);
    std::lock_guard lock(sessions_mutex_);
    // The session pointer is copied under the lock, so the session outlives a concurrent
    // endSession.
    if (auto it = sessions_.find(key); it != sessions_.end()) session = it->second;
  }
  if (!session) {
    event("additional_refused " + conn + " code=" + std::to_string(refusal::kUnknownSession));
    sendRefusal(stream, refusal::kUnknownSession, "unknown session");
    return;
  }
  const std::string sid = " session=" + std::to_string(session->id());
  // The additional switch is checked after the session lookup and before a direction is reserved,
  // so its refusal comes before the connection limit.
  if (misbehave(Step::additional, id, stream)) return;
  // Empty when the session has no slot left; a direction reserved here is released once the data
  // phase below returns.
  auto direction = session->reserveAdditional();
  if (!direction) {
    event("additional_refused " + conn + sid + " code=" + std::to_string(refusal::kTooManyConnections));
    sendRefusal(stream, refusal::kTooManyConnections, "too many connections");
    return;
  }
  Pack answer;
  (void)answer.addInt("error", 0);
  (void)answer.addInt("direction", *direction);
  handshakeDone(id);  // before the client can hear of it
  if (!sendPackResponse(stream, answer, kWriteTimeoutMs).ok()) return;
  event("additional_accepted " + conn + sid + " direction=" + std::to_string(*direction));
  auto connection = std::make_shared<DataConnection>(id, *direction, false);
  session->addConnection(connection);
  // An additional connection ending does not end the session; only the primary's handler calls
  // endSession.
  runDataConnection(session, connection, stream);
  session->releaseAdditional(*direction);
}

// Only the call that finds this very session under its key removes it; a second call finds nothing
// and returns at once, so the detach and the event happen once per session.
void Server::endSession(const std::shared_ptr<Session>& session) {
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(session->key());
    if (it == sessions_.end() || it->second != session) return;
    sessions_.erase(it);
  }
  hub_.detach(session.get());
  if (udp_) udp_->removeSession(session.get());
  // closeAll comes last, after the hub and the UDP server have let go of the session.
  session->closeAll();
  event("session_ended session=" + std::to_string(session->id()) +
        " frames_from_client=" + std::to_string(session->frames_from_client.load()) +
        " frames_to_client=" + std::to_string(session->frames_to_client.load()) +
        " udp_frames_in=" + std::to_string(session->udp_frames_in.load()) +
        " udp_frames_out=" + std::to_string(session->udp_frames_out.load()));
}

// Pumps framed blocks both ways on one connection until stop, the client's close, a stream error,
// the session timeout, a write failure or a session switch ends it, then unregisters the
// connection and logs connection_ended.
void Server::runDataConnection(const std::shared_ptr<Session>& session,
                               const std::shared_ptr<DataConnection>& connection, TlsStream& stream) {
  const std::string conn = "conn=" + std::to_string(connection->id());
  session->registerStream(connection.get(), &stream);
  const Misbehaviour* m = options_.misbehaviourAt(Step::session);
  const bool drop_keepalives = m && m->action == Action::drop_keepalives;
  // These four actions share one trigger below: once enough frames have reached the client and
  // nothing is left to send.
  const bool close_after = m && (m->action == Action::close || m->action == Action::reset ||
                                 m->action == Action::truncate || m->action == Action::park);
  // Only the primary connection floods, with after as the number of frames.
  std::uint32_t flood_left = m && m->action == Action::flood && connection->primary() ? m->after : 0;
  if (flood_left > 0) event("misbehave " + conn + " step=session action=flood frames=" + std::to_string(flood_left));
  // stall keeps the connection open without reading frames or sending keep-alives until the client
  // closes or the server stops.
  if (m && m->action == Action::stall) {
    event("misbehave " + conn + " step=session action=stall");
    hold(stream);
    connection->closed.store(true);
    session->removeConnection(connection.get());
    return;
  }

  // TCP_NOTSENT_LOWAT (Linux) caps how many unsent bytes the socket takes before it reports itself
  // unwritable, so tryWrite hits WouldBlock sooner.
  const int low_water = kNotSentLowWater;
  ::setsockopt(stream.fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water, sizeof(low_water));
  BufferedStream in(stream);
  BlockCodec codec;
  // The codec reads through bufferedRead from `in`; nothing is ever written through it.
  codec.reset(&bufferedRead, &noWrite, &in);
  codec.compress = session->policy().use_compress;
  codec.initCompression();
  // frames and in_buffer are receiveBlocks's output space, reused for every message.
  std::vector<ReceivedFrame> frames(kMaxBlocksPerMessage);
  std::vector<std::uint8_t> in_buffer(256 * 1024);
  std::vector<FrameSpan> batch;
  batch.reserve(kMaxBlocksPerMessage);
  FrameList queued;  // taken from the connection's queue, its storage swapped back and forth
  // Framed bytes waiting for the socket: out[out_offset, out_size). The
  // buffer only grows, so building a message clears no memory.
  std::vector<std::uint8_t> out;
  std::size_t out_size = 0, out_offset = 0;
  // Grows out so that `bytes` more fit after out_size; out never shrinks.
  auto outRoom = [&](std::size_t bytes) {
    if (out.size() < out_size + bytes) out.resize(out_size + bytes);
  };
  // Per-connection counters for the final connection_ended event.
  std::uint64_t keepalives_received = 0, keepalives_sent = 0, frames_in = 0, frames_out = 0;
  std::int64_t last_rx = steadyMs();
  std::int64_t last_keepalive = steadyMs();
  std::string end_reason = "stopped";
  // Only the primary connection sends the bad message.
  if (m && (m->action == Action::malformed || m->action == Action::oversized) && connection->primary()) {
    // One bad message first; the stream goes on normally after it.
    event("misbehave " + conn + " step=session action=" + (m->action == Action::malformed ? "malformed" : "oversized"));
    if (m->action == Action::malformed) {
      // Read as a 32-bit block count, 0x00000201 is 2 × 256 + 1 = 513.
      out = {0x00, 0x00, 0x02, 0x01};  // 513 blocks: more than a message may hold
    } else {
      // Count 1, then the length 0x0BD5 = 11 × 256 + 213 = 3029, followed by 3029 bytes.
      out = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0B, 0xD5};  // one block of 3029 bytes
      out.resize(out.size() + 3029, 0x42);
    }
    // With out_size set, the first turn writes this before anything is taken from the queue.
    out_size = out.size();
  }
  // A flood: broadcast frames of a type no host handles, 512 a message.
  std::vector<std::uint8_t> flood_frame(1514, 0x5A);
  // The first six bytes, the Ethernet destination, are all 0xFF (broadcast); bytes 12 and 13 set
  // the frame type.
  std::fill_n(flood_frame.begin(), 6, 0xFF);
  flood_frame[12] = 0x88;
  flood_frame[13] = 0xB5;

  while (!stopping_.load()) {
    const bool pending = out_offset < out_size;
    // POLLOUT is asked for only when bytes wait or TLS needs to write; otherwise a writable socket
    // would make poll return at once every turn.
    pollfd fds[2] = {{stream.fd(), static_cast<short>(POLLIN | (pending || stream.wantsWrite() ? POLLOUT : 0)), 0},
                     {connection->wakeFd(), POLLIN, 0}};
    // Frames queued while a write was pending have no wake-up of their own.
    const bool queued_now = !pending && connection->queuedFrames() > 0;
    // poll is skipped when buffered bytes are ready for the codec or frames wait in the queue; r
    // is then taken as 1 and the revents are not read.
    const bool polled = !in.hasBuffered() && !queued_now;
    // The 100 ms cap lets the timeout, the keep-alive schedule and the stop flag be checked even
    // when nothing happens.
    const int r = polled ? ::poll(fds, 2, 100) : 1;
    if (r < 0 && errno != EINTR) {
      end_reason = "poll_failed";
      break;
    }
    const std::int64_t now = steadyMs();
    // Inbound: every complete message now available, each one's frames
    // switched as one batch.
    bool closed = false;
    // At most 64 messages per turn, so a fast sender cannot keep outbound frames waiting.
    for (int rounds = 0; rounds < 64; ++rounds) {
      auto got = receiveBlocks(codec, frames, in_buffer);
      if (!got.ok()) {
        // WouldBlock means no complete message is available now.
        if (got.error() == EngineError::WouldBlock) break;
        if (got.error() == EngineError::TooManyBlocks || got.error() == EngineError::PacketTooLarge ||
            got.error() == EngineError::InvalidPacket || got.error() == EngineError::BufferTooSmall) {
          // The codec skips the rest of the rejected message and stays in step.
          event("stream_rejected " + conn + " error=" + errorText(got.error()));
          // A skipped message still uses one of the 64 rounds.
          continue;
        }
        // ConnectionClosed ends the loop as closed_by_client; any other error is named in the
        // reason.
        end_reason = got.error() == EngineError::ConnectionClosed ? "closed_by_client"
                                                                  : "stream_error_" + errorText(got.error());
        closed = true;
        break;
      }
      // Any message received counts as activity, including one with no frames such as a
      // keep-alive.
      last_rx = now;
      if (codec.keepalives_received != keepalives_received) keepalives_received = codec.keepalives_received;
      if (*got == 0) continue;
      batch.clear();
      // The batch points into frames, which the next receiveBlocks reuses, so it is handed to the
      // hub before the next round.
      for (std::size_t i = 0; i < *got; ++i) batch.emplace_back(frames[i].data, frames[i].length);
      frames_in += *got;
      session->frames_from_client.fetch_add(*got);
      hub_.inputFrames(session.get(), batch);
    }
    if (closed) break;
    // With a session timeout of 20000 ms, nothing received for over 20 s ends the connection as
    // timeout.
    if (now - last_rx > options_.session_timeout_ms) {
      end_reason = "timeout";
      break;
    }
    // Waits until `after` frames have gone to the client and every byte and queued frame has been
    // written; with close=1 the first DHCP reply reaches the client and then the close follows.
    if (close_after && session->frames_to_client.load() >= m->after && out_offset >= out_size &&
        connection->queuedFrames() == 0) {
      if (m->action == Action::reset) {
        event("misbehave " + conn + " step=session action=reset");
        stream.closeWithReset();
        end_reason = "misbehave_reset";
        break;
      }
      if (m->action == Action::park) {
        // Nothing is read any more: the client's bytes stay in the socket
        // until the client gives up (or the server stops).
        event("misbehave " + conn + " step=session action=park");
        for (;;) {
          // POLLRDHUP (Linux) reports the client's close without reading its pending bytes.
          pollfd hangup{stream.fd(), POLLRDHUP, 0};
          if (stopping_.load() || (::poll(&hangup, 1, 100) > 0 && hangup.revents != 0)) break;
        }
        end_reason = "misbehave_park";
        break;
      }
      if (m->action == Action::truncate) {
        // A message of one 1500-byte block that ends after 100 bytes.
        event("misbehave " + conn + " step=session action=truncate");
        // Count 1, block length 0x05DC = 5 × 256 + 220 = 1500, then only 100 of those bytes.
        std::vector<std::uint8_t> part = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0xDC};
        part.resize(part.size() + 100, 0x42);
        (void)stream.writeAll(part, kWriteTimeoutMs);
        stream.closeNotify();
        end_reason = "misbehave_truncate";
        break;
      }
      event("misbehave " + conn + " step=session action=close");
      stream.closeNotify();
      end_reason = "misbehave_close";
      break;
    }
    // Read once per turn; in this loop it only decides whether a keep-alive goes out.
    const bool silent = session->silent.load();
    // Outbound: queued frames become messages of up to 512 blocks. The wake
    // is drained before the queue is taken (see enqueueFrames); one that
    // poll did not see stays and is seen next time.
    if (polled && (fds[1].revents & POLLIN)) connection->drainWake();
    // A new batch is built only when the earlier bytes are all written, so out is refilled from
    // offset 0.
    if (out_offset >= out_size) {
      out_size = 0;
      out_offset = 0;
      connection->takeQueued(queued);
      // Flood frames fill what the queue leaves of one message each turn: with flood=1000 and an
      // empty queue, 512 go now and 488 on the next turn.
      for (; flood_left > 0 && queued.size() < kMaxBlocksPerMessage; --flood_left) queued.append(flood_frame);
      for (std::size_t next = 0; next < queued.size();) {
        const std::size_t count = std::min<std::size_t>(queued.size() - next, kMaxBlocksPerMessage);
        const std::size_t start = out_size;
        // Room for exactly these blocks (a deflated block may take the
        // largest block's size).
        std::size_t room = 4;
        // 4 bytes for the count, then for each block 4 for its length plus its size, or
        // kMaxBlockSize when compressing.
        for (std::size_t i = 0; i < count; ++i) room += 4 + (codec.compress ? kMaxBlockSize : queued[next + i].size());
        outRoom(room);
        // The span ends at this message's reserved room, so appendBlock cannot write past it.
        const std::span<std::uint8_t> message = std::span(out).first(start + room);
        std::size_t used = start + 4;
        std::uint32_t written = 0;
        for (std::size_t i = 0; i < count; ++i) {
          auto appended = appendBlock(codec, queued[next + i], message, used);
          if (!appended.ok()) continue;  // a frame that cannot be framed is dropped
          used = *appended;
          ++written;
        }
        // The count is written last because frames that failed to frame are left out of it.
        putU32(out.data() + start, written);
        out_size = used;
        frames_out += written;
        next += count;
      }
      // The schedule moves on even when the keep-alive is held back below.
      const bool keepalive_due = now - last_keepalive >= options_.keepalive_ms;
      if (keepalive_due) last_keepalive = now;
      if (keepalive_due && !silent && !drop_keepalives &&
          (connection->carriesServerToClient() || session->connectionCount() == 1)) {
        outRoom(kKeepAliveMessageSize);
        std::uint8_t* message = out.data() + out_size;
        putU32(message, kKeepAliveMarker);
        putU32(message + 4, kKeepAliveBodySize);
        // The body after the marker and the length is random bytes.
        systemRandom().fill(std::span(message + 8, kKeepAliveBodySize));
        out_size += kKeepAliveMessageSize;
        ++keepalives_sent;
      }
    }
    // Writes until the socket would block; the rest waits for the next turn, when POLLOUT is asked
    // for.
    while (out_offset < out_size) {
      auto wrote = stream.tryWrite(std::span(out).subspan(out_offset, out_size - out_offset));
      if (!wrote.ok()) {
        if (wrote.error() == EngineError::WouldBlock) break;
        end_reason = "write_failed";
        closed = true;
        break;
      }
      out_offset += *wrote;
    }
    if (closed) break;
  }
  // Reached on every way out of the loop.
  connection->closed.store(true);
  session->removeConnection(connection.get());
  event("connection_ended " + conn + " session=" + std::to_string(session->id()) + " reason=" + end_reason +
        " frames_in=" + std::to_string(frames_in) + " frames_out=" + std::to_string(frames_out) +
        " keepalives_in=" + std::to_string(keepalives_received) +
        " keepalives_out=" + std::to_string(keepalives_sent) + " dropped=" + std::to_string(connection->dropped.load()));
}

}  // namespace varnel::testserver
