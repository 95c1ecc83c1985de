#include "platform/socket_posix.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace varnel::platform {
namespace {

std::span<const std::uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SocketPosixTest, DatagramRoundTripOnLoopback) {
  auto a = createDatagramSocketV4();
  auto b = createDatagramSocketV4();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(setReuseAddress(a->get()));
  ASSERT_TRUE(bindAnyV4(a->get(), 0));
  ASSERT_TRUE(bindAnyV4(b->get(), 0));
  ASSERT_TRUE(setNonBlocking(b->get(), true));
  auto port_a = boundPort(a->get());
  auto port_b = boundPort(b->get());
  ASSERT_TRUE(port_a && port_b);
  EXPECT_NE(*port_a, 0);

  std::uint8_t buf[64];
  auto nothing = receiveFrom(b->get(), buf);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), EngineError::WouldBlock);

  auto sent = sendTo(a->get(), asBytes("datagram"), *parseIpLiteral("127.0.0.1", *port_b));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 8u);
  ASSERT_EQ(pollSocket(b->get(), kPollReadable, 2000).outcome, PollOutcome::ready);
  auto got = receiveFrom(b->get(), buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, buf + got->length), "datagram");
  EXPECT_EQ(got->from.addressText(), "127.0.0.1");
  EXPECT_EQ(got->from.port(), *port_a);
}

TEST(SocketPosixTest, DataConnectionOptions) {
  auto s = createStreamSocket(AF_INET);
  ASSERT_TRUE(s);
  EXPECT_TRUE(setKeepAlive(s->get()));
  EXPECT_TRUE(setSendBufferSize(s->get(), 2 << 20));
  EXPECT_TRUE(setReceiveBufferSize(s->get(), 4 << 20));
  EXPECT_TRUE(setReceiveTimeout(s->get(), 0));
  EXPECT_TRUE(setNotSentLowWater(s->get(), 131072));
  int low_water = 0;
  socklen_t length = sizeof low_water;
  ASSERT_EQ(::getsockopt(s->get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water, &length), 0);
  EXPECT_EQ(low_water, 131072);
  EXPECT_FALSE(setNotSentLowWater(-1, 131072));
  EXPECT_FALSE(setKeepAlive(-1));
  EXPECT_EQ(setKeepAlive(-1).error(), EngineError::NotSocket);
  EXPECT_FALSE(setTcpNoDelay(s->get()));
  EXPECT_EQ(setTcpNoDelay(-1), "FileDescriptorNotASocket");
}

TEST(SocketPosixTest, AddressText) {
  EXPECT_EQ(parseIpLiteral("10.1.2.3", 1)->addressText(), "10.1.2.3");
  EXPECT_EQ(parseIpLiteral("fe80::1%3", 1)->addressText(), "fe80::1%3");
  EXPECT_FALSE(parseIpv6Bytes("10.0.0.1"));
  EXPECT_EQ((*parseIpv6Bytes("::1"))[15], 1);
}

}  // namespace
}  // namespace varnel::platform

namespace varnel::platform {
namespace {

// A connect time-out of 2^31 ms or more once reached poll as a negative
// number, which poll reads as "wait for ever".
TEST(SocketPosixTest, PollTimeoutArgumentIsNeverNegative) {
  struct Row {
    const char* name;
    std::int64_t remaining;
    int expected;
  };
  const Row rows[] = {
      {"zero", 0, 0},
      {"negative", -5, 0},
      {"thirty_seconds", 30000, 30000},
      {"int_max", 2147483647, 2147483647},
      {"two_to_the_31", 2147483648LL, 2147483647},
      {"uint32_max", 4294967295LL, 2147483647},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pollTimeoutArgument(row.remaining), row.expected);
  }
}

// The largest time-out still ends as soon as the socket is ready.
TEST(SocketPosixTest, HugePollTimeoutStillSeesReadiness) {
  auto a = createDatagramSocketV4();
  ASSERT_TRUE(a.ok());
  PollResult result = pollSocket(a.value().get(), kPollWritable, 4294967295u);
  EXPECT_EQ(result.outcome, PollOutcome::ready);
}

// A wait that nothing ends early runs to its time-out, never short of it:
// the stop-watching wait polls in slices, and the time left for each is
// rounded up, not down. A bound socket that nothing is sent to never turns
// readable.
TEST(SocketPosixTest, AWaitWatchingTheStopFlagRunsToItsWholeTimeOut) {
  auto quiet = createDatagramSocketV4();
  ASSERT_TRUE(quiet && bindAnyV4(quiet->get(), 0));
  AtomicFlag stop;
  for (std::uint32_t timeout_ms : {1u, 7u, 100u, 101u, 250u}) {
    SCOPED_TRACE(timeout_ms);
    const auto start = std::chrono::steady_clock::now();
    const PollResult result = pollSocketUnlessStopped(quiet->get(), kPollReadable, timeout_ms, &stop);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.outcome, PollOutcome::timed_out);
    EXPECT_GE(waited, std::chrono::milliseconds(timeout_ms));
  }
}

TEST(SocketPosixTest, AWaitDeadlineRoundsWhatIsLeftUp) {
  const WaitDeadline deadline = WaitDeadline::after(50);
  const std::uint32_t left = deadline.leftMs();
  EXPECT_GE(left, 1u);
  EXPECT_LE(left, 50u);
  EXPECT_EQ(WaitDeadline::after(0).leftMs(), 0u);
}

}  // namespace
}  // namespace varnel::platform
