// Frames per second through the test server's hub: pairs of sessions, one
// sending multi-block messages to the other's MAC address, the other
// reading; the server switches every frame between their connections.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "test_client.h"
#include "test_server_fixture.h"

namespace varnel::testserver {
namespace {

using varnel::testing::TestServer;
using varnel::testing::TestServerConfig;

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
  std::atomic<bool> stop{false};
  std::thread reader;
};

void BM_HubFrames(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  const std::size_t frame_size = static_cast<std::size_t>(state.range(1));
  TestServerConfig config;
  config.users = {{"bench", "bench"}};
  config.extra_args = {"--udp-accel", "off"};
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
          for (std::size_t i = 0; i < *got; ++i) {
            if (frames[i].length == 0) continue;
            if (std::memcmp(frames[i].data, p->receiver_mac.data(), 6) == 0) p->received.fetch_add(1);
          }
        } else if (got.error() != EngineError::WouldBlock) {
          return;
        }
      }
    });
    all.push_back(std::move(pair));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // One message of 256 blocks, the way a busy client batches its frames.
  constexpr std::size_t kBlocks = 256;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    std::vector<std::uint64_t> before;
    for (auto& p : all) before.push_back(p->received.load());
    std::vector<std::thread> senders;
    for (int i = 0; i < pairs; ++i) {
      senders.emplace_back([&, i] {
        Pair& p = *all[i];
        auto frame = frameTo(p.receiver_mac, static_cast<std::uint8_t>(0x10 + i), frame_size);
        std::vector<std::uint8_t> message(4 + kBlocks * (4 + frame_size));
        putU32(message.data(), kBlocks);
        std::size_t used = 4;
        for (std::size_t b = 0; b < kBlocks; ++b) used = appendBlock(p.sender->codec(), frame, message, used).value();
        for (int m = 0; m < 16; ++m) (void)writeFully(p.sender->codec(), std::span(message).first(used));
      });
    }
    for (auto& t : senders) t.join();
    // Wait until every frame arrived, or nothing has moved for a second
    // (the server drops frames beyond a connection's queue).
    const std::uint64_t want = 16 * kBlocks;
    auto last_progress = std::chrono::steady_clock::now();
    std::uint64_t last_total = 0;
    for (;;) {
      std::uint64_t total = 0, complete = 0;
      for (std::size_t i = 0; i < all.size(); ++i) {
        const std::uint64_t got = all[i]->received.load() - before[i];
        total += got;
        complete += got >= want;
      }
      if (complete == all.size()) break;
      if (total != last_total) {
        last_total = total;
        last_progress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(1)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (std::size_t i = 0; i < all.size(); ++i) delivered += all[i]->received.load() - before[i];
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered * frame_size));
  state.counters["sent_per_iteration"] = static_cast<double>(16 * kBlocks * pairs);
  for (auto& p : all) {
    p->stop.store(true);
    p->reader.join();
  }
}

BENCHMARK(BM_HubFrames)->Args({1, 64})->Args({1, 1400})->Args({4, 64})->Args({4, 1400})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnel::testserver
