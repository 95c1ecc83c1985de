// A whole session's data path, measured:
// - the CPU a connected, idle session uses (against the test VPN server,
//   which runs in its own process), over VARNEL_IDLE_SECONDS seconds
//   (default 3; the figures in the notes use 30);
// - echo requests of 1400 bytes through the whole path against the test
//   server (in-memory adapter, framing, TLS or UDP, the server's hub and
//   gateway, and back), over one connection, four, and the fast path;
// - throughput of 1400-byte packets through the data loop: adapter, block
//   framing, TLS to an echo peer in this process and back to the adapter,
//   with one connection, with four, and over the UDP fast path, beside a
//   plain TLS byte stream to the same kind of echo peer.
// Counters: bytes_per_second (payload delivered back to the adapter or the
// reader), frames_per_core_second (frames the data loop moved, each packet
// once out and once back, per CPU second of the loop's thread: the figure
// test_server_hub_bench gives for the server), cpu_percent and wakeups_per_second (the process's voluntary
// context switches, nearly all of them the data loop's returns from its
// wait) for the idle case.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "dataplane/connection_manager.h"
#include "dataplane/data_loop.h"
#include "dataplane/loop_host.h"
#include "dataplane/udp_accel.h"
#include "platform/memory_wintun.h"
#include "platform/sleep.h"
#include "session/client.h"
#include "test_server_fixture.h"
#include "dataplane/test_block_server.h"
#include "transport/test_peers.h"
#include "varnel.h"
#include "vnic/adapter_wrapper.h"

