/*
 * Tests the UDP acceleration path: building and opening data packets, the counter window, probe
 * and keep-alive timers, receiving over a loopback socket pair, single and batched sends, and
 * sealing or opening batches on a helper. A sealed packet is type byte 1, a 16-byte IV,
 * AES-128-CBC ciphertext of a 4-byte big-endian counter, the frame and padding, then a 20-byte
 * HMAC-SHA1 tag over everything before it. A plain packet is the type byte, the counter and the
 * frame. LoopbackPath connects a UdpAccel's socket to a local server socket, so timer and receive
 * functions run against real datagrams at millisecond times the test chooses. Table-driven suites
 * list sizes, drop reasons and window steps case by case.
 */
#include "dataplane/udp_accel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "dataplane/test_random.h"
#include "dataplane/udp_seal_helper.h"
#include "transport/test_hex.h"

namespace varnel {
namespace {

using testing::fromHex;
using testing::ScriptedRandom;

// Key 00..0f, IV a0..af; expected bytes computed with the openssl command
// line (enc -aes-128-cbc -nopad, dgst -sha1 -mac HMAC).
const std::vector<std::uint8_t> kKey = fromHex("000102030405060708090a0b0c0d0e0f");
const std::vector<std::uint8_t> kIv = fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
// Twenty bytes, the length sealWith copies into each HMAC key array.
const std::vector<std::uint8_t> kHmacKey = fromHex("56062c69a6d7fa1b2616d0667b5d6bd4f773d30d");

// Gives both directions the same AES and HMAC keys, so a packet this accel builds can be opened by
// itself or by any accel keyed the same way; key and hmac must hold at least 16 and 20 bytes.
void sealWith(UdpAccel& accel, const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& hmac) {
  accel.use_encryption = true;
  std::memcpy(accel.tx_key.data(), key.data(), 16);
  std::memcpy(accel.rx_key.data(), key.data(), 16);
  std::memcpy(accel.tx_hmac_key.data(), hmac.data(), 20);
  std::memcpy(accel.rx_hmac_key.data(), hmac.data(), 20);
}

// buildDataPacket leaves the datagram at the start of tx_buf; this copies its first `length`
// bytes.
std::vector<std::uint8_t> built(UdpAccel& accel, std::size_t length) {
  return {accel.tx_buf.begin(), accel.tx_buf.begin() + static_cast<std::ptrdiff_t>(length)};
}

TEST(UdpAccelPacket, SealedPacketIsByteExact) {
  UdpAccel accel;
  sealWith(accel, kKey, kHmacKey);
  ScriptedRandom random(kIv);
  // Counter 7 and a 5-byte frame give 9 plaintext bytes, padded with seven 0x07 bytes to one
  // block, so the datagram is 1 + 16 + 16 + 20 = 53 bytes; the scripted random source supplies kIv
  // as the IV.
  auto length = buildDataPacket(accel, 7, fromHex("deadbeefc0"), random);
  ASSERT_TRUE(length);
  EXPECT_EQ(built(accel, *length), fromHex("01 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
                                          "745513d782b5b79a96fa27594b477360"
                                          "9f36641c5fdb13be4b6525f9be8c9eaceda80867"));
}

// Without encryption the frame follows type 1 and the counter unchanged.
TEST(UdpAccelPacket, PlainPacketIsTypeCounterFrame) {
  UdpAccel accel;
  ScriptedRandom random;
  auto length = buildDataPacket(accel, 0x01020304, fromHex("aabbcc"), random);
  ASSERT_TRUE(length);
  EXPECT_EQ(built(accel, *length), fromHex("01 01020304 aabbcc"));
  // A plain packet needs no IV, so nothing is drawn from the random source.
  EXPECT_EQ(random.drawn(), 0u);
}

// One row: sealed or not, the frame length, and the datagram length expected, or nullopt where
// buildDataPacket refuses.
struct SizeCase {
  const char* name;
  bool sealed;
  std::size_t frame;
  std::optional<std::size_t> datagram;
};

class UdpAccelSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(UdpAccelSizes, DatagramLengthOrTooLarge) {
  const SizeCase& c = GetParam();
  UdpAccel accel;
  if (c.sealed) sealWith(accel, kKey, kHmacKey);
  ScriptedRandom random;
  // Filler bytes; only the length matters here.
  std::vector<std::uint8_t> frame(c.frame, 0x5a);
  EXPECT_EQ(buildDataPacket(accel, 1, frame, random), c.datagram);
}

// Plain is 1 + 4 + frame: 1467 gives the largest datagram, 1472, and 1468 is refused. Sealed pads
// counter plus frame by 1 to 16 bytes to whole blocks and adds 37: 0 → 16 → 53, 11 → 15 + 1 → 53,
// 12 → 16 + 16 → 69, 1419 → 1423 + 1 → 1461, while 1420 → 1424 + 16 → 1477, over 1472.
INSTANTIATE_TEST_SUITE_P(
    Table, UdpAccelSizes,
    ::testing::Values(SizeCase{"plain_empty", false, 0, 5}, SizeCase{"plain_largest", false, 1467, 1472},
                      SizeCase{"plain_too_large", false, 1468, std::nullopt},
                      SizeCase{"sealed_empty_pads_twelve", true, 0, 53},
                      SizeCase{"sealed_one_block_pad_one", true, 11, 53},
                      SizeCase{"sealed_full_block_gets_padding_block", true, 12, 69},
                      SizeCase{"sealed_largest", true, 1419, 1461},
                      SizeCase{"sealed_needs_padding_block_too_large", true, 1420, std::nullopt},
                      SizeCase{"sealed_far_too_large", true, 1500, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Ties largestUdpFrame to what buildDataPacket accepts in both modes, so the two cannot disagree.
TEST(UdpAccelPacket, TheLargestFrameIsTheLongestThatOneDatagramCarries) {
  for (bool sealed : {true, false}) {
    UdpAccel accel;
    if (sealed) sealWith(accel, kKey, kHmacKey);
    ScriptedRandom random;
    const std::size_t largest = largestUdpFrame(sealed);
    EXPECT_TRUE(buildDataPacket(accel, 1, std::vector<std::uint8_t>(largest, 1), random)) << sealed;
    EXPECT_FALSE(buildDataPacket(accel, 2, std::vector<std::uint8_t>(largest + 1, 1), random)) << sealed;
  }
}

TEST(UdpAccelPacket, SealedRoundTripKeepsCounterAndFrame) {
  UdpAccel accel;
  sealWith(accel, kKey, kHmacKey);
  ScriptedRandom random;
  // 11 and 27 leave one padding byte; 12 and 28 fill whole blocks and need a full padding block;
  // 1419 is the largest sealed frame.
  for (std::size_t length : {0u, 1u, 11u, 12u, 27u, 28u, 1000u, 1419u}) {
    std::vector<std::uint8_t> frame(length);
    for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(i * 13 + length);
    auto size = buildDataPacket(accel, 0xfeedf00d, frame, random);
    ASSERT_TRUE(size) << length;
    std::vector<std::uint8_t> datagram = built(accel, *size);
    UdpDrop why{};
    auto opened = openDataPacket(accel, datagram, why);
    ASSERT_TRUE(opened) << length;
    EXPECT_EQ(opened->counter, 0xfeedf00du);
    EXPECT_EQ(std::vector<std::uint8_t>(opened->frame.begin(), opened->frame.end()), frame) << length;
  }
}

// A sealed datagram made from the plaintext blocks given, with a tag that
// matches, so only the later checks can refuse it.
std::vector<std::uint8_t> sealedDatagram(const std::vector<std::uint8_t>& plaintext) {
  std::vector<std::uint8_t> out;
  out.reserve(128);
  out.push_back(1);
  out.insert(out.end(), kIv.begin(), kIv.end());
  std::vector<std::uint8_t> body = plaintext;
  // Only a nonempty multiple of 16 is encrypted; any other length goes in raw, so openDataPacket
  // meets it after the tag check.
  if (!body.empty() && body.size() % 16 == 0) {
    // Key followed by IV, the 32-byte layout aes128CbcEncrypt takes.
    std::array<std::uint8_t, 32> context;
    std::memcpy(context.data(), kKey.data(), 16);
    std::memcpy(context.data() + 16, kIv.data(), 16);
    EXPECT_TRUE(aes128CbcEncrypt(context, body));
  }
  out.insert(out.end(), body.begin(), body.end());
  std::array<std::uint8_t, 20> tag;
  // The tag covers type, IV and body as built, so the datagram passes authentication and only the
  // length or padding check can refuse it.
  hmacSha1(kHmacKey, out, tag);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

struct HostileCase {
  const char* name;
  std::vector<std::uint8_t> datagram;
  UdpDrop why;
};

class UdpAccelHostile : public ::testing::TestWithParam<HostileCase> {};

// Each datagram must be refused and leave the matching UdpDrop in why.
TEST_P(UdpAccelHostile, IsDroppedForTheRightReason) {
  UdpAccel accel;
  sealWith(accel, kKey, kHmacKey);
  UdpDrop why{};
  EXPECT_FALSE(openDataPacket(accel, GetParam().datagram, why));
  EXPECT_EQ(why, GetParam().why);
}

// Returns a copy with the low bit of byte `at` flipped.
std::vector<std::uint8_t> flipped(std::vector<std::uint8_t> bytes, std::size_t at) {
  bytes[at] ^= 0x01;
  return bytes;
}

// The 53-byte datagram from SealedPacketIsByteExact: type at 0, IV at 1 to 16, ciphertext at 17 to
// 32, tag at 33 to 52.
const std::vector<std::uint8_t> kGood = fromHex("01 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 745513d782b5b79a96fa27594b477360"
                                                "9f36641c5fdb13be4b6525f9be8c9eaceda80867");

// 52 bytes is one short of the smallest sealed datagram. Flips in the tag, ciphertext and IV all
// fail the tag, so it covers IV and ciphertext. The last three carry valid tags: 17 bytes are not
// whole blocks, a padding byte of 0 or 17 lies outside 1 to 16, and 13 (0x0d) would strip more
// than the 12 bytes after the counter.
INSTANTIATE_TEST_SUITE_P(
    Table, UdpAccelHostile,
    ::testing::Values(
        HostileCase{"empty", {}, UdpDrop::too_short},
        HostileCase{"fifty_two_bytes", std::vector<std::uint8_t>(52, 1), UdpDrop::too_short},
        HostileCase{"tag_flipped", flipped(kGood, 52), UdpDrop::bad_tag},
        HostileCase{"ciphertext_flipped", flipped(kGood, 20), UdpDrop::bad_tag},
        HostileCase{"iv_flipped", flipped(kGood, 3), UdpDrop::bad_tag},
        HostileCase{"ciphertext_not_whole_blocks", sealedDatagram(std::vector<std::uint8_t>(17, 1)),
                    UdpDrop::bad_length},
        HostileCase{"padding_zero", sealedDatagram(fromHex("00000001 000000000000000000000000")),
                    UdpDrop::bad_padding},
        HostileCase{"padding_seventeen", sealedDatagram(fromHex("00000001 000000000000000000000011")),
                    UdpDrop::bad_padding},
        HostileCase{"padding_eats_counter", sealedDatagram(fromHex("00000001 0d0d0d0d0d0d0d0d0d0d0d0d")),
                    UdpDrop::bad_padding}),
    [](const auto& info) { return std::string(info.param.name); });

// The smallest sealed datagram, whose single block is counter 9 and twelve padding bytes, opens to
// an empty frame.
TEST(UdpAccelPacket, FiftyThreeBytesWithPaddingTwelveGiveAnEmptyFrame) {
  UdpAccel accel;
  sealWith(accel, kKey, kHmacKey);
  auto datagram = fromHex("01 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 6a036ee75cac4bf8f626a0490916978f"
                          "15b67d38f9136778c7e2c7bb83bb1963fd292812");
  ASSERT_EQ(datagram.size(), 53u);
  UdpDrop why{};
  auto opened = openDataPacket(accel, datagram, why);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->counter, 9u);
  EXPECT_TRUE(opened->frame.empty());
}

// A plain datagram needs the type byte and 4 counter bytes: 4 bytes are too short, 5 give counter
// 5 and no frame.
TEST(UdpAccelPacket, PlainShorterThanHeaderIsDropped) {
  UdpAccel accel;
  UdpDrop why{};
  EXPECT_FALSE(openDataPacket(accel, fromHex("01000000"), why));
  EXPECT_EQ(why, UdpDrop::too_short);
  auto opened = openDataPacket(accel, fromHex("0100000005"), why);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->counter, 5u);
  EXPECT_TRUE(opened->frame.empty());
}

TEST(UdpAccelCipher, EncryptReplacesIvWithLastBlockAndRefusesPartialBlocks) {
  std::array<std::uint8_t, 32> context;
  std::memcpy(context.data(), kKey.data(), 16);
  std::memcpy(context.data() + 16, kIv.data(), 16);
  auto data = fromHex("00000007deadbeefc007070707070707");
  ASSERT_TRUE(aes128CbcEncrypt(context, data));
  EXPECT_EQ(data, fromHex("745513d782b5b79a96fa27594b477360"));
  // After encrypting, the IV half of the context holds the last ciphertext block, so a later call
  // continues the CBC chain.
  EXPECT_EQ(std::vector<std::uint8_t>(context.begin() + 16, context.end()), data);
  std::vector<std::uint8_t> partial(15);
  // A 15-byte input is refused with InvalidBlockSize; an empty one is refused too.
  Status refused = aes128CbcEncrypt(context, partial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EngineError::InvalidBlockSize);
  std::vector<std::uint8_t> none;
  EXPECT_FALSE(aes128CbcEncrypt(context, none));
}

// One call of acceptUdpCounter: the counter offered, whether it is taken, and the highest counter
// expected afterwards.
struct WindowStep {
  std::uint32_t counter;
  bool accepted;
  std::uint32_t highest_after;
};

struct WindowCase {
  const char* name;
  std::vector<WindowStep> steps;
};

class UdpAccelWindow : public ::testing::TestWithParam<WindowCase> {};

// The highest counter starts at 0 when the fast path starts.
TEST_P(UdpAccelWindow, TakesCountersWithinTheWindowOfTheHighest) {
  std::uint32_t highest = 0;
  std::size_t i = 0;
  for (const WindowStep& step : GetParam().steps) {
    // acceptUdpCounter updates highest through its reference.
    EXPECT_EQ(acceptUdpCounter(highest, step.counter), step.accepted) << "step " << i << " counter " << step.counter;
    EXPECT_EQ(highest, step.highest_after) << "step " << i;
    ++i;
  }
}

// The window reaches 16384 each side of the highest: from 0, 16384 is taken and 16385 refused;
// from 20000, 3616 is taken and 3615 refused. Lower counters and duplicates leave the highest
// alone; 0 is taken and resets it, even after 30000 where 1 was refused; 0xffffffff does not wrap
// around.
INSTANTIATE_TEST_SUITE_P(
    Table, UdpAccelWindow,
    ::testing::Values(
        WindowCase{"in_order", {{1, true, 1}, {2, true, 2}, {3, true, 3}}},
        WindowCase{"first_counter_at_the_window_edge", {{16384, true, 16384}}},
        WindowCase{"first_counter_past_the_window", {{16385, false, 0}, {1, true, 1}}},
        WindowCase{"duplicates_inside_the_window_are_taken", {{1, true, 1}, {2, true, 2}, {2, true, 2}, {1, true, 2}}},
        WindowCase{"reordered", {{5, true, 5}, {3, true, 5}, {4, true, 5}, {6, true, 6}}},
        WindowCase{"jump_to_window_edge", {{100, true, 100}, {16484, true, 16484}}},
        WindowCase{"jump_past_window", {{100, true, 100}, {16485, false, 100}, {101, true, 101}}},
        WindowCase{"exactly_the_window_behind", {{10000, true, 10000}, {20000, true, 20000}, {3616, true, 20000},
                                                 {3615, false, 20000}}},
        WindowCase{"zero_starts_again", {{100, true, 100}, {0, true, 0}, {1, true, 1}}},
        WindowCase{"zero_after_a_long_run", {{16000, true, 16000}, {30000, true, 30000}, {1, false, 30000},
                                             {0, true, 0}, {1, true, 1}, {2, true, 2}}},
        WindowCase{"no_wrap_past_the_largest", {{16000, true, 16000}, {0xffffffff, false, 16000}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A loopback UDP pair: the record's socket and a server socket it talks to.
struct LoopbackPath {
  UdpAccel accel;
  platform::UniqueSocket server;
  platform::SocketAddress server_address;
  platform::SocketAddress client_address;

  LoopbackPath() {
    auto client = platform::createDatagramSocketV4();
    auto srv = platform::createDatagramSocketV4();
    EXPECT_TRUE(client && srv);
    accel.socket = std::move(client.value());
    server = std::move(srv.value());
    EXPECT_TRUE(platform::bindAnyV4(accel.socket.get(), 0));
    EXPECT_TRUE(platform::bindAnyV4(server.get(), 0));
    EXPECT_TRUE(platform::setNonBlocking(accel.socket.get(), true));
    EXPECT_TRUE(platform::setNonBlocking(server.get(), true));
    server_address = *platform::parseIpLiteral("127.0.0.1", platform::boundPort(server.get()).value());
    client_address = *platform::parseIpLiteral("127.0.0.1", platform::boundPort(accel.socket.get()).value());
    // Marks the socket open, the server address known and the path live; state is left as UdpAccel
    // sets it.
    accel.socket_open = true;
    accel.server_addr = server_address;
    accel.server_addr_set = true;
    accel.live = true;
  }

  // The path up, last heard from and last kept alive at `ms`.
  void establishAt(std::int64_t ms) {
    accel.state = UdpAccelState::established;
    accel.last_rx_ms = ms;
    accel.last_keepalive_ms = ms;
  }

  // Every datagram waiting at the server.
  std::vector<std::vector<std::uint8_t>> serverReceived() {
    std::vector<std::vector<std::uint8_t>> out;
    std::array<std::uint8_t, 2048> buf;
    for (;;) {
      // Waits up to 200 ms for a first datagram, then drains only what is already queued, so an
      // empty result costs about 200 ms.
      if (platform::pollSocket(server.get(), platform::kPollReadable, 200).outcome != platform::PollOutcome::ready) {
        break;
      }
      auto got = platform::receiveFrom(server.get(), buf);
      // A failed receive ends the drain.
      if (!got) break;
      out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->length));
      if (platform::pollSocket(server.get(), platform::kPollReadable, 0).outcome != platform::PollOutcome::ready) {
        break;
      }
    }
    return out;
  }

  // Waits up to 2 s until the accel's socket is readable, so the following udpAccelReceive finds
  // the datagram.
  void serverSends(const std::vector<std::uint8_t>& datagram) {
    ASSERT_TRUE(platform::sendTo(server.get(), datagram, client_address));
    ASSERT_EQ(platform::pollSocket(accel.socket.get(), platform::kPollReadable, 2000).outcome,
              platform::PollOutcome::ready);
  }
};

// Type byte of each datagram, 0 for an empty one.
std::vector<std::uint8_t> types(const std::vector<std::vector<std::uint8_t>>& datagrams) {
  std::vector<std::uint8_t> out;
  for (const auto& d : datagrams) out.push_back(d.empty() ? 0 : d[0]);
  return out;
}

TEST(UdpAccelTimers, ProbesEveryThreeSecondsThenTimesOut) {
  LogCapture log;
  LoopbackPath path;
  ScriptedRandom random;
  path.accel.state = UdpAccelState::probing;
  path.accel.probe_started_ms = 100000;
  // The last probe lies 3000 ms back, so a probe is due at the first tick.
  path.accel.last_probe_ms = 100000 - 3000;
  struct Tick {
    std::int64_t at;
    std::size_t probes;
  };
  // A probe goes out once 3000 ms have passed since the last: at 100000, 103000 and 106000, not at
  // 102999 or 105000; each is 16 bytes of type 4.
  for (Tick tick : {Tick{100000, 1}, Tick{102999, 0}, Tick{103000, 1}, Tick{105000, 0}, Tick{106000, 1}}) {
    runUdpAccelTimers(path.accel, tick.at, random);
    auto got = path.serverReceived();
    EXPECT_EQ(got.size(), tick.probes) << tick.at;
    for (const auto& d : got) {
      EXPECT_EQ(d.size(), 16u);
      EXPECT_EQ(d[0], 4);
    }
  }
  // Probing fails only once more than 30000 ms have passed since probe_started_ms: still probing
  // at 130000, failed at 130001.
  runUdpAccelTimers(path.accel, 130000, random);
  EXPECT_EQ(path.accel.state, UdpAccelState::probing);
  runUdpAccelTimers(path.accel, 130001, random);
  EXPECT_EQ(path.accel.state, UdpAccelState::failed);
  EXPECT_TRUE(log.contains("[udp_accel] NAT-T probing timed out after 30000ms"));
  EXPECT_EQ(path.serverReceived().size(), 1u);  // the 130000 probe
  // The session goes on over TLS, and the path is asked again a second
  // after it failed.
  runUdpAccelTimers(path.accel, 131000, random);
  EXPECT_TRUE(path.serverReceived().empty());
  // 1000 ms after the failure at 130001 a probe goes out, but the state stays failed until an
  // answer comes.
  runUdpAccelTimers(path.accel, 131001, random);
  EXPECT_EQ(types(path.serverReceived()), std::vector<std::uint8_t>{4});
  EXPECT_EQ(path.accel.state, UdpAccelState::failed);
}

// A path that fell silent (an outage of the network, a NAT binding that
// expired) is probed again while the session runs over TLS: a second after
// it failed, then after waits that double up to 15 s; an answer takes it
// back, and a later failure starts the waits from a second again.
TEST(UdpAccelTimers, AFailedPathIsProbedAgainWithABackOffAndTakenBackOnAnAnswer) {
  LogCapture log;
  LoopbackPath path;
  ScriptedRandom random;
  path.establishAt(1000);
  // The server never answers, so the keep-alives at these times are drained and discarded.
  for (std::int64_t at : {6000, 11000, 16000}) runUdpAccelTimers(path.accel, at, random);  // keep-alives
  (void)path.serverReceived();
  // Nothing was heard since 1000; 16001 is more than 15000 ms later, so the path fails.
  runUdpAccelTimers(path.accel, 16001, random);
  ASSERT_EQ(path.accel.state, UdpAccelState::failed);
  struct Tick {
    std::int64_t at;
    std::size_t probes;
  };
  // Due at 17001, 19001, 23001, 31001, 46001, then every 15 s.
  for (Tick tick : {Tick{17000, 0}, Tick{17001, 1}, Tick{19000, 0}, Tick{19001, 1}, Tick{23001, 1}, Tick{31000, 0},
                    Tick{31001, 1}, Tick{46001, 1}, Tick{61000, 0}, Tick{61001, 1}, Tick{76001, 1}}) {
    runUdpAccelTimers(path.accel, tick.at, random);
    std::vector<std::vector<std::uint8_t>> got = path.serverReceived();
    EXPECT_EQ(got.size(), tick.probes) << tick.at;
    for (const auto& d : got) EXPECT_EQ(d.size(), 16u);
    EXPECT_EQ(types(got), std::vector<std::uint8_t>(tick.probes, 4)) << tick.at;
    EXPECT_EQ(path.accel.state, UdpAccelState::failed) << tick.at;
  }
  // The next probe is 15000 ms after the one at 76001.
  EXPECT_EQ(nextUdpAccelTimerMs(path.accel), 91001);

  // A type-4 answer read at 80000 sets the path up again; a control datagram returns no frame.
  path.serverSends(fromHex("04 000102030405060708090a0b0c0d0e"));
  EXPECT_FALSE(udpAccelReceive(path.accel, 80000));
  EXPECT_EQ(path.accel.state, UdpAccelState::established);
  const std::vector<std::string> lines = log.texts();
  // The log line appears once, though the path had been established twice.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[udp_accel] UDP acceleration established"), 1);
  // 5000 ms after the answer a type-2 keep-alive is due again.
  runUdpAccelTimers(path.accel, 85000, random);
  EXPECT_EQ(types(path.serverReceived()), std::vector<std::uint8_t>{2});  // keep-alives again

  // Nothing heard for more than 15000 ms after 80000 fails the path; the probe at 96001 shows the
  // back-off starting again from 1 s.
  runUdpAccelTimers(path.accel, 95001, random);
  ASSERT_EQ(path.accel.state, UdpAccelState::failed);
  runUdpAccelTimers(path.accel, 96001, random);
  EXPECT_EQ(types(path.serverReceived()), std::vector<std::uint8_t>{4});
}

TEST(UdpAccelTimers, KeepAlivesEveryFiveSecondsUntilTheServerFallsSilent) {
  LogCapture log;
  LoopbackPath path;
  ScriptedRandom random;
  path.establishAt(1000);
  // Established at 1000, the first keep-alive is due at 6000 and not at 5999.
  runUdpAccelTimers(path.accel, 5999, random);
  EXPECT_TRUE(path.serverReceived().empty());
  runUdpAccelTimers(path.accel, 6000, random);
  EXPECT_EQ(types(path.serverReceived()), std::vector<std::uint8_t>{2});
  runUdpAccelTimers(path.accel, 16000, random);
  EXPECT_EQ(path.accel.state, UdpAccelState::established);
  // Sent keep-alives do not move last_rx_ms, so the path fails once more than 15000 ms pass since
  // 1000.
  runUdpAccelTimers(path.accel, 16001, random);
  EXPECT_EQ(path.accel.state, UdpAccelState::failed);
  EXPECT_TRUE(log.contains("[udp_accel] UDP path dead (no recv for 15000ms), failing"));
}

TEST(UdpAccelReceive, ProbeAnswerEstablishesWhileProbingOrFailed) {
  LogCapture log;
  LoopbackPath path;
  path.accel.state = UdpAccelState::probing;
  path.serverSends(fromHex("04 000102030405060708090a0b0c0d0e"));
  // Establishing sets both last_rx_ms and last_keepalive_ms to the time of receipt.
  EXPECT_FALSE(udpAccelReceive(path.accel, 5000));
  EXPECT_EQ(path.accel.state, UdpAccelState::established);
  EXPECT_EQ(path.accel.last_rx_ms, 5000);
  EXPECT_EQ(path.accel.last_keepalive_ms, 5000);
  EXPECT_TRUE(log.contains("[udp_accel] UDP acceleration established"));

  // An established path takes another answer as any datagram.
  path.serverSends(fromHex("04 000102030405060708090a0b0c0d0e"));
  EXPECT_FALSE(udpAccelReceive(path.accel, 6000));
  EXPECT_EQ(path.accel.state, UdpAccelState::established);
  EXPECT_EQ(path.accel.last_rx_ms, 6000);
  // Only last_rx_ms moves; an established path keeps its keep-alive schedule.
  EXPECT_EQ(path.accel.last_keepalive_ms, 5000);

  // A failed one is up again.
  path.accel.state = UdpAccelState::failed;
  path.serverSends(fromHex("04 000102030405060708090a0b0c0d0e"));
  EXPECT_FALSE(udpAccelReceive(path.accel, 7000));
  EXPECT_EQ(path.accel.state, UdpAccelState::established);
  // Coming back from failed resets the keep-alive time to the time of receipt.
  EXPECT_EQ(path.accel.last_keepalive_ms, 7000);
}

TEST(UdpAccelReceive, KeepAliveRefreshesButAStrangerDoesNot) {
  LoopbackPath path;
  path.accel.state = UdpAccelState::established;
  path.serverSends(fromHex("02 000102030405060708090a0b0c0d0e"));
  EXPECT_FALSE(udpAccelReceive(path.accel, 7000));
  // A type-2 keep-alive from the server counts as hearing from it.
  EXPECT_EQ(path.accel.last_rx_ms, 7000);

  // A second pair's server sends a well-formed plain data packet from another address; it is
  // dropped and last_rx_ms stays at 7000.
  LoopbackPath stranger;
  ASSERT_TRUE(platform::sendTo(stranger.server.get(), fromHex("0100000001aabbcc"), path.client_address));
  ASSERT_EQ(platform::pollSocket(path.accel.socket.get(), platform::kPollReadable, 2000).outcome,
            platform::PollOutcome::ready);
  EXPECT_FALSE(udpAccelReceive(path.accel, 9000));
  EXPECT_EQ(path.accel.last_rx_ms, 7000);
}

TEST(UdpAccelReceive, DataInTheWindowIsTakenAndBadTagsWarnAtMostOncePerPeriod) {
  LogCapture log;
  LoopbackPath path;
  sealWith(path.accel, kKey, kHmacKey);
  path.accel.state = UdpAccelState::probing;  // data is taken in every state
  path.serverSends(kGood);
  auto frame = udpAccelReceive(path.accel, 1000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::vector<std::uint8_t>(frame->begin(), frame->end()), fromHex("deadbeefc0"));
  // The highest counter follows the data packet's counter 7.
  EXPECT_EQ(path.accel.rx_highest_counter, 7u);
  path.serverSends(kGood);
  EXPECT_TRUE(udpAccelReceive(path.accel, 1001)) << "a duplicate inside the window is taken";

  // Byte 40 is in the tag, so each copy fails authentication. Five failures from 2000 to 2004 log
  // one warning, the sixth at 7000 a second, while tag_failures counts all six.
  for (int i = 0; i < 5; ++i) {
    path.serverSends(flipped(kGood, 40));
    EXPECT_FALSE(udpAccelReceive(path.accel, 2000 + i));
  }
  path.serverSends(flipped(kGood, 40));
  EXPECT_FALSE(udpAccelReceive(path.accel, 7000));
  auto lines = log.texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[udp_accel] UDP packet HMAC verification failed"), 2);
  EXPECT_EQ(path.accel.tag_failures, 6u);
}

// A server that starts counting again from 0 (after a restart of its side)
// goes on being heard instead of being dropped while the path stays up.
TEST(UdpAccelReceive, AServerThatCountsFromZeroAgainIsStillHeard) {
  LoopbackPath path;
  path.accel.state = UdpAccelState::established;
  for (std::uint32_t counter : {16000u, 30000u, 0u, 1u}) {
    SCOPED_TRACE(counter);
    // A plain data packet: type 1, the counter big-endian, one frame byte 0xAB.
    path.serverSends({1, static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                      static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter), 0xAB});
    auto frame = udpAccelReceive(path.accel, 1000);
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::vector<std::uint8_t>(frame->begin(), frame->end()), std::vector<std::uint8_t>{0xAB});
    // The highest drops from 30000 to 0 and then follows to 1, which would have been refused had
    // it stayed at 30000.
    EXPECT_EQ(path.accel.rx_highest_counter, counter);
  }
}

TEST(UdpAccelSend, CountersAdvanceAlsoForFramesTooLargeForUdp) {
  LoopbackPath path;
  ScriptedRandom random;
  std::vector<std::uint8_t> small(20, 0x11), large(1468, 0x22);
  // A send before the path is established fails and spends no counter.
  EXPECT_FALSE(udpAccelSend(path.accel, small, random)) << "not established yet";
  EXPECT_EQ(path.accel.tx_counter, 0u);
  path.accel.state = UdpAccelState::established;
  EXPECT_TRUE(udpAccelSend(path.accel, small, random));
  // 1468 is one over the largest plain frame: the send fails but uses counter 2, so the next frame
  // carries counter 3.
  EXPECT_FALSE(udpAccelSend(path.accel, large, random));
  EXPECT_TRUE(udpAccelSend(path.accel, small, random));
  auto got = path.serverReceived();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(got[0].begin(), got[0].begin() + 5), fromHex("01 00000001"));
  EXPECT_EQ(std::vector<std::uint8_t>(got[1].begin(), got[1].begin() + 5), fromHex("01 00000003"));
  // 1 + 4 + 20 bytes.
  EXPECT_EQ(got[0].size(), 25u);
}

TEST(UdpAccelStop, ClosesTheSocketAndGoesIdle) {
  LogCapture log;
  LoopbackPath path;
  path.accel.state = UdpAccelState::established;
  path.accel.local_port = 4000;
  stopUdpAccel(path.accel);
  EXPECT_FALSE(path.accel.socket.valid());
  EXPECT_FALSE(path.accel.socket_open);
  EXPECT_EQ(path.accel.local_port, 0);
  EXPECT_EQ(path.accel.state, UdpAccelState::idle);
  // Stopping leaves live untouched.
  EXPECT_TRUE(path.accel.live);
  EXPECT_TRUE(log.contains("[udp_accel] UDP accel stopped"));
  stopUdpAccel(path.accel);  // a second stop is harmless
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

TEST(UdpAccelSendBatch, SendsTheLeadingFramesThatFitAndUsesACounterForTheOneThatDoesNot) {
  LoopbackPath path;
  sealWith(path.accel, kKey, kHmacKey);
  path.accel.state = UdpAccelState::established;
  ScriptedRandom random;
  // b is the largest sealed frame, giving 1461 bytes; too_large is one over.
  std::vector<std::uint8_t> a(100, 1), b(1419, 2), too_large(1420, 3), d(50, 4);
  std::vector<std::span<const std::uint8_t>> frames{a, b, too_large, d};
  // One kUdpAccelBufferSize area per frame.
  std::vector<std::uint8_t> scratch(frames.size() * kUdpAccelBufferSize);
  // The batch stops at the first frame that does not fit: a and b go out, too_large spends counter
  // 3, d is neither sent nor counted.
  EXPECT_EQ(udpAccelSendBatch(path.accel, frames, scratch, random), 2u);
  EXPECT_EQ(path.accel.tx_counter, 3u);
  auto got = path.serverReceived();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].size(), 1461u);
  // The server's end opens them with the same keys: counters 1 and 2.
  UdpAccel server;
  sealWith(server, kKey, kHmacKey);
  for (std::uint32_t i = 0; i < 2; ++i) {
    UdpDrop why{};
    auto opened = openDataPacket(server, got[i], why);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->counter, i + 1);
    EXPECT_EQ(opened->frame.size(), frames[i].size());
  }
  path.accel.state = UdpAccelState::failed;
  EXPECT_EQ(udpAccelSendBatch(path.accel, frames, scratch, random), 0u) << "only an established path sends";
}

TEST(UdpAccelReceive, ACoalescingSocketStillDropsShortAndOverlongDatagrams) {
  LoopbackPath path;
  // Skips where the platform cannot coalesce received datagrams.
  if (!platform::enableReceiveCoalescing(path.accel.socket.get())) GTEST_SKIP() << "no UDP receive offload here";
  // Plain data packets: counter 1 and 2 around one a byte too long for the
  // path and a data type byte alone.
  std::vector<std::vector<std::uint8_t>> sent = {{1, 0, 0, 0, 1, 0xAA, 1}, std::vector<std::uint8_t>(1473, 1),
                                                 {1}, {1, 0, 0, 0, 2, 0xAA, 2}};
  for (const auto& d : sent) ASSERT_TRUE(platform::sendTo(path.server.get(), d, path.client_address));
  // Each slot can hold up to kLargestCoalescedReceive bytes, room for several coalesced datagrams.
  std::vector<std::uint8_t> area(4 * platform::kLargestCoalescedReceive);
  std::vector<platform::DatagramSlot> slots(4);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i].buffer = std::span(area).subspan(i * platform::kLargestCoalescedReceive, platform::kLargestCoalescedReceive);
  }
  std::vector<std::uint8_t> taken;
  std::size_t datagrams = 0;
  // Up to 20 rounds of poll and receiveMany, since the four datagrams may arrive across several
  // calls.
  for (int round = 0; round < 20 && datagrams < sent.size(); ++round) {
    (void)platform::pollSocket(path.accel.socket.get(), platform::kPollReadable, 100);
    auto got = platform::receiveMany(path.accel.socket.get(), slots);
    if (!got) continue;
    for (std::size_t i = 0; i < *got; ++i) {
      // forEachDatagram splits a slot into its datagrams, so the count matches what was sent one
      // for one.
      platform::forEachDatagram(slots[i], [&](std::span<const std::uint8_t> d) {
        ++datagrams;
        auto frame = udpAccelHandleDatagram(path.accel, d, slots[i].from, 100);
        // Frame byte 1 equals the counter in these packets; the 1473-byte and 1-byte datagrams are
        // dropped, so only 1 and 2 come through.
        if (frame) taken.push_back((*frame)[1]);
      });
    }
  }
  EXPECT_EQ(datagrams, sent.size());
  EXPECT_EQ(taken, (std::vector<std::uint8_t>{1, 2}));
}

