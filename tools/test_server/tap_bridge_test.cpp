// The hub bridged to a TAP device in a network namespace of its own, with
// a real DHCP server (dnsmasq) and the kernel's ARP on the other side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/udp_accel.h"
#include "dataplane/udp_accel_packet.h"
#include "platform/unique_fd.h"
#include "tap_bridge.h"
#include "test_client.h"
#include "test_frames.h"
#include "test_server_fixture.h"
#include "udp_fast_path.h"
#include "transport/test_peers.h"

namespace varnel::testserver {
namespace {

using namespace frames;
using varnel::testing::ChildProcess;
using varnel::testing::runCommand;
using varnel::testing::TestServer;
using varnel::testing::TestServerConfig;

class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) {
    ok_ = runCommand({"ip", "netns", "add", name_}) == 0;
  }
  ~Namespace() {
    if (ok_) runCommand({"ip", "netns", "delete", name_});
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  int run(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return runCommand(argv);
  }

 private:
  std::string name_;
  bool ok_ = false;
};

bool isDhcpReply(std::span<const std::uint8_t> f) { return f.size() > 282 && f[23] == 17 && f[35] == 67; }

TEST(TapBridge, RealDhcpServerAndKernelArpBehindTheHub) {
  if (::geteuid() != 0 || !std::filesystem::exists("/dev/net/tun") ||
      !(std::filesystem::exists("/usr/sbin/dnsmasq") || std::filesystem::exists("/usr/bin/dnsmasq"))) {
    GTEST_SKIP() << "needs root, /dev/net/tun and dnsmasq";
  }
  const std::string tag = std::to_string(::getpid() % 100000);
  const std::string tap = "vtstap" + tag;
  Namespace ns("vts-tap-" + tag);
  ASSERT_TRUE(ns.ok());
  TestServerConfig config;
  config.users = {{"alice", "wonder"}};
  config.extra_args = {"--tap", tap};
  TestServer server(config);
  ASSERT_TRUE(server.start()) << server.error();
  // The device moves into the namespace; the server's descriptor stays.
  ASSERT_EQ(runCommand({"ip", "link", "set", "dev", tap, "netns", ns.name()}), 0);
  ASSERT_EQ(ns.run({"ip", "addr", "add", "10.88.0.1/24", "dev", tap}), 0);
  ASSERT_EQ(ns.run({"ip", "link", "set", "dev", tap, "up"}), 0);
  ChildProcess dnsmasq({"ip", "netns", "exec", ns.name(), "dnsmasq", "--no-daemon", "--conf-file=/dev/null",
                        "--port=0", "--interface=" + tap, "--bind-interfaces", "--user=root", "--pid-file=",
                        "--leasefile-ro", "--dhcp-range=10.88.0.50,10.88.0.60,255.255.255.0,1h",
                        "--dhcp-option=3,10.88.0.1", "--dhcp-option=6,10.88.0.1,9.9.9.9"},
                       server.path("dnsmasq.log"));

  TestClient client;
  ASSERT_TRUE(client.connect(server.port()).ok());
  auto hello = client.hello();
  ASSERT_TRUE(hello.ok());
  ASSERT_TRUE(client.passwordLogin("VPN", "alice", "wonder", *hello).ok());
  client.startBlocks(false);
  const MacAddress mac = {0x02, 0x44, 0x44, 0x44, 0x44, 0x44};
  // dnsmasq may still be starting: ask again until it answers.
  std::optional<std::vector<std::uint8_t>> offer;
  for (int i = 0; i < 50 && !offer; ++i) {
    ASSERT_TRUE(client.sendFrame(discover(mac)).ok());
    offer = client.receiveFrame(200, isDhcpReply);
  }
  ASSERT_TRUE(offer) << "no offer from dnsmasq";
  DhcpReply o = readDhcp(*offer);
  EXPECT_EQ(o.type, 2);
  EXPECT_EQ(o.server, ip(10, 88, 0, 1));
  EXPECT_GE(o.yiaddr, ip(10, 88, 0, 50));
  EXPECT_LE(o.yiaddr, ip(10, 88, 0, 60));
  EXPECT_EQ(o.router, ip(10, 88, 0, 1));
  EXPECT_EQ(o.dns2, ip(9, 9, 9, 9));
  ASSERT_TRUE(client.sendFrame(request(mac, o.yiaddr, o.server)).ok());
  // Offers to the repeated discovers may still be on their way.
  auto ack = client.receiveFrame(5000, [](auto f) { return isDhcpReply(f) && readDhcp({f.begin(), f.end()}).type != 2; });
  ASSERT_TRUE(ack);
  EXPECT_EQ(readDhcp(*ack).type, 5);
  // The namespace's kernel answers ARP for its address through the bridge.
  ASSERT_TRUE(client.sendFrame(arpRequest(mac, o.yiaddr, ip(10, 88, 0, 1))).ok());
  auto arp = client.receiveFrame(5000, [](auto f) { return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2; });
  ASSERT_TRUE(arp);
  EXPECT_EQ(u32(*arp, 28), ip(10, 88, 0, 1));
}

// An echo request of `payload` bytes with sequence number `sequence`.
std::vector<std::uint8_t> echoRequest(const MacAddress& from, const MacAddress& to, std::uint32_t source,
                                      std::uint32_t destination, std::uint16_t sequence, std::size_t payload) {
  std::vector<std::uint8_t> f(14 + 20 + 8 + payload, 0xA5);
  putEthernet(f, to, from, 0x0800);
  std::memset(f.data() + 14, 0, 28);
  putIpv4(f, 1, source, destination);
  f[34] = 8;
  w16(f, 38, 0x0BB0);
  w16(f, 40, sequence);
  w16(f, 36, checksum(f, 34, f.size() - 34));
  return f;
}

bool isEchoReply(std::span<const std::uint8_t> f) {
  return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && f[34] == 0 && f[38] == 0x0B && f[39] == 0xB0;
}

// A logged-in client on the hub with the kernel of a namespace of its own
// behind the TAP device: the kernel at 10.<subnet>.0.1, the client at .2.
struct Bridged {
  std::unique_ptr<Namespace> ns;
  std::unique_ptr<TestServer> server;
  TestClient client;
  MacAddress mac = {0x02, 0x45, 0x45, 0x45, 0x45, 0x45};
  MacAddress kernel_mac{};
  std::uint32_t address = 0, kernel = 0;
};

void bridge(Bridged& b, const std::string& name, int subnet) {
  const std::string tag = std::to_string(::getpid() % 100000);
  const std::string tap = name + tag;
  b.ns = std::make_unique<Namespace>("vts-" + name + "-" + tag);
  ASSERT_TRUE(b.ns->ok());
  TestServerConfig config;
  config.users = {{"alice", "wonder"}};
  config.extra_args = {"--tap", tap};
  b.server = std::make_unique<TestServer>(config);
  ASSERT_TRUE(b.server->start()) << b.server->error();
  const std::string prefix = "10." + std::to_string(subnet) + ".0.";
  ASSERT_EQ(runCommand({"ip", "link", "set", "dev", tap, "netns", b.ns->name()}), 0);
  ASSERT_EQ(b.ns->run({"ip", "addr", "add", prefix + "1/24", "dev", tap}), 0);
  ASSERT_EQ(b.ns->run({"ip", "link", "set", "dev", tap, "up"}), 0);
  ASSERT_TRUE(b.client.connect(b.server->port()).ok());
  auto hello = b.client.hello();
  ASSERT_TRUE(hello.ok());
  ASSERT_TRUE(b.client.passwordLogin("VPN", "alice", "wonder", *hello).ok());
  b.client.startBlocks(false);
  b.address = ip(10, subnet, 0, 2);
  b.kernel = ip(10, subnet, 0, 1);
  // The kernel's address on the device, from its answer to ARP (which also
  // tells it where the client is).
  std::optional<std::vector<std::uint8_t>> arp;
  for (int i = 0; i < 20 && !arp; ++i) {
    ASSERT_TRUE(b.client.sendFrame(arpRequest(b.mac, b.address, b.kernel)).ok());
    arp = b.client.receiveFrame(250, [](auto f) { return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2; });
  }
  ASSERT_TRUE(arp) << "no ARP answer from the namespace";
  std::memcpy(b.kernel_mac.data(), arp->data() + 22, 6);
}

bool canBridge() { return ::geteuid() == 0 && std::filesystem::exists("/dev/net/tun"); }

// Sends frames as one message of as many blocks.
void sendMessage(TestClient& client, const std::vector<std::vector<std::uint8_t>>& frames) {
  std::size_t size = 4;
  for (const auto& f : frames) size += 4 + f.size();
  std::vector<std::uint8_t> message(size);
  putU32(message.data(), static_cast<std::uint32_t>(frames.size()));
  std::size_t used = 4;
  for (const auto& f : frames) used = appendBlock(client.codec(), f, message, used).value();
  ASSERT_TRUE(writeFully(client.codec(), std::span(message).first(used)).ok());
}

// Bursts of echo requests, a hundred blocks to a message, go through the
// bridge's writer to the namespace's kernel, and its answers come back
// through the reader: every answer arrives whole, in the order asked.
TEST(TapBridge, BurstsKeepTheirOrderThroughTheDeviceBothWays) {
  if (!canBridge()) GTEST_SKIP() << "needs root and /dev/net/tun";
  Bridged b;
  ASSERT_NO_FATAL_FAILURE(bridge(b, "vtsbur", 89));
  // Rounds of a hundred: fewer than the device queues, so the kernel's
  // answers fit however late the reader runs.
  constexpr std::uint16_t kRounds = 6, kPerRound = 100;
  constexpr std::size_t kPayload = 1000;
  for (std::uint16_t round = 0; round < kRounds; ++round) {
    std::vector<std::vector<std::uint8_t>> requests;
    for (std::uint16_t i = 0; i < kPerRound; ++i) {
      requests.push_back(
          echoRequest(b.mac, b.kernel_mac, b.address, b.kernel, static_cast<std::uint16_t>(round * kPerRound + i), kPayload));
    }
    ASSERT_NO_FATAL_FAILURE(sendMessage(b.client, requests));
    for (std::uint16_t i = 0; i < kPerRound; ++i) {
      auto reply = b.client.receiveFrame(5000, isEchoReply);
      ASSERT_TRUE(reply) << "round " << round << ": answer " << i << " missing";
      ASSERT_EQ(reply->size(), 14 + 20 + 8 + kPayload);
      ASSERT_EQ(u16(*reply, 40), round * kPerRound + i) << "answers out of order";
      ASSERT_EQ(checksum(*reply, 34, reply->size() - 34), 0) << "answer " << i << " damaged";
      ASSERT_TRUE(std::all_of(reply->begin() + 42, reply->end(), [](std::uint8_t v) { return v == 0xA5; }));
    }
  }
}

// A TCP socket made in the namespace (it stays there).
int tcpSocketIn(const std::string& ns) {
  int fd = -1;
  std::thread([&] {
    const int netns = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0) return;
    if (::setns(netns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::close(netns);
  }).join();
  return fd;
}

constexpr std::uint16_t kKernelPort = 5001, kClientPort = 40001;
constexpr std::uint8_t kSyn = 0x02, kAck = 0x10;

// The client's half of a TCP connection, frame by frame: no options but an
// MSS of 1460, a window of 64 KiB - 1, checksums as a kernel makes them.
std::vector<std::uint8_t> tcpSegment(const Bridged& b, std::uint32_t sequence, std::uint32_t ack, std::uint8_t flags,
                                     std::span<const std::uint8_t> payload = {}) {
  const std::size_t options = flags & kSyn ? 4 : 0;
  std::vector<std::uint8_t> f(14 + 20 + 20 + options + payload.size(), 0);
  putEthernet(f, b.kernel_mac, b.mac, 0x0800);
  putIpv4(f, 6, b.address, b.kernel);
  w16(f, 34, kClientPort);
  w16(f, 36, kKernelPort);
  w32(f, 38, sequence);
  w32(f, 42, ack);
  f[46] = static_cast<std::uint8_t>((20 + options) / 4 << 4);
  f[47] = flags;
  w16(f, 48, 65535);
  if (options) w32(f, 54, 0x020405B4);
  std::copy(payload.begin(), payload.end(), f.begin() + 54 + static_cast<std::ptrdiff_t>(options));
  std::uint32_t pseudo = 6 + static_cast<std::uint32_t>(f.size() - 34);
  for (std::size_t i = 26; i < 34; i += 2) pseudo += u16(f, i);
  w16(f, 50, checksum(f, 34, f.size() - 34, pseudo));
  return f;
}

struct FromKernel {
  std::uint32_t sequence = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::size_t payload = 0;  // where the payload starts
  bool checksums_hold = false;
};

std::optional<FromKernel> fromKernel(const std::vector<std::uint8_t>& f) {
  if (f.size() < 54 || u16(f, 12) != 0x0800 || (f[14] >> 4) != 4 || f[23] != 6) return std::nullopt;
  const std::size_t ihl = static_cast<std::size_t>(f[14] & 15) * 4, tcp = 14 + ihl;
  if (f.size() < tcp + 20 || u16(f, tcp) != kKernelPort || u16(f, tcp + 2) != kClientPort) return std::nullopt;
  FromKernel k;
  k.sequence = u32(f, tcp + 4);
  k.ack = u32(f, tcp + 8);
  k.flags = f[tcp + 13];
  k.window = u16(f, tcp + 14);
  k.payload = tcp + static_cast<std::size_t>(f[tcp + 12] >> 4) * 4;
  const std::size_t end = 14 + u16(f, 16);
  std::uint32_t pseudo = 6 + static_cast<std::uint32_t>(end - tcp);
  for (std::size_t i = 26; i < 34; i += 2) pseudo += u16(f, i);
  k.checksums_hold = end == f.size() && checksum(f, 14, ihl) == 0 && checksum(f, tcp, end - tcp, pseudo) == 0;
  return k;
}

std::uint64_t statOf(const TestServer& server, const std::string& name) {
  for (const auto& line : server.eventsNamed("stats")) {
    auto at = line.find(" " + name + "=");
    if (at != std::string::npos) return std::stoull(line.substr(at + name.size() + 2));
  }
  return 0;
}

// A real TCP stream between the client and a socket of the namespace's
// kernel, both ways: the client's segments, many to a message, reach the
// socket whole and in order, however the bridge's writer hands them to the
// kernel; the kernel's data arrives as frames of the link's size with valid
// checksums, however the kernel hands it to the bridge's reader.
TEST(TapBridge, ATcpStreamCrossesTheDeviceWholeBothWays) {
  if (!canBridge()) GTEST_SKIP() << "needs root and /dev/net/tun";
  Bridged b;
  ASSERT_NO_FATAL_FAILURE(bridge(b, "vtstcp", 90));
  const int listener = tcpSocketIn(b.ns->name());
  ASSERT_GE(listener, 0) << std::strerror(errno);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kKernelPort);
  at.sin_addr.s_addr = htonl(b.kernel);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);

