#include "platform/socket_posix.h"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(setKeepAlive(-1));
  EXPECT_EQ(setKeepAlive(-1).error(), EngineError::NotSocket);
  EXPECT_FALSE(setTcpNoDelay(s->get()));
  EXPECT_EQ(setTcpNoDelay(-1), "error.FileDescriptorNotASocket");
}

TEST(SocketPosixTest, AddressText) {
  EXPECT_EQ(parseIpLiteral("10.1.2.3", 1)->addressText(), "10.1.2.3");
  EXPECT_EQ(parseIpLiteral("fe80::1%3", 1)->addressText(), "fe80::1%3");
  EXPECT_FALSE(parseIpv6Bytes("10.0.0.1"));
  EXPECT_EQ((*parseIpv6Bytes("::1"))[15], 1);
}

}  // namespace
}  // namespace varnel::platform