TEST(UdpAccelSendBatch, ABatchSealedHalfByTheHelperPutsTheSameDatagramsOnTheWire) {
  // Large and small frames, then one that does not fit and ends the batch.
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t i = 0; i < 40; ++i) {
    // Frames at 3, 10, 17 and so on are 60 + i bytes; the rest are the largest sealed size, 1419.
    frames.emplace_back(i % 7 == 3 ? 60 + i : 1419, static_cast<std::uint8_t>(i));
  }
  // 1420 does not fit and ends each batch, so the 100-byte frame after it is never sent.
  frames.emplace_back(1420, 9);
  frames.emplace_back(100, 8);
  std::vector<std::span<const std::uint8_t>> spans(frames.begin(), frames.end());
  std::vector<std::uint8_t> scratch(spans.size() * kUdpAccelBufferSize);
  // Run 0 seals on the calling thread, run 1 through the helper; each starts from a fresh
  // ScriptedRandom.
  std::vector<std::vector<std::uint8_t>> wire[2];
  std::uint32_t counters[2] = {};
  for (int with_helper = 0; with_helper < 2; ++with_helper) {
    LoopbackPath path;
    sealWith(path.accel, kKey, kHmacKey);
    path.accel.state = UdpAccelState::established;
    ScriptedRandom random;
    UdpSealHelper helper;
    if (with_helper == 1) ASSERT_TRUE(helper.start(path.accel));
    for (int round = 0; round < 3; ++round) {
      // Each round sends the 40 frames before the one that does not fit.
      EXPECT_EQ(udpAccelSendBatch(path.accel, spans, scratch, random, with_helper == 1 ? &helper : nullptr), 40u);
      for (auto& datagram : path.serverReceived()) wire[with_helper].push_back(std::move(datagram));
    }
    counters[with_helper] = path.accel.tx_counter;
  }
  ASSERT_EQ(wire[0].size(), 120u);
  EXPECT_EQ(wire[1], wire[0]);
  EXPECT_EQ(counters[1], counters[0]);
  // Per round 41 counters go out: 40 sent and the one that does not fit.
  EXPECT_EQ(counters[0], 3u * 41u) << "the frame that does not fit spends its counter";
}