  auto isOurs = [](std::span<const std::uint8_t> f) { return fromKernel({f.begin(), f.end()}).has_value(); };
  const std::uint32_t isn = 0x10000000;
  std::optional<FromKernel> syn_ack;
  for (int i = 0; i < 10 && !syn_ack; ++i) {
    ASSERT_TRUE(b.client.sendFrame(tcpSegment(b, isn, 0, kSyn)).ok());
    if (auto f = b.client.receiveFrame(500, isOurs)) syn_ack = fromKernel(*f);
  }
  ASSERT_TRUE(syn_ack && syn_ack->flags == (kSyn | kAck)) << "no SYN-ACK from the namespace";
  std::uint32_t next = isn + 1, expected = syn_ack->sequence + 1;
  ASSERT_TRUE(b.client.sendFrame(tcpSegment(b, next, expected, kAck)).ok());
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
  const int socket = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(socket, 0);
  const timeval limit{10, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

  // To the kernel: rounds of 40 segments in one message, within the
  // window the kernel offers; each round read from the socket.
  constexpr std::size_t kSegment = 1460, kPerRound = 40;
  std::vector<std::uint8_t> sent, received;
  for (int round = 0; round < 6; ++round) {
    std::vector<std::vector<std::uint8_t>> segments;
    for (std::size_t i = 0; i < kPerRound; ++i) {
      std::vector<std::uint8_t> payload(kSegment);
      for (std::size_t j = 0; j < kSegment; ++j) payload[j] = static_cast<std::uint8_t>((sent.size() + j) * 7 / 3);
      segments.push_back(tcpSegment(b, next, expected, kAck, payload));
      sent.insert(sent.end(), payload.begin(), payload.end());
      next += kSegment;
    }
    ASSERT_NO_FATAL_FAILURE(sendMessage(b.client, segments));
    std::vector<std::uint8_t> chunk(1 << 16);
    while (received.size() < sent.size()) {
      const ssize_t n = ::recv(socket, chunk.data(), chunk.size(), 0);
      ASSERT_GT(n, 0) << "round " << round << ": " << received.size() << " of " << sent.size() << " bytes arrived";
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
    // The kernel has taken everything and opens its window again.
    bool open = false;
    for (int i = 0; i < 100 && !open; ++i) {
      auto f = b.client.receiveFrame(100, isOurs);
      if (!f) continue;
      auto k = fromKernel(*f);
      open = k->ack == next && k->window >= kPerRound * kSegment;
    }
    ASSERT_TRUE(open) << "round " << round << ": no acknowledgement of everything with an open window";
  }
  EXPECT_EQ(received, sent);

  // From the kernel: what the socket sends arrives in order, acknowledged
  // as it comes.
  std::vector<std::uint8_t> out(400 * 1000);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13 + i / 1000);
  std::thread writer([&] {
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::send(socket, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  });
  std::vector<std::uint8_t> got;
  std::size_t frames = 0, damaged = 0, too_large = 0, unacknowledged = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < out.size() && std::chrono::steady_clock::now() < deadline) {
    auto f = b.client.receiveFrame(20, isOurs);
    if (f) {
      ++frames;
      auto k = fromKernel(*f);
      too_large += f->size() > 14 + 1500;
      if (!k->checksums_hold) {
        ++damaged;
        continue;
      }
      const std::size_t length = f->size() - k->payload;
      if (length > 0 && k->sequence == expected) {
        got.insert(got.end(), f->begin() + static_cast<std::ptrdiff_t>(k->payload), f->end());
        expected += static_cast<std::uint32_t>(length);
        ++unacknowledged;
      }
    }
    if (!f || unacknowledged >= 8) {
      ASSERT_TRUE(b.client.sendFrame(tcpSegment(b, next, expected, kAck)).ok());
      unacknowledged = 0;
    }
  }
  ::shutdown(socket, SHUT_RDWR);
  writer.join();
  ::close(socket);
  ::close(listener);
  EXPECT_EQ(got.size(), out.size());
  EXPECT_TRUE(got == out) << "the stream from the kernel arrived changed";
  EXPECT_EQ(damaged, 0u) << "frames with a checksum that does not hold";
  EXPECT_EQ(too_large, 0u) << "frames larger than the link";
  EXPECT_GT(frames, out.size() / 1500);

  EXPECT_EQ(b.server->stop(), 0);
  // The stream crossed the device as super-frames both ways (where the
  // kernel offers them).
  EXPECT_GT(statOf(*b.server, "tap_super_out"), 0u);
  EXPECT_GT(statOf(*b.server, "tap_super_in"), 0u);
}

// A frame for the device that finds the writer's queue full waits for the
// writer to take it, but no longer than its patience and no longer than a
// stop: here no writer runs, so only those end the wait, and the frames
// that never found room are counted as dropped.
TEST(TapBridge, AFullQueueHoldsTheSenderUntilItsPatienceEndsOrAStop) {
  if (::geteuid() != 0 || !std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs root and /dev/net/tun";
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kBeyond = 10;
  struct Row {
    const char* name;
    bool stop;
  };
  for (const Row row : {Row{"the patience ends it", false}, Row{"a stop ends it", true}}) {
    SCOPED_TRACE(row.name);
    // The device lives in a network namespace of this thread's own.
    std::thread inside([&] {
      ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
      std::string error;
      std::shared_ptr<TapBridge> bridge = TapBridge::open("vtsfull0", error);
      ASSERT_TRUE(bridge) << error;
      const std::vector<std::uint8_t> frame(60, 0xAB);
      const std::vector<FrameSpan> frames(kMaxTapQueuedFrames + kBeyond, FrameSpan(frame));
      Clock::time_point stopped_at{};
      std::thread stopper;
      if (row.stop) {
        stopper = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          stopped_at = Clock::now();
          bridge->stop();
        });
      }
      const Clock::time_point began = Clock::now();
      bridge->deliverFrames(frames);
      const Clock::time_point ended = Clock::now();
      if (stopper.joinable()) stopper.join();
      if (row.stop) {
        EXPECT_LT(ended - stopped_at, std::chrono::milliseconds(100));
      } else {
        EXPECT_GE(ended - began, kTapRoomPatience);
        EXPECT_LT(ended - began, kTapRoomPatience + std::chrono::seconds(2));
      }
      EXPECT_EQ(bridge->frames_dropped.load(), kBeyond);
    });
    inside.join();
  }
}