namespace {

using namespace varnel;

constexpr std::size_t kPacket = 1400;
constexpr std::uint64_t kBytesPerRun = 64ull * 1024 * 1024;

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long voluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// CPU seconds a running thread has used so far.
double threadCpuSeconds(std::thread& thread) {
  clockid_t clock{};
  timespec ts{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The test server with one account, started for one benchmark; nothing
// (and the benchmark skipped) when it does not come up.
std::unique_ptr<testing::TestServer> startServer(benchmark::State& state) {
  testing::TestServerConfig config;
  config.users = {{"alice", "secret"}};
  auto server = std::make_unique<testing::TestServer>(config);
  if (!server->start()) {
    state.SkipWithError(server->error().c_str());
    return nullptr;
  }
  return server;
}

// A client of that server on the in-memory adapter, not yet connected.
VarnelClient* newClient(const testing::TestServer& server, MemoryWintun& memory) {
  VarnelClient* client = varnel_create("127.0.0.1", server.port(), server.hub().c_str(), "alice", "secret");
  client->adapter->loader = &memory;
  varnel_set_verify_certificate(client, false);
  return client;
}

// ------------------------------------------------------------ idle CPU

void BM_IdleConnectedSession(benchmark::State& state) {
  const char* env = std::getenv("VARNEL_IDLE_SECONDS");
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 3;
  auto server = startServer(state);
  if (!server) return;
  MemoryWintun memory;
  for (auto _ : state) {
    VarnelClient* client = newClient(*server, memory);
    if (varnel_connect(client) != 0) {
      state.SkipWithError("connect failed");
      varnel_destroy(client);
      return;
    }
    sleepMs(500);  // the virtual host's start is not idle time
    double cpu0 = processCpuSeconds();
    double wall0 = wallSeconds();
    long switches0 = voluntarySwitches();
    sleepMs(static_cast<std::uint32_t>(seconds) * 1000);
    double cpu = processCpuSeconds() - cpu0;
    double wall = wallSeconds() - wall0;
    long switches = voluntarySwitches() - switches0;
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["wakeups_per_second"] = static_cast<double>(switches) / wall;
    state.counters["idle_seconds"] = wall;
    varnel_disconnect(client);
    varnel_destroy(client);
  }
}
BENCHMARK(BM_IdleConnectedSession)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------- through the test server's hub

std::uint16_t ipChecksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// A 1400-byte ICMP echo request to the hub's gateway (10.77.0.1).
std::vector<std::uint8_t> echoToGateway(std::uint32_t source, std::uint16_t sequence) {
  std::vector<std::uint8_t> p(kPacket, 0x33);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(kPacket >> 8);
  p[3] = static_cast<std::uint8_t>(kPacket);
  p[8] = 64;
  p[9] = 1;
  for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
  p[16] = 10, p[17] = 77, p[18] = 0, p[19] = 1;
  std::uint16_t sum = ipChecksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(sum >> 8), p[11] = static_cast<std::uint8_t>(sum);
  p[20] = 8, p[21] = 0, p[22] = 0, p[23] = 0, p[24] = 0x76, p[25] = 0x61;
  p[26] = static_cast<std::uint8_t>(sequence >> 8), p[27] = static_cast<std::uint8_t>(sequence);
  sum = ipChecksum(p.data() + 20, p.size() - 20);
  p[22] = static_cast<std::uint8_t>(sum >> 8), p[23] = static_cast<std::uint8_t>(sum);
  return p;
}

// Echo requests written into the in-memory adapter travel the whole path
// (adapter, framing, TLS or UDP, the server's hub and gateway) and their
// replies come back into the adapter; a window of requests is kept in
// flight.
void runThroughHub(benchmark::State& state, int connections, bool udp) {
  auto server = startServer(state);
  if (!server) return;
  MemoryWintun memory;
  VarnelClient* client = newClient(*server, memory);
  varnel_set_max_connections(client, static_cast<std::uint8_t>(connections));
  varnel_set_udp_acceleration(client, udp);
  if (varnel_connect(client) != 0) {
    state.SkipWithError("connect failed");
    varnel_destroy(client);
    return;
  }
  for (int i = 0; i < 1000 && varnel_get_assigned_ip(client) == 0; ++i) sleepMs(5);
  sleepMs(udp ? 300 : 0);  // the fast path's first probe answer
  const std::uint32_t own = varnel_get_assigned_ip(client);
  std::vector<std::vector<std::uint8_t>> requests;
  for (std::uint16_t i = 0; i < 256; ++i) requests.push_back(echoToGateway(own, i));
  const std::uint64_t total_requests = 16384;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t sent = 0, replies = 0;
    double started = wallSeconds();
    double last_reply = started;
    while (replies < total_requests && wallSeconds() - last_reply < 0.5) {
      while (sent < total_requests && sent - replies < 256) memory.injectFromHost(requests[sent++ % 256]);
      std::size_t got = 0;
      for (auto& packet : memory.takeToHost()) {
        if (packet.size() == kPacket && packet[9] == 1 && packet[20] == 0) ++got;
      }
      if (got > 0) last_reply = wallSeconds();
      replies += got;
      bytes += got * kPacket;
      if (got == 0) std::this_thread::yield();
    }
    state.SetIterationTime(std::max(last_reply - started, 1e-6));
    state.counters["replies_percent"] = 100.0 * static_cast<double>(replies) / static_cast<double>(total_requests);
  }
  state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  varnel_request_stop(client);
  varnel_run_data_loop(client);
  varnel_destroy(client);
}

void BM_HubEchoOneConnection(benchmark::State& state) { runThroughHub(state, 1, false); }
void BM_HubEchoFourConnections(benchmark::State& state) { runThroughHub(state, 4, false); }
void BM_HubEchoUdpFastPath(benchmark::State& state) { runThroughHub(state, 1, true); }
BENCHMARK(BM_HubEchoOneConnection)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HubEchoFourConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HubEchoUdpFastPath)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------- echo peers

// A TLS peer that sends back every byte it reads. The block stream is the
// same both ways, so the client's messages come back as messages.
class TlsEcho {
 public:
  TlsEcho() : server_([this](SSL* ssl, int fd) { serve(ssl, fd); }) {}
  ~TlsEcho() {
    stop_ = true;
    server_.join();
  }
  std::uint16_t port() const { return server_.port(); }
  Result<TlsSocket> connect() { return testing::connectLoopbackTls(port()); }

 private:
  void serve(SSL* ssl, int fd) {
    std::vector<std::uint8_t> buffer(1 << 16);
    while (!stop_) {
      if (SSL_pending(ssl) <= 0) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) continue;
      }
      int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) {
        int code = SSL_get_error(ssl, n);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) continue;
        return;
      }
      int done = 0;
      while (done < n) {
        int w = SSL_write(ssl, buffer.data() + done, n - done);
        if (w <= 0) return;
        done += w;
      }
    }
  }
  std::atomic<bool> stop_{false};
  testing::InProcessTlsServer server_;
};

