#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/host_command_runner.h"
#include "platform/library_loader.h"
#include "platform/test_namespaces.h"
#include "platform/tun_interfaces.h"
#include "platform/wintun_api.h"

namespace varnel {
namespace {

// Internet checksum: big-endian 16-bit words are summed, an odd last byte counts as a high byte,
// and carries are folded back in before the sum is complemented. For example, a sum of 0x1FFFE
// folds to 0xFFFF, which complements to 0.
std::uint16_t inetChecksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += (std::uint32_t{data[i]} << 8) | data[i + 1];
  if (length % 2 != 0) sum += std::uint32_t{data[length - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request from `from` to `to`, both given as four bytes.
std::vector<std::uint8_t> echoRequest(std::array<std::uint8_t, 4> from, std::array<std::uint8_t, 4> to) {
  // 28 bytes: a 20-byte IPv4 header with no options, then an 8-byte ICMP header with no payload.
  std::vector<std::uint8_t> packet(28, 0);
  // Version 4 in the high nibble, and a header length of five 32-bit words in the low one.
  packet[0] = 0x45;
  // The total length fits in the low byte, so the high byte stays zero.
  packet[3] = 28;
  packet[8] = 64;
  packet[9] = 1;
  std::memcpy(&packet[12], from.data(), 4);
  std::memcpy(&packet[16], to.data(), 4);
  // Computed while bytes 10 and 11 are still zero, then stored high byte first.
  std::uint16_t ip_sum = inetChecksum(packet.data(), 20);
  packet[10] = static_cast<std::uint8_t>(ip_sum >> 8);
  packet[11] = static_cast<std::uint8_t>(ip_sum);
  packet[20] = 8;  // echo request
  packet[24] = 0x12;
  packet[25] = 0x34;  // identifier
  packet[27] = 1;     // sequence
  // Covers only the ICMP bytes, after the identifier and sequence are set.
  std::uint16_t icmp_sum = inetChecksum(&packet[20], 8);
  packet[22] = static_cast<std::uint8_t>(icmp_sum >> 8);
  packet[23] = static_cast<std::uint8_t>(icmp_sum);
  return packet;
}

// The bound entry points, together with the module handle that must be released when the test is
// done.
struct Bound {
  WintunFunctions fn;
  LoadedLibrary* module = nullptr;
};

// On a failed load, the module stays null and every entry stays null. The two optional entries are
// never bound here.
Bound bindSystemModule() {
  Bound bound;
  LibraryLoader& loader = systemLibraryLoader();
  bound.module = loader.load("wintun.dll");
  if (bound.module == nullptr) return bound;
  void* entries[10];
  // Each slot's cast below relies on kWintunFunctionNames keeping this order. A lookup that fails
  // leaves that entry null without any check.
  for (int i = 0; i < 10; ++i) entries[i] = loader.symbol(bound.module, kWintunFunctionNames[i]);
  bound.fn.create_adapter = reinterpret_cast<WintunCreateAdapterFn>(entries[0]);
  bound.fn.close_adapter = reinterpret_cast<WintunCloseAdapterFn>(entries[1]);
  bound.fn.start_session = reinterpret_cast<WintunStartSessionFn>(entries[2]);
  bound.fn.end_session = reinterpret_cast<WintunEndSessionFn>(entries[3]);
  bound.fn.get_read_wait_event = reinterpret_cast<WintunGetReadWaitEventFn>(entries[4]);
  bound.fn.receive_packet = reinterpret_cast<WintunReceivePacketFn>(entries[5]);
  bound.fn.release_receive_packet = reinterpret_cast<WintunReleaseReceivePacketFn>(entries[6]);
  bound.fn.allocate_send_packet = reinterpret_cast<WintunAllocateSendPacketFn>(entries[7]);
  bound.fn.send_packet = reinterpret_cast<WintunSendPacketFn>(entries[8]);
  bound.fn.get_adapter_luid = reinterpret_cast<WintunGetAdapterLuidFn>(entries[9]);
  return bound;
}

TEST(SystemLibraryLoader, KnowsOnlyTheAdapterLibrary) {
  LibraryLoader& loader = systemLibraryLoader();
  EXPECT_EQ(loader.load("kernel32.dll"), nullptr);
  EXPECT_EQ(loader.load(nullptr), nullptr);
  // Unknown names and null are rejected before this point. The adapter library itself needs the
  // TUN device, so hosts without it skip the rest.
  if (::access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "no /dev/net/tun on this host";
  LoadedLibrary* module = loader.load("WINTUN.DLL");
  ASSERT_NE(module, nullptr);
  for (const char* name : kWintunFunctionNames) EXPECT_NE(loader.symbol(module, name), nullptr) << name;
  // Only the ten listed names resolve; any other driver entry does not.
  EXPECT_EQ(loader.symbol(module, "WintunDeleteDriver"), nullptr);
  loader.release(module);
}

TEST(TunInterfaceNames, LogicalNamesBecomeKernelNames) {
  struct Row {
    const char* logical;
    const char* kernel;
  };
  // Names are trimmed, lowercased and joined with single dashes, then cut to 15 characters.
  // "abcdefghijklmn op" becomes "abcdefghijklmn-op", is cut to "abcdefghijklmn-" and then loses
  // the trailing dash. Names with nothing usable fall back to "varnel0".
  const Row rows[] = {
      {"Varnel VPN", "varnel-vpn"},
      {"  Varnel  VPN  ", "varnel-vpn"},
      {"A very long adapter name indeed", "a-very-long-ada"},
      {"abcdefghijklmn op", "abcdefghijklmn"},
      {"***", "varnel0"},
      {"", "varnel0"},
      {"\xC3\xA9t\xC3\xA9 1", "t-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.logical);
    std::string name = kernelInterfaceNameFor(row.logical);
    EXPECT_EQ(name, row.kernel);
    EXPECT_TRUE(isValidKernelInterfaceName(name));
  }
  EXPECT_FALSE(isValidKernelInterfaceName("bad name"));
  EXPECT_FALSE(isValidKernelInterfaceName("a/b"));
  EXPECT_FALSE(isValidKernelInterfaceName(".."));
  // Sixteen characters is one too many.
  EXPECT_FALSE(isValidKernelInterfaceName("sixteen-chars-xx"));
  EXPECT_FALSE(isValidKernelInterfaceName("-all"));
}

TEST(TunWintun, CarriesPacketsBothWaysInANamespace) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  auto failure = runInNewNetworkNamespace([] {
    Bound bound = bindSystemModule();
    ASSERT_NE(bound.module, nullptr);
    WintunAdapter* adapter = bound.fn.create_adapter(L"Varnel VPN", L"Varnel", nullptr);
    ASSERT_NE(adapter, nullptr) << std::strerror(errno);
    std::uint64_t luid = 0;
    bound.fn.get_adapter_luid(adapter, &luid);
    // The adapter's LUID is expected to be the kernel index of the interface named after it.
    EXPECT_EQ(luid, ::if_nametoindex("varnel-vpn"));
    // A second adapter of the same name is refused while the first lives.
    EXPECT_EQ(bound.fn.create_adapter(L"Varnel VPN", L"Varnel", nullptr), nullptr);

    WintunSession* session = bound.fn.start_session(adapter, 0x400000);
    ASSERT_NE(session, nullptr);
    int wait = bound.fn.get_read_wait_event(session);
    ASSERT_GE(wait, 0);
    std::uint32_t size = 0;
    // Non-blocking: whatever the link's start-up sent is drained and the
    // next read finds nothing rather than waiting.
    while (std::uint8_t* early = bound.fn.receive_packet(session, &size)) bound.fn.release_receive_packet(session, early);

    HostCommandRunner runner("Varnel VPN");
    // The LUID fits in 32 bits here because it equals an interface index.
    ASSERT_TRUE(runner.bindTunnel(static_cast<std::uint32_t>(luid)).ok());
    const std::string address[] = {"cmd.exe", "/C",
                                   "netsh interface ip set address name=\"Varnel VPN\" static 10.77.0.1 255.255.255.0 0.0.0.0"};
    auto configured = runner.run(address, 5000);
    ASSERT_TRUE(configured.ok());
    ASSERT_TRUE(configured->succeeded());

    // The host answers an echo request that arrives on the tunnel.
    std::vector<std::uint8_t> request = echoRequest({10, 77, 0, 2}, {10, 77, 0, 1});
    // The buffer belongs to the session from allocation until send_packet hands it over.
    std::uint8_t* room = bound.fn.allocate_send_packet(session, static_cast<std::uint32_t>(request.size()));
    ASSERT_NE(room, nullptr);
    std::memcpy(room, request.data(), request.size());
    bound.fn.send_packet(session, room);
    bool answered = false;
    // Up to 50 waits of 100 ms each, so the reply has about five seconds to arrive.
    for (int i = 0; i < 50 && !answered; ++i) {
      pollfd pfd{wait, POLLIN, 0};
      ::poll(&pfd, 1, 100);
      while (std::uint8_t* packet = bound.fn.receive_packet(session, &size)) {
        // Echo reply (type 0) from 10.77.0.1 to 10.77.0.2.
        if (size >= 28 && packet[9] == 1 && packet[20] == 0 && packet[15] == 1 && packet[19] == 2) answered = true;
        bound.fn.release_receive_packet(session, packet);
      }
    }
    EXPECT_TRUE(answered);

    // A datagram the host sends to the tunnel's network comes out of the
    // adapter.
    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9999);
    ::inet_pton(AF_INET, "10.77.0.9", &peer.sin_addr);
    ASSERT_EQ(::sendto(sock, "hi", 2, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 2);
    ::close(sock);
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
      pollfd pfd{wait, POLLIN, 0};
      ::poll(&pfd, 1, 100);
      while (std::uint8_t* packet = bound.fn.receive_packet(session, &size)) {
        // 30 bytes is a 20-byte IP header, an 8-byte UDP header and the two-byte payload. Protocol
        // 17 is UDP, byte 19 ends the destination address and byte 28 starts the payload.
        if (size == 30 && packet[9] == 17 && packet[19] == 9 && packet[28] == 'h') seen = true;
        bound.fn.release_receive_packet(session, packet);
      }
    }
    EXPECT_TRUE(seen);

    bound.fn.end_session(session);
    bound.fn.close_adapter(adapter);
    // With the session ended and the adapter closed, the kernel interface no longer exists.
    EXPECT_EQ(::if_nametoindex("varnel-vpn"), 0u);  // the interface went with its descriptor
    runner.release();
    systemLibraryLoader().release(bound.module);
  });
  // A namespace that cannot be set up counts as a skip rather than a failure.
  if (failure) GTEST_SKIP() << *failure;
}

}  // namespace
}  // namespace varnel
