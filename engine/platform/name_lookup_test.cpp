#include "platform/name_lookup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_namespaces.h"

namespace varnel::platform {
namespace {

// The threads of this process now.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(ResolveTcpWithin, AnAnsweredNameComesBackWithThePort) {
  const Result<std::vector<SocketAddress>> addresses = resolveTcpWithin("localhost", 4242, 5000);
  ASSERT_TRUE(addresses) << errorName(addresses.error());
  ASSERT_FALSE(addresses->empty());
  for (const SocketAddress& address : addresses.value()) EXPECT_EQ(address.port(), 4242);
}

TEST(ResolveTcpWithin, ARaisedStopStartsNoLookup) {
  AtomicFlag stop;
  stop.set();
  const Result<std::vector<SocketAddress>> addresses = resolveTcpWithin("localhost", 443, 5000, &stop);
  ASSERT_FALSE(addresses);
  EXPECT_EQ(addresses.error(), EngineError::OperationCancelled);
}

// A name server that never answers leaves every lookup running for the
// resolver's own time-outs after its caller gave up. However many give up,
// no more than the bound run, and lookups of a name already being looked up
// (begun within their own time-out) start none; once the name server
// answers, all of them end.
TEST(ResolveTcpWithin, LookupsLeftBehindStayWithinTheBound) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  SilentNameServer name_server;
  int idle = 0;  // the threads once the lookups have ended
  const auto failure = name_server.run([&] {
    // Counted here, where the name server's thread and any the runtime
    // starts beside the first thread already run.
    const int before = threadCount();
    idle = before - 1;  // less the thread that runs this body
    {
      std::vector<std::thread> callers;
      for (int again = 0; again < 4; ++again) {
        callers.emplace_back([] { EXPECT_FALSE(resolveTcpWithin("host0.vpn.test", 443, 1000)); });
      }
      for (std::thread& caller : callers) caller.join();
    }
    EXPECT_EQ(runningLookups(), 1u);
    EXPECT_EQ(threadCount(), before + 1);
    for (std::size_t i = 0; i < 3 * kMaxRunningLookups; ++i) {
      const std::string name = "host" + std::to_string(i) + ".vpn.test";
      const Result<std::vector<SocketAddress>> addresses = resolveTcpWithin(name, 443, 100);
      ASSERT_FALSE(addresses) << name;
      EXPECT_EQ(addresses.error(), EngineError::TemporaryNameServerFailure) << name;
      EXPECT_LE(runningLookups(), kMaxRunningLookups) << name;
      EXPECT_LE(threadCount(), before + static_cast<int>(kMaxRunningLookups)) << name;
    }
    EXPECT_EQ(runningLookups(), kMaxRunningLookups);
  });
  ASSERT_FALSE(failure) << *failure;
  EXPECT_TRUE(name_server.queried(0));
  name_server.release();
  EXPECT_TRUE(waitFor([] { return runningLookups() == 0; }, 15000));
  EXPECT_TRUE(waitFor([&] { return threadCount() <= idle; }, 5000)) << threadCount() << " threads, " << idle << " idle";
}

// A lookup that began while the name servers did not answer goes on for the
// resolver's own limit. A caller that comes once it is older than the
// caller's own time-out starts a lookup of its own, which the name server,
// answering again, answers; it does not wait out the old one.
TEST(ResolveTcpWithin, ALookupOlderThanTheCallersTimeOutIsNotJoined) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  SilentNameServer name_server;
  const auto failure = name_server.run([&] {
    const Result<std::vector<SocketAddress>> silent = resolveTcpWithin("late.vpn.test", 443, 300);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), EngineError::TemporaryNameServerFailure);
    ASSERT_EQ(runningLookups(), 1u);
    name_server.answerNewQueries(0xC000024D);  // 192.0.2.77
    const Result<std::vector<SocketAddress>> answered = resolveTcpWithin("late.vpn.test", 443, 200);
    ASSERT_TRUE(answered) << errorName(answered.error());
    ASSERT_EQ(answered->size(), 1u);
    EXPECT_EQ(answered->front().addressText(), "192.0.2.77");
    EXPECT_EQ(answered->front().port(), 443);
  });
  ASSERT_FALSE(failure) << *failure;
  name_server.release();
  EXPECT_TRUE(waitFor([] { return runningLookups() == 0; }, 15000));
}

}  // namespace
}  // namespace varnel::platform
