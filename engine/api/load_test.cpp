// Load: many sessions from one process against one test server, each
// connecting, carrying echo traffic to the hub's gateway and disconnecting
// in a loop until the time is up. Every reply must carry its own session's
// bytes, and the process holds no more descriptors afterwards than before.
//
//   VARNEL_LOAD_SECONDS   how long the loop runs (default 20)
//   VARNEL_LOAD_SESSIONS  sessions at once (default 50)
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/test_echo_traffic.h"
#include "platform/memory_wintun.h"
#include "platform/sleep.h"
#include "session/client.h"
#include "test_server_fixture.h"
#include "varnel.h"
#include "vnic/adapter_wrapper.h"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;

int settingOf(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

// The descriptors this process holds now.
std::vector<std::string> openDescriptors() {
  std::vector<std::string> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
    char target[512] = {};
    const std::string link = "/proc/self/fd/" + name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    found.push_back(name + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
  }
  ::closedir(dir);
  return found;
}

template <typename Pred>
bool within(int max_ms, Pred cond) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    sleepMs(5);
  }
  return true;
}

struct Tally {
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<std::uint64_t> rounds{0};
  std::atomic<std::uint64_t> replies{0};
  void fail(std::string what) {
    std::lock_guard hold(mutex);
    if (failures.size() < 20) failures.push_back(std::move(what));
  }
};

constexpr std::uint16_t kRequestsPerRound = 24;

// One connect, traffic and disconnect of session `worker`.
void oneRound(std::uint16_t port, std::uint32_t worker, std::uint32_t round, Tally& tally) {
  const std::string who = "session " + std::to_string(worker) + " round " + std::to_string(round) + ": ";
  MemoryWintun memory;
  VarnelClient* client = varnel_create("127.0.0.1", port, "VPN", "alice", "secret");
  if (client == nullptr) return tally.fail(who + "no handle");
  client->adapter->loader = &memory;
  varnel_set_verify_certificate(client, false);
  // Every third round over a pool of connections.
  if (round % 3 == 2) varnel_set_max_connections(client, 4);
  const std::int32_t rc = varnel_connect(client);
  if (rc != 0) {
    varnel_destroy(client);
    return tally.fail(who + "connect gave " + std::to_string(rc));
  }
  if (!within(20000, [&] { return varnel_get_assigned_ip(client) != 0; })) {
    tally.fail(who + "no lease");
  } else {
    const std::uint32_t own = varnel_get_assigned_ip(client);
    const std::uint32_t salt = worker * 7919u + round;
    std::map<std::uint16_t, std::vector<std::uint8_t>> sent;
    for (std::uint16_t seq = 1; seq <= kRequestsPerRound; ++seq) {
      sent[seq] = testing::echoPayload(seq, (seq * 97u + worker) % 1400 + 1, salt);
      memory.injectFromHost(
          testing::echoRequest(own, seq, sent[seq], testing::kTestGateway, static_cast<std::uint16_t>(worker)));
    }
    std::map<std::uint16_t, bool> replied;
    const bool all = within(20000, [&] {
      for (auto& packet : memory.takeToHost()) {
        auto reply = testing::readEchoReply(packet);
        if (!reply) continue;
        auto at = sent.find(reply->sequence);
        if (reply->identifier != worker || at == sent.end() || at->second != reply->payload) {
          tally.fail(who + "a reply that is not this session's request");
          continue;
        }
        replied[reply->sequence] = true;
      }
      return replied.size() == sent.size();
    });
    if (!all) tally.fail(who + std::to_string(replied.size()) + " of " + std::to_string(sent.size()) + " replies");
    tally.replies.fetch_add(replied.size());
  }
  if (varnel_disconnect(client) != 0) tally.fail(who + "disconnect failed");
  varnel_destroy(client);
  tally.rounds.fetch_add(1);
}

TEST(Load, ManySessionsConnectCarryTrafficAndDisconnectInALoop) {
  const int seconds = settingOf("VARNEL_LOAD_SECONDS", 20);
  const int sessions = settingOf("VARNEL_LOAD_SESSIONS", 50);
  testing::TestServerConfig config;
  config.users = {{"alice", "secret"}};
  // Every round's adapter has a fresh address: a pool far larger than the
  // sessions of the whole run.
  config.extra_args = {"--netmask", "255.255.0.0"};
  testing::TestServer server(config);
  ASSERT_TRUE(server.start()) << server.error();
  varnel_set_log_callback([](int32_t, const char*) {});

  // One round first, so what the libraries open once for the process is
  // open before the count.
  Tally warm_up;
  oneRound(server.port(), 0, 0, warm_up);
  ASSERT_TRUE(warm_up.failures.empty()) << warm_up.failures.front();
  const std::vector<std::string> before = openDescriptors();

  Tally tally;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int w = 1; w <= sessions; ++w) {
    workers.emplace_back([&, w] {
      for (std::uint32_t round = 0; Clock::now() < deadline; ++round) {
        oneRound(server.port(), static_cast<std::uint32_t>(w), round, tally);
      }
    });
  }
  for (auto& t : workers) t.join();
  varnel_set_log_callback(nullptr);

  for (const auto& failure : tally.failures) ADD_FAILURE() << failure;
  EXPECT_GE(tally.rounds.load(), static_cast<std::uint64_t>(sessions));
  EXPECT_EQ(tally.replies.load(), tally.rounds.load() * kRequestsPerRound);
  const std::vector<std::string> after = openDescriptors();
  EXPECT_EQ(after, before) << "descriptors left open";
  RecordProperty("rounds", static_cast<int>(tally.rounds.load()));
  std::printf("%llu rounds of %d sessions in %d s\n", static_cast<unsigned long long>(tally.rounds.load()), sessions,
              seconds);
}

}  // namespace
}  // namespace varnel