// A UDP peer that sends every datagram back to where it came from.
class UdpEcho {
 public:
  UdpEcho() {
    socket_ = std::move(platform::createDatagramSocketV4().value());
    (void)platform::bindAnyV4(socket_.get(), 0);
    (void)platform::setSendBufferSize(socket_.get(), kUdpAccelSocketBufferBytes);
    (void)platform::setReceiveBufferSize(socket_.get(), kUdpAccelSocketBufferBytes);
    port_ = platform::boundPort(socket_.get()).value();
    thread_ = std::thread([this] {
      // Batches both ways, so the echo is not what limits the measured path.
      std::vector<std::uint8_t> area(64 * 2048);
      std::array<platform::DatagramSlot, 64> slots;
      for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = std::span(area).subspan(i * 2048, 2048);
      std::array<std::span<const std::uint8_t>, 64> out;
      while (!stop_) {
        if (platform::pollSocket(socket_.get(), platform::kPollReadable, 50).outcome != platform::PollOutcome::ready) {
          continue;
        }
        auto got = platform::receiveMany(socket_.get(), slots);
        if (!got || *got == 0) continue;
        for (std::size_t i = 0; i < *got; ++i) out[i] = slots[i].buffer.first(slots[i].length);
        std::size_t sent = 0;
        while (sent < *got) {
          auto took = platform::sendToMany(socket_.get(), std::span(out).subspan(sent, *got - sent), slots[0].from);
          if (!took || *took == 0) break;
          sent += *took;
        }
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  platform::UniqueSocket socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The adapter side of the measured path: an endless source of IPv4
// packets (until the run's budget is sent) and a sink that counts what
// comes back. No descriptor: under load the loop never waits.
class BenchHost final : public LoopHost {
 public:
  BenchHost(std::uint64_t budget_packets, std::uint64_t window) : budget_(budget_packets), window_(window) {
    packet_.resize(kPacket);
    packet_[0] = 0x45;
    for (std::size_t i = 1; i < kPacket; ++i) packet_[i] = static_cast<std::uint8_t>(i * 7);
  }
  std::uint64_t deliveredPackets() const { return delivered_packets_.load(std::memory_order_relaxed); }
  std::uint64_t deliveredBytes() const { return delivered_bytes_.load(std::memory_order_relaxed); }

  void start(const SendChooser&, std::int64_t) override {}
  void handleFrame(std::span<const std::uint8_t>, const SendChooser&, std::int64_t) override {}
  bool configured() const override { return true; }
  void runArpDuties(const SendChooser&, std::int64_t) override {}
  void runDhcpTimers(const SendChooser&, std::int64_t) override {}
  std::int64_t nextTimerDueMs(std::int64_t now_ms) const override { return now_ms + 60000; }
  std::optional<std::size_t> encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) override {
    std::memset(out.data(), 0x02, 12);
    out[12] = 0x08;
    out[13] = 0x00;
    std::memcpy(out.data() + 14, packet.data(), packet.size());
    return packet.size() + 14;
  }
  bool hasAdapterWrapper() const override { return true; }
  bool adapterUsable() const override { return true; }
  platform::SocketHandle adapterDescriptor() const override { return platform::kInvalidSocket; }
  std::optional<std::span<const std::uint8_t>> receivePacket() override {
    // Keep a bounded amount in flight, as a host's TCP would.
    if (sent_ >= budget_ || sent_ - deliveredPackets() > window_) return std::nullopt;
    ++sent_;
    return std::span<const std::uint8_t>(packet_);
  }
  void releasePacket(std::span<const std::uint8_t>) override {}
  double lastDelivery() const { return last_delivery_.load(std::memory_order_relaxed); }
  Status writePacket(std::span<const std::uint8_t> packet) override {
    last_delivery_.store(wallSeconds(), std::memory_order_relaxed);
    delivered_packets_.fetch_add(1, std::memory_order_relaxed);
    delivered_bytes_.fetch_add(packet.size(), std::memory_order_relaxed);
    return success();
  }

 private:
  std::vector<std::uint8_t> packet_;
  std::uint64_t budget_;
  std::uint64_t window_;
  std::uint64_t sent_ = 0;
  std::atomic<std::uint64_t> delivered_packets_{0};
  std::atomic<std::uint64_t> delivered_bytes_{0};
  std::atomic<double> last_delivery_{0};
};

// ------------------------------------------------------ throughput runs

void BM_PlainTlsEcho(benchmark::State& state) {
  TlsEcho echo;
  auto tls = echo.connect();
  if (!tls) {
    state.SkipWithError("connect failed");
    return;
  }
  (void)platform::setNonBlocking(tls->socket(), true);
  std::vector<std::uint8_t> chunk(kPacket * 64, 0x5A);
  std::vector<std::uint8_t> in(1 << 16);
  std::uint64_t total = 0;
  for (auto _ : state) {
    std::uint64_t written = 0, read = 0;
    while (read < kBytesPerRun) {
      if (written < kBytesPerRun && written - read < (4u << 20)) {
        auto w = tls->write(std::span(chunk).first(std::min<std::uint64_t>(chunk.size(), kBytesPerRun - written)));
        if (w) written += *w;
      }
      auto r = tls->read(in);
      if (r) {
        if (*r == 0) break;
        read += *r;
      } else if (r.error() != EngineError::WouldBlock) {
        break;
      } else {
        pollfd entry{tls->socket(), static_cast<short>(POLLIN | (written < kBytesPerRun ? POLLOUT : 0)), 0};
        ::poll(&entry, 1, 10);
      }
    }
    total += read;
  }
  state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainTlsEcho)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

enum class Path { single, pooled, udp };

void runTunnel(benchmark::State& state, Path path, int connections) {
  const std::uint64_t packets = kBytesPerRun / kPacket;
  std::vector<std::unique_ptr<TlsEcho>> peers;
  UdpEcho udp_peer;
  std::uint64_t total = 0;
  std::uint64_t frames = 0;
  double loop_cpu = 0;
  for (auto _ : state) {
    VarnelClient client;
    client.state.store(ConnectionState::connected);
    peers.clear();
    for (int i = 0; i < connections; ++i) peers.push_back(std::make_unique<TlsEcho>());
    if (path == Path::pooled) {
      ConnectionManager& pool = *client.connection_manager;
      pool.live = true;
      for (int i = 0; i < connections; ++i) {
        auto tls = peers[static_cast<std::size_t>(i)]->connect();
        if (!tls) {
          state.SkipWithError("connect failed");
          return;
        }
        (void)pool.addConnection(std::move(*tls), ConnectionDirection::bidirectional, i == 0);
      }
    } else {
      auto tls = peers[0]->connect();
      if (!tls) {
        state.SkipWithError("connect failed");
        return;
      }
      client.primary_socket.emplace(std::move(*tls));
    }
    if (path == Path::udp) {
      UdpAccel& accel = *client.udp_accel;
      accel.socket = std::move(platform::createDatagramSocketV4().value());
      (void)platform::bindAnyV4(accel.socket.get(), 0);
      (void)platform::setNonBlocking(accel.socket.get(), true);
      (void)platform::setSendBufferSize(accel.socket.get(), kUdpAccelSocketBufferBytes);
      (void)platform::setReceiveBufferSize(accel.socket.get(), kUdpAccelSocketBufferBytes);
      accel.socket_open = true;
      accel.server_addr = *platform::parseIpLiteral("127.0.0.1", udp_peer.port());
      accel.server_addr_set = true;
      accel.use_encryption = true;  // the echo sends our own keys back
      accel.rx_key = accel.tx_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      accel.rx_hmac_key = accel.tx_hmac_key = {7};
      accel.state = UdpAccelState::established;
      accel.live = true;
      accel.last_rx_ms = accel.last_keepalive_ms = client.clock->monotonicMs() + 600000;
    }
    // Packets in flight at most, as a host's TCP window would hold them;
    // datagrams beyond what the sockets buffer would only be lost.
    BenchHost host(packets, path == Path::udp ? 1024 : 4096);
    double started = wallSeconds();
    std::thread loop([&] { (void)dataChannelLoop(client, host); });
    // Datagrams may be lost on the way: the run ends when everything came
    // back or nothing more has come for half a second; its time is that of
    // the last delivery.
    for (;;) {
      sleepMs(5);
      if (host.deliveredPackets() >= packets) break;
      double last = host.lastDelivery();
      if (wallSeconds() - std::max(last, started) > 0.5) break;
    }
    total += host.deliveredBytes();
    frames += 2 * host.deliveredPackets();
    loop_cpu += threadCpuSeconds(loop);
    state.SetIterationTime(std::max(host.lastDelivery() - started, 1e-6));
    state.counters["delivered_percent"] = 100.0 * static_cast<double>(host.deliveredPackets()) / static_cast<double>(packets);
    client.requestStop();
    loop.join();
    client.connection_manager->reset();
    client.primary_socket.reset();
    client.udp_accel->clear();
  }
  state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  if (loop_cpu > 0) state.counters["frames_per_core_second"] = static_cast<double>(frames) / loop_cpu;
}

void BM_TunnelOneConnection(benchmark::State& state) { runTunnel(state, Path::single, 1); }
void BM_TunnelFourConnections(benchmark::State& state) { runTunnel(state, Path::pooled, 4); }
void BM_TunnelUdpFastPath(benchmark::State& state) { runTunnel(state, Path::udp, 1); }
BENCHMARK(BM_TunnelOneConnection)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelFourConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelUdpFastPath)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
