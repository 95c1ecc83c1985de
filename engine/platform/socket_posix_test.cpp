/*
 * Exercises the socket layer on loopback and its pure helpers: a single datagram round trip,
 * batched sends with and without segmentation checked against receivers with and without
 * coalescing, the splitting of coalesced slots, TCP option setters and their error mapping,
 * address text, and the bounds and rounding of poll waits. Each test makes its own sockets, which
 * UniqueSocket closes when they leave scope. Binding to port 0 gives ephemeral ports that
 * boundPort reads back.
 */
#include "platform/socket_posix.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace varnel::platform {
namespace {

// Views the string's characters as bytes without copying, so the span is only usable while s
// lives.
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
  // Non-blocking, so the receive on the still-empty socket returns WouldBlock at once instead of
  // waiting.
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
  // Waits up to 2 s for the datagram to arrive, so the non-blocking receive that follows does not
  // race loopback delivery.
  ASSERT_EQ(pollSocket(b->get(), kPollReadable, 2000).outcome, PollOutcome::ready);
  auto got = receiveFrom(b->get(), buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, buf + got->length), "datagram");
  EXPECT_EQ(got->from.addressText(), "127.0.0.1");
  EXPECT_EQ(got->from.port(), *port_a);
}

// A batch as the fast path sends it: runs of equal sizes, a shorter one
// ending a run, a lone one, a run longer than one segmented send holds.
std::vector<std::vector<std::uint8_t>> datagramBatch() {
  std::vector<std::size_t> sizes = {1461, 1461, 1461, 1461, 1461, 900, 1461, 1461, 1461, 53, 200, 69, 69};
  for (int i = 0; i < 50; ++i) sizes.push_back(1461);
  std::vector<std::vector<std::uint8_t>> batch;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint8_t> d(sizes[i]);
    // The byte pattern depends on both the datagram's index and the offset (datagram 1, byte 2: 31
    // + 14 = 45), so a datagram that is reordered, split or merged fails the comparison of the
    // batches.
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(i * 31 + k * 7);
    batch.push_back(std::move(d));
  }
  return batch;
}