TEST(UdpAccelReceive, PacketsOpenedAheadInPlaceAreTakenAsTheHandlingWouldTakeThem) {
  // Good packets, one with a broken tag, one with bad padding, one too
  // short, one far outside the counter window.
  UdpAccel sender;
  sealWith(sender, kKey, kHmacKey);
  ScriptedRandom random;
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::uint32_t counter : {1u, 2u, 3u, 90000u, 4u}) {
    // Frame lengths 60 + counter % 50: 61, 62, 63, 60 and 64.
    auto size = buildDataPacket(sender, counter, std::vector<std::uint8_t>(60 + counter % 50, 7), random);
    ASSERT_TRUE(size);
    datagrams.push_back(built(sender, *size));
  }
  // Byte 30 lies in the ciphertext of counter 2, so its tag fails; 90000 is far past 3 + 16384 and
  // falls outside the window.
  datagrams[1][30] ^= 1;
  std::vector<std::uint8_t> padding(16, 0);
  padding[15] = 17;
  datagrams.push_back(sealedDatagram(padding));
  // One short of the smallest sealed datagram.
  datagrams.push_back(std::vector<std::uint8_t>(52, 1));
  std::vector<std::vector<std::optional<std::vector<std::uint8_t>>>> taken(2);
  std::uint64_t tag_failures[2] = {};
  for (int ahead = 0; ahead < 2; ++ahead) {
    LoopbackPath path;
    sealWith(path.accel, kKey, kHmacKey);
    std::vector<std::vector<std::uint8_t>> copies = datagrams;
    std::vector<UdpOpenJob> jobs;
    // Jobs open in place, so each run works on its own copies.
    for (auto& d : copies) jobs.push_back(UdpOpenJob{d, PreOpened{}});
    UdpSealHelper helper;
    if (ahead == 1) {
      ASSERT_TRUE(helper.start(path.accel));
      // The helper opens jobs 3 onward on its worker while this thread opens the first three with
      // the accel's own contexts, then waits for the worker.
      helper.post(std::span(jobs).subspan(3));
      ASSERT_TRUE(path.accel.crypto.prepare(path.accel.tx_key, path.accel.rx_key, path.accel.tx_hmac_key,
                                            path.accel.rx_hmac_key));
      runOpenJobs(path.accel.crypto, std::span(jobs).first(3));
      helper.wait();
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
      // The pre-opened result must lead to the same frame and tag count as opening during
      // handling.
      auto frame = udpAccelHandleDatagram(path.accel, copies[i], path.server_address, 100,
                                          ahead == 1 ? &jobs[i].result : nullptr);
      taken[ahead].push_back(frame ? std::optional(std::vector<std::uint8_t>(frame->begin(), frame->end()))
                                   : std::nullopt);
    }
    tag_failures[ahead] = path.accel.tag_failures;
  }
  EXPECT_EQ(taken[1], taken[0]);
  EXPECT_EQ(tag_failures[1], tag_failures[0]);
  // Only the flipped datagram counts as a tag failure; the padding, length and window drops do
  // not.
  EXPECT_EQ(tag_failures[0], 1u);
  ASSERT_EQ(taken[0].size(), 7u);
  // Counters 1, 3 and 4 come through.
  EXPECT_TRUE(taken[0][0] && taken[0][2] && taken[0][4]);
  EXPECT_FALSE(taken[0][1] || taken[0][3] || taken[0][5] || taken[0][6]);
}