// The thread of `pid` named `name`; 0 when there is none.
pid_t threadNamed(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return static_cast<pid_t>(std::stol(entry.path().filename()));
  }
  return 0;
}

// Holds one thread of another process still (as a CPU that never comes
// would) until it is let go or this ends.
class HeldThread {
 public:
  explicit HeldThread(pid_t tid) : tid_(tid) {
    if (tid_ <= 0 || ::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) return;
    int status = 0;
    held_ = ::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0 && ::waitpid(tid_, &status, __WALL) == tid_;
  }
  ~HeldThread() { release(); }
  bool held() const { return held_; }
  void release() {
    if (tid_ > 0) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    tid_ = 0;
    held_ = false;
  }

 private:
  pid_t tid_;
  bool held_ = false;
};

// The server's stop ends the sessions' waits for room in the device's
// queue at once: with the writer held still, sessions that filled the
// queue end soon after the SIGTERM, not after their patience (again for
// every message still behind them).
TEST(TapBridge, AServersStopEndsTheSessionsWaitsForTheDevicesQueue) {
  if (!canBridge()) GTEST_SKIP() << "needs root and /dev/net/tun";
  Bridged b;
  ASSERT_NO_FATAL_FAILURE(bridge(b, "vtsheld", 86));
  constexpr std::size_t kOthers = 3;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (std::size_t i = 0; i < kOthers; ++i) {
    auto& client = *clients.emplace_back(std::make_unique<TestClient>());
    ASSERT_TRUE(client.connect(b.server->port()).ok());
    auto hello = client.hello();
    ASSERT_TRUE(hello.ok());
    ASSERT_TRUE(client.passwordLogin("VPN", "alice", "wonder", *hello).ok());
    client.startBlocks(false);
  }
  HeldThread writer(threadNamed(b.server->pid(), "tap-write"));
  ASSERT_TRUE(writer.held()) << std::strerror(errno);
  // Messages of a hundred frames, from threads of their own, until the
  // stop ends the connections under them: once the queue is full a
  // session waits and reads no more, and its sender's writes stall.
  constexpr std::size_t kFrame = 1400, kPerMessage = 100;
  using Clock = std::chrono::steady_clock;
  std::vector<std::atomic<Clock::rep>> progress(kOthers + 1);
  for (auto& p : progress) p.store(Clock::now().time_since_epoch().count());
  std::vector<std::thread> senders;
  for (std::size_t k = 0; k <= kOthers; ++k) {
    TestClient& client = k == 0 ? b.client : *clients[k - 1];
    MacAddress source = b.mac;
    source[5] = static_cast<std::uint8_t>(source[5] + k);
    senders.emplace_back([&client, source, &b, &last = progress[k]] {
      std::vector<std::uint8_t> frame(kFrame, 0);
      std::memcpy(frame.data(), b.kernel_mac.data(), 6);
      std::memcpy(frame.data() + 6, source.data(), 6);
      frame[12] = 0x88;  // a local experimental type: the kernel drops it
      frame[13] = 0xB5;
      for (;;) {
        std::vector<std::uint8_t> message(4 + kPerMessage * (4 + kFrame));
        putU32(message.data(), static_cast<std::uint32_t>(kPerMessage));
        std::size_t used = 4;
        for (std::size_t n = 0; n < kPerMessage; ++n) used = appendBlock(client.codec(), frame, message, used).value();
        if (!writeFully(client.codec(), std::span(message).first(used)).ok()) break;
        last.store(Clock::now().time_since_epoch().count());
      }
    });
  }
  // Every sender stalled for a while: every session waits for room.
  const auto stalled = [&] {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    return std::all_of(progress.begin(), progress.end(), [&](const auto& p) {
      return Clock::duration(now - p.load()) > std::chrono::milliseconds(300);
    });
  };
  for (const auto give_up = Clock::now() + std::chrono::seconds(30); !stalled() && Clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // (No ASSERT until the senders are joined.)
  EXPECT_TRUE(stalled()) << "the senders never stalled";
  EXPECT_TRUE(b.server->eventsNamed("session_ended").empty());
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_EQ(::kill(b.server->pid(), SIGTERM), 0);
  const bool ended = b.server->waitForEventCount("session_ended", kOthers + 1, 10000);
  const auto ended_after = std::chrono::steady_clock::now() - stopped_at;
  writer.release();
  EXPECT_EQ(b.server->stop(), 0);
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(ended) << b.server->output();
  EXPECT_LT(ended_after, kTapRoomPatience)
      << std::chrono::duration_cast<std::chrono::milliseconds>(ended_after).count() << " ms";
  EXPECT_GT(statOf(*b.server, "tap_dropped"), 0u) << "the sessions never filled the queue";
  ASSERT_EQ(b.server->eventsNamed("stats").size(), 1u) << b.server->output();
}

// A session whose frames go by the server's UDP fast path: logged in
// with it offered, keyed, its path bound by a probe.
class UdpSession {
 public:
  ::testing::AssertionResult open(const TestServer& server) {
    if (!tls_.connect(server.port()).ok()) return ::testing::AssertionFailure() << "no connection";
    auto hello = tls_.hello();
    if (!hello.ok()) return ::testing::AssertionFailure() << "no hello";
    Pack login = TestClient::passwordLoginPack("VPN", "alice", "wonder", *hello);
    std::array<std::uint8_t, 32> offered{};
    systemRandom().fill(offered);
    if (!addUdpAccelerationFields(login, std::span<const std::uint8_t, 32>(offered)).ok()) {
      return ::testing::AssertionFailure() << "cannot offer the fast path";
    }
    auto welcome = tls_.exchange(login);
    if (!welcome.ok() || welcome->firstInt("use_udp_acceleration") != 1u) {
      return ::testing::AssertionFailure() << "no fast path in the welcome";
    }
    auto port = welcome->firstInt("udp_acceleration_client_port");
    auto send_key = welcome->firstBytes("bulk_on_rudp_send_key", PackValueType::Data);
    auto receive_key = welcome->firstBytes("bulk_on_rudp_recv_key", PackValueType::Data);
    if (!port || !send_key || !receive_key) return ::testing::AssertionFailure() << "no fast path keys";
    accel_.use_encryption = welcome->firstInt("udp_acceleration_use_encryption") == 1u;
    std::copy(receive_key->begin(), receive_key->end(), accel_.tx_key.begin());
    std::copy(send_key->begin(), send_key->end(), accel_.rx_key.begin());
    accel_.tx_hmac_key = sha1Of(accel_.tx_key);
    accel_.rx_hmac_key = sha1Of(accel_.rx_key);
    tls_.startBlocks(false);
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      return ::testing::AssertionFailure() << "no UDP socket";
    }
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<std::uint16_t>(*port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A probe binds the path; its answer tells it is bound.
    std::array<std::uint8_t, kUdpControlPacketSize> probe{};
    buildControlPacket(probe, UdpAccelPacketType::nat_t_probe, systemRandom());
    for (int i = 0; i < 50; ++i) {
      send(probe);
      pollfd p{fd_.get(), POLLIN, 0};
      std::uint8_t answer[2048];
      if (::poll(&p, 1, 100) > 0 && ::recv(fd_.get(), answer, sizeof(answer), 0) > 0 && (answer[0] & 4) != 0) {
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << "no answer to a probe";
  }
  // The frame as a data packet by UDP.
  bool sendFrame(std::span<const std::uint8_t> frame) {
    auto length = buildDataPacket(accel_, counter_++, frame, systemRandom());
    return length && send(std::span(accel_.tx_buf.data(), *length));
  }

 private:
  bool send(std::span<const std::uint8_t> bytes) {
    return ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_)) ==
           static_cast<ssize_t>(bytes.size());
  }
  TestClient tls_;
  UdpAccel accel_;
  platform::UniqueFd fd_;
  sockaddr_in to_{};
  std::uint32_t counter_ = 1;
};

// The UDP fast path serves every session on one thread: a session that
// floods the device while its writer is held fills the writer's queue, and
// another session's frame to a third still crosses at once. (A wait for
// room there would hold the whole path, every session's traffic with it.)
TEST(TapBridge, AFloodTowardsAHeldDeviceByUdpLeavesOtherSessionsTrafficAlone) {
  if (!canBridge()) GTEST_SKIP() << "needs root and /dev/net/tun";
  Bridged b;  // its client is the third: it only reads
  ASSERT_NO_FATAL_FAILURE(bridge(b, "vtsudp", 85));
  UdpSession flooder, other;
  ASSERT_TRUE(flooder.open(*b.server));
  ASSERT_TRUE(other.open(*b.server));
  HeldThread writer(threadNamed(b.server->pid(), "tap-write"));
  ASSERT_TRUE(writer.held()) << std::strerror(errno);
  const MacAddress flooder_mac = {0x02, 0x46, 0x46, 0x46, 0x46, 0x46};
  const MacAddress other_mac = {0x02, 0x4F, 0x4F, 0x4F, 0x4F, 0x4F};
  // More than the queue's frames, to the device's kernel.
  const std::vector<std::uint8_t> flood = ping(flooder_mac, b.kernel_mac, ip(10, 85, 0, 7), b.kernel);
  std::atomic<bool> flooding{true};
  std::thread sender([&] {
    for (std::size_t i = 0; flooding.load() && i < 4 * kMaxTapQueuedFrames; ++i) {
      flooder.sendFrame(flood);
      if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<std::uint8_t> hello = ping(other_mac, b.mac, ip(10, 85, 0, 8), b.address);
  const auto sent_at = std::chrono::steady_clock::now();
  std::optional<std::vector<std::uint8_t>> got;
  for (int i = 0; i < 40 && !got; ++i) {
    // (No ASSERT until the sender is joined.)
    EXPECT_TRUE(other.sendFrame(hello));
    got = b.client.receiveFrame(250, [&](auto f) { return f.size() >= 14 && std::memcmp(f.data() + 6, other_mac.data(), 6) == 0; });
  }
  const auto took = std::chrono::steady_clock::now() - sent_at;
  flooding.store(false);
  sender.join();
  writer.release();
  ASSERT_TRUE(got) << "the other session's frame never crossed";
  EXPECT_LT(took, kTapRoomPatience / 2)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(b.server->stop(), 0);
  EXPECT_GT(statOf(*b.server, "tap_dropped"), 0u) << "the flood never filled the queue";
}

// The server itself inside a namespace, through the fixture's launcher: a
// client in that namespace logs in on its loopback.
TEST(TapBridge, ServerRunsInsideANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string tag = std::to_string(::getpid() % 100000);
  Namespace ns("vts-srv-" + tag);
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.run({"ip", "link", "set", "lo", "up"}), 0);
  TestServerConfig config;
  config.users = {{"alice", "wonder"}};
  config.launcher = {"ip", "netns", "exec", ns.name()};
  TestServer server(config);
  ASSERT_TRUE(server.start()) << server.error();
  // Not reachable from this namespace's loopback...
  TestClient outside;
  EXPECT_FALSE(outside.connect(server.port()).ok());
  // ...but from inside it.
  EXPECT_EQ(ns.run({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.port())}), 0)
      << "no listener inside the namespace";
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace varnel::testserver