// Every datagram waiting on fd, read one by one or out of coalesced slots.
std::vector<std::vector<std::uint8_t>> drainDatagrams(SocketHandle fd, std::size_t slot_size, std::size_t expected) {
  // Eight slots of slot_size bytes are cut back to back out of one area.
  std::vector<std::uint8_t> area(8 * slot_size);
  std::vector<DatagramSlot> slots(8);
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = std::span(area).subspan(i * slot_size, slot_size);
  std::vector<std::vector<std::uint8_t>> got;
  // At most 200 rounds of a 100 ms poll each, so a datagram that never arrives ends the drain with
  // too few datagrams instead of hanging.
  for (int round = 0; round < 200 && got.size() < expected; ++round) {
    if (pollSocket(fd, kPollReadable, 100).outcome != PollOutcome::ready) continue;
    // An error such as WouldBlock only moves on to the next round.
    auto n = receiveMany(fd, slots);
    if (!n) continue;
    for (std::size_t i = 0; i < *n; ++i) {
      forEachDatagram(slots[i], [&](std::span<const std::uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
    }
  }
  return got;
}

TEST(SocketPosixTest, SegmentedAndSingleSendsPutTheSameDatagramsOnTheWire) {
  const auto batch = datagramBatch();
  std::vector<std::span<const std::uint8_t>> spans(batch.begin(), batch.end());
  struct Way {
    const char* name;
    bool segmentation;
    bool coalescing_receiver;
  };
  for (const Way way : {Way{"segmented", true, false}, Way{"one by one", false, false},
                        Way{"segmented, coalescing receiver", true, true},
                        Way{"one by one, coalescing receiver", false, true}}) {
    SCOPED_TRACE(way.name);
    auto a = createDatagramSocketV4();
    auto b = createDatagramSocketV4();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(bindAnyV4(a->get(), 0));
    ASSERT_TRUE(bindAnyV4(b->get(), 0));
    ASSERT_TRUE(setNonBlocking(b->get(), true));
    (void)setReceiveBufferSize(b->get(), 1 << 20);
    // A coalescing socket must be read into kLargestCoalescedReceive-byte slots or merged
    // datagrams are cut off; otherwise 1473 bytes is room enough for the largest datagram of 1461
    // bytes.
    const std::size_t slot_size = way.coalescing_receiver && enableReceiveCoalescing(b->get())
                                      ? kLargestCoalescedReceive
                                      : 1473;
    auto port = boundPort(b->get());
    ASSERT_TRUE(port);
    auto to = *parseIpLiteral("127.0.0.1", port.value());
    // A copy, because the call clears the flag when the system refuses segmentation.
    bool segmentation = way.segmentation;
    std::size_t sent = 0;
    while (sent < spans.size()) {
      // The call may take only part of the rest, so each round resumes at the first datagram not
      // yet taken; the check that it took more than 0 keeps the loop from spinning.
      auto took = sendToManySegmented(a->get(), std::span(spans).subspan(sent), to, segmentation);
      ASSERT_TRUE(took);
      ASSERT_GT(*took, 0u);
      sent += *took;
    }
    // Loopback takes segmented sends on every system this runs on: the
    // segmented way really was the one tried.
    EXPECT_EQ(segmentation, way.segmentation);
    EXPECT_EQ(drainDatagrams(b->get(), slot_size, batch.size()), batch);
  }
}

TEST(SocketPosixTest, ACoalescedSlotThatWasCutOffGivesNoDatagram) {
  std::vector<std::uint8_t> area(100, 7);
  DatagramSlot slot;
  slot.buffer = area;
  // The length exceeds the 100-byte buffer, so forEachDatagram returns before calling take at all.
  slot.length = 101;  // truncated
  slot.segment = 20;
  int seen = 0;
  forEachDatagram(slot, [&](std::span<const std::uint8_t>) { ++seen; });
  EXPECT_EQ(seen, 0);
  // 50 bytes in segments of 20: offsets 0 and 20 give 20 each, offset 40 gives min(20, 10) = 10.
  slot.length = 50;
  std::vector<std::size_t> sizes;
  forEachDatagram(slot, [&](std::span<const std::uint8_t> d) { sizes.push_back(d.size()); });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 10}));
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
  // Reads the option straight from the kernel, so the test checks the value that was set and not
  // only the reported success.
  ASSERT_EQ(::getsockopt(s->get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water, &length), 0);
  EXPECT_EQ(low_water, 131072);
  EXPECT_FALSE(setNotSentLowWater(-1, 131072));
  // An invalid descriptor comes back mapped to EngineError::NotSocket rather than as an errno.
  EXPECT_FALSE(setKeepAlive(-1));
  EXPECT_EQ(setKeepAlive(-1).error(), EngineError::NotSocket);
  // setTcpNoDelay returns nothing on success, so false here means it worked; on failure it returns
  // the error's name.
  EXPECT_FALSE(setTcpNoDelay(s->get()));
  EXPECT_EQ(setTcpNoDelay(-1), "FileDescriptorNotASocket");
}

TEST(SocketPosixTest, AddressText) {
  EXPECT_EQ(parseIpLiteral("10.1.2.3", 1)->addressText(), "10.1.2.3");
  EXPECT_EQ(parseIpLiteral("fe80::1%3", 1)->addressText(), "fe80::1%3");
  // A dotted quad is not an IPv6 literal; in "::1" only the last of the 16 bytes is 1.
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
  // Values from 2^31 upward clamp to INT_MAX and negative ones to 0, so poll never sees a negative
  // wait.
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
  // A fresh datagram socket is writable at once, so even the largest time-out returns ready
  // without waiting.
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
  // 100 fills exactly one 100 ms slice and 101 needs a second slice of 1 ms, which would end early
  // if the time left were rounded down.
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
  // Read right after the deadline was made, ceil rounding keeps the value between 1 and 50; a
  // zero-length wait has already ended.
  EXPECT_GE(left, 1u);
  EXPECT_LE(left, 50u);
  EXPECT_EQ(WaitDeadline::after(0).leftMs(), 0u);
}

}  // namespace
}  // namespace varnel::platform