TEST(UdpAccelReceive, BatchedReceiveTakesEveryWaitingDatagram) {
  LoopbackPath path;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(platform::sendTo(path.server.get(), std::vector<std::uint8_t>{1, 0, 0, 0, i, 0xAA, i},
                                 path.client_address));
  }
  ASSERT_EQ(platform::pollSocket(path.accel.socket.get(), platform::kPollReadable, 2000).outcome,
            platform::PollOutcome::ready);
  // Eight slots of 1473 bytes, one more than the largest plain datagram.
  std::vector<std::uint8_t> area(8 * 1473);
  std::vector<platform::DatagramSlot> slots(8);
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = std::span(area).subspan(i * 1473, 1473);
  std::size_t total = 0;
  for (int round = 0; round < 20 && total < 5; ++round) {
    // Each call fills only the slots after those already used, so earlier datagrams are kept.
    auto got = platform::receiveMany(path.accel.socket.get(), std::span(slots).subspan(total));
    if (got) total += *got;
    if (total < 5) (void)platform::pollSocket(path.accel.socket.get(), platform::kPollReadable, 100);
  }
  ASSERT_EQ(total, 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    auto frame = udpAccelHandleDatagram(path.accel, slots[i].buffer.first(slots[i].length), slots[i].from, 100);
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ((*frame)[1], i + 1);
  }
  EXPECT_EQ(path.accel.rx_highest_counter, 5u);
}

}  // namespace
}  // namespace varnel
