// Frames per second through the test server's hub, and what each costs the
// server: pairs of sessions, one sending multi-block messages to the other's
// MAC address, the other reading; the server switches every frame from one
// connection's stream into the other's. A sender keeps no more frames on
// their way than the server queues for a connection, so what is measured is
// the rate the server sustains, not how fast it drops.
//
// Counters beside items_per_second (frames delivered per second):
//   frames_per_core_second   frames over the CPU seconds the whole server
//                            process used in the run: the figure to set
//                            beside the engine's dataplane_session_bench;
//   busiest_thread_percent   the server thread with the most CPU, in
//                            percent of one core over the run;
//   server_cpu_percent       the whole server, in percent of one core;
//   dropped                  frames sent but never delivered.
// HUB_BENCH_SERVER=<path> runs another build of the server (to compare).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session.h"
#include "test_client.h"
#include "test_server_fixture.h"

namespace varnel::testserver {
namespace {

using varnel::testing::TestServer;
using varnel::testing::TestServerConfig;

// Nanoseconds on a CPU of every thread of `pid`, by thread id.
std::map<long, std::uint64_t> threadCpu(pid_t pid) {
  std::map<long, std::uint64_t> cpu;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return cpu;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    std::uint64_t on_cpu = 0;
    if (in >> on_cpu) cpu[std::atol(entry->d_name)] = on_cpu;
  }
  ::closedir(dir);
  return cpu;
}

std::unique_ptr<TestClient> loggedIn(const TestServer& server) {
  auto client = std::make_unique<TestClient>();
  if (!client->connect(server.port()).ok()) return nullptr;
  auto hello = client->hello();
  if (!hello.ok()) return nullptr;
  if (!client->passwordLogin("VPN", "bench", "bench", *hello).ok()) return nullptr;
  client->startBlocks(false);
  return client;
}

std::vector<std::uint8_t> frameTo(const std::array<std::uint8_t, 6>& to, std::uint8_t from, std::size_t size) {
  std::vector<std::uint8_t> f(size, 0x5A);
  std::memcpy(f.data(), to.data(), 6);
  f[6] = 0x02;
  std::memset(f.data() + 7, from, 5);
  f[12] = 0x88;  // a local experimental EtherType: nothing on the hub answers it
  f[13] = 0xB5;
  return f;
}

struct Pair {
  std::unique_ptr<TestClient> sender, receiver;
  std::array<std::uint8_t, 6> receiver_mac{};
  std::atomic<std::uint64_t> received{0};
  std::mutex mutex;
  std::condition_variable progress;
  std::atomic<bool> stop{false};
  std::thread reader;
};

void BM_HubFrames(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  const std::size_t frame_size = static_cast<std::size_t>(state.range(1));
  TestServerConfig config;
  config.users = {{"bench", "bench"}};
  config.extra_args = {"--udp-accel", "off"};
  if (const char* other = std::getenv("HUB_BENCH_SERVER")) config.binary = other;
  TestServer server(config);
  if (!server.start()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  std::vector<std::unique_ptr<Pair>> all;
  for (int i = 0; i < pairs; ++i) {
    auto pair = std::make_unique<Pair>();
    pair->sender = loggedIn(server);
    pair->receiver = loggedIn(server);
    if (!pair->sender || !pair->receiver) {
      state.SkipWithError("login failed");
      return;
    }
    pair->receiver_mac = {0x02, 0x77, 0x77, 0x77, static_cast<std::uint8_t>(i), 0x01};
    // One frame from the receiver teaches the hub where its address lives.
    auto hello_frame = frameTo({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 60);
    std::memcpy(hello_frame.data() + 6, pair->receiver_mac.data(), 6);
    (void)pair->receiver->sendFrame(hello_frame);
    Pair* p = pair.get();
    p->reader = std::thread([p] {
      std::vector<ReceivedFrame> frames(kMaxBlocksPerMessage);
      std::vector<std::uint8_t> buffer(1 << 20);
      TlsSocket& tls = p->receiver->tls();
      while (!p->stop.load()) {
        if (tls.buffered() == 0 && SSL_pending(tls.ssl()) == 0) {
          pollfd fd{tls.socket(), POLLIN, 0};
          if (::poll(&fd, 1, 50) <= 0) continue;
        }
        auto got = receiveBlocks(p->receiver->codec(), frames, buffer);
        if (got.ok()) {
          std::uint64_t mine = 0;
          for (std::size_t i = 0; i < *got; ++i) {
            if (frames[i].length == 0) continue;
            if (std::memcmp(frames[i].data, p->receiver_mac.data(), 6) == 0) ++mine;
          }
          if (mine > 0) {
            p->received.fetch_add(mine);
            std::lock_guard lock(p->mutex);
            p->progress.notify_all();
          }
        } else if (got.error() != EngineError::WouldBlock) {
          return;
        }
      }
    });
    all.push_back(std::move(pair));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Messages of 256 blocks, the way a busy client batches its frames; no
  // more on the way than the server queues for one connection, so even a
  // reader that stalls loses nothing.
  constexpr std::size_t kBlocks = 256;
  constexpr std::uint64_t kMessages = 64;
  const std::uint64_t window =
      std::max<std::uint64_t>(kBlocks, std::min<std::uint64_t>(kMaxQueuedFrames, kMaxQueuedBytes / frame_size));
  constexpr auto kStuck = std::chrono::seconds(1);
  std::uint64_t delivered = 0, sent = 0;
  const auto cpu_before = threadCpu(server.pid());
  const auto wall_before = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::thread> senders;
    std::atomic<std::uint64_t> delivered_now{0};
    for (int i = 0; i < pairs; ++i) {
      senders.emplace_back([&, i] {
        Pair& p = *all[i];
        auto frame = frameTo(p.receiver_mac, static_cast<std::uint8_t>(0x10 + i), frame_size);
        std::vector<std::uint8_t> message(4 + kBlocks * (4 + frame_size));
        putU32(message.data(), kBlocks);
        std::size_t used = 4;
        for (std::size_t b = 0; b < kBlocks; ++b) used = appendBlock(p.sender->codec(), frame, message, used).value();
        const std::uint64_t base = p.received.load();
        // Waits until at most `limit` frames are on their way, or nothing
        // has arrived for a while (the server dropped frames).
        auto settle = [&](std::uint64_t on_the_way, std::uint64_t limit) {
          std::unique_lock lock(p.mutex);
          std::uint64_t seen = p.received.load();
          auto last = std::chrono::steady_clock::now();
          while (static_cast<std::int64_t>(on_the_way) - static_cast<std::int64_t>(seen - base) >
                 static_cast<std::int64_t>(limit)) {
            p.progress.wait_for(lock, std::chrono::milliseconds(5));
            const std::uint64_t now_seen = p.received.load();
            if (now_seen != seen) {
              seen = now_seen;
              last = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - last > kStuck) {
              return;
            }
          }
        };
        for (std::uint64_t m = 0; m < kMessages; ++m) {
          settle(m * kBlocks, window - kBlocks);
          (void)writeFully(p.sender->codec(), std::span(message).first(used));
        }
        settle(kMessages * kBlocks, 0);
        delivered_now.fetch_add(p.received.load() - base);
      });
    }
    for (auto& t : senders) t.join();
    delivered += delivered_now.load();
    sent += kMessages * kBlocks * static_cast<std::uint64_t>(pairs);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const auto cpu_after = threadCpu(server.pid());
  double total_ns = 0, busiest_ns = 0;
  for (const auto& [thread, ns] : cpu_after) {
    auto before = cpu_before.find(thread);
    const double used = static_cast<double>(ns - (before == cpu_before.end() ? 0 : before->second));
    total_ns += used;
    busiest_ns = std::max(busiest_ns, used);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered * frame_size));
  if (total_ns > 0) state.counters["frames_per_core_second"] = static_cast<double>(delivered) / (total_ns / 1e9);
  if (wall > 0) {
    state.counters["busiest_thread_percent"] = 100.0 * busiest_ns / 1e9 / wall;
    state.counters["server_cpu_percent"] = 100.0 * total_ns / 1e9 / wall;
  }
  state.counters["dropped"] = static_cast<double>(sent - delivered);
  for (auto& p : all) {
    p->stop.store(true);
    p->reader.join();
  }
}

BENCHMARK(BM_HubFrames)->Args({1, 64})->Args({1, 1400})->Args({4, 64})->Args({4, 1400})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnel::testserver
