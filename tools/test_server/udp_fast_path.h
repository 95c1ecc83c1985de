// The server's end of UDP acceleration: one UDP socket for every session.
// It answers NAT-T probes, binds a session to the endpoint its client
// probes from (a session from that client address that has none yet; an
// authenticated data packet moves the binding to its sender), takes data
// packets into the hub, and sends keep-alives. Once the client has sent
// data by UDP, the session's IP packets (but DHCP and DHCPv6) go back by
// UDP while the path is alive; everything else stays on TLS.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "event_log.h"
#include "hub.h"
#include "login_check.h"
#include "platform/hand_off_worker.h"
#include "platform/unique_fd.h"

namespace varnel::testserver {

class Session;

inline constexpr std::size_t kUdpMaxDatagram = 1472;
inline constexpr std::int64_t kUdpPathDeadMs = 15000;
inline constexpr std::int64_t kUdpKeepAliveMs = 5000;

// The keys and the endpoint of one session's UDP path.
struct UdpPath {
  UdpKey send_key{};  // the server encrypts with it (the welcome's bulk_on_rudp_send_key)
  UdpKey recv_key{};  // the client encrypts with it (bulk_on_rudp_recv_key)
  std::array<std::uint8_t, 20> send_hmac{};
  std::array<std::uint8_t, 20> recv_hmac{};
  bool encryption = true;
  in_addr client_ip{};
  std::optional<sockaddr_in> endpoint;
  std::int64_t last_rx_ms = 0;
  std::int64_t last_keepalive_ms = 0;
  std::uint32_t tx_counter = 0;
  // The client has sent a data packet: its path is established and its
  // virtual host configured (it reads its adapter only then), so it takes
  // IP packets by UDP.
  bool client_sent_data = false;
};

// Whether the path takes the session's frames by UDP at `now_ms`: bound,
// alive, and the client has sent data this way.
bool udpCarriesFrames(const UdpPath& path, std::int64_t now_ms);
// The longest frame one data packet of the path carries.
std::size_t largestUdpFrame(const UdpPath& path);

// Frames the server may send by UDP: IPv4 and IPv6 packets except DHCP and
// DHCPv6, which the client's virtual host reads from the TLS stream only.
bool udpEligible(std::span<const std::uint8_t> frame);

// Datagram building and checking, shared with the tests.
std::vector<std::uint8_t> sealDataPacket(const UdpPath& path, std::uint32_t counter,
                                         std::span<const std::uint8_t> frame);
// The frame of a data packet from the client, or nothing when it does not
// authenticate or decode.
std::optional<std::vector<std::uint8_t>> openDataPacket(const UdpPath& path, std::span<const std::uint8_t> datagram);
std::array<std::uint8_t, 20> sha1Of(std::span<const std::uint8_t> bytes);
// The same without allocating: the packet's length in `out` (0: the frame
// does not fit one datagram), and the frame inside `d` or `text`.
// iv: the packet's 16 IV bytes, drawn here when null.
std::size_t sealDataPacketInto(const UdpPath& path, std::uint32_t counter, std::span<const std::uint8_t> frame,
                               std::span<std::uint8_t, kUdpMaxDatagram> out, const std::uint8_t* iv = nullptr);

// A thread that runs one piece of work at a time beside its caller: the
// UDP side seals half of a large batch on it while the caller seals the
// other half. Idle, it sleeps.
class SealWorker {
 public:
  using Work = HandOffWorker::Work;
  SealWorker();
  SealWorker(const SealWorker&) = delete;
  SealWorker& operator=(const SealWorker&) = delete;

  // False when another caller has the worker (or it has no thread): then
  // the caller does all of its work itself. After true, run() comes next,
  // then finish().
  bool tryAcquire() { return worker_.running() && busy_.try_lock(); }
  // Starts work(context) on the worker's thread.
  void run(Work work, void* context) { worker_.post(work, context); }
  // Waits for that work and releases the worker.
  void finish() {
    worker_.wait();
    busy_.unlock();
  }

 private:
  std::mutex busy_;
  HandOffWorker worker_;
};
std::optional<std::span<const std::uint8_t>> openDataPacketInto(const UdpPath& path,
                                                                std::span<const std::uint8_t> d,
                                                                std::span<std::uint8_t, kUdpMaxDatagram> text);

class UdpAccelServer {
 public:
  UdpAccelServer(Hub& hub, EventLog& events);
  ~UdpAccelServer();
  UdpAccelServer(const UdpAccelServer&) = delete;
  UdpAccelServer& operator=(const UdpAccelServer&) = delete;

  // Binds to address (port 0: any free one); an error text, empty on success.
  std::string open(const std::string& address, std::uint16_t port);
  std::uint16_t port() const { return port_; }
  void start();
  void stop();

  void addSession(const std::shared_ptr<Session>& session);
  void removeSession(const Session* session);
  // Sends a frame of `session` by UDP when its path is alive and the frame
  // fits; false sends it over TLS instead.
  bool send(Session& session, std::span<const std::uint8_t> frame);
  // The same for frames switched together: those that go by UDP are sealed
  // in a row and sent with as few system calls as the system allows (runs
  // of equal-sized datagrams segmented by it where it can); the others are
  // appended to `rest` in their order. How many went by UDP.
  std::size_t sendFrames(Session& session, std::span<const FrameSpan> frames, std::vector<FrameSpan>& rest);

  std::atomic<std::uint64_t> probes_answered{0};
  std::atomic<std::uint64_t> datagrams_in{0};
  std::atomic<std::uint64_t> datagrams_out{0};
  std::atomic<std::uint64_t> datagrams_dropped{0};

 private:
  // Datagrams are read and the answers they cause sent in batches of this many.
  static constexpr std::size_t kBatch = 64;

  void run();
  void handle(std::span<const std::uint8_t> datagram, const sockaddr_in& from,
              const std::vector<std::shared_ptr<Session>>& sessions);
  // Frames from one session's datagrams go into the hub together: one
  // switch per batch instead of one per frame.
  void flushIncoming();
  void sendTo(std::span<const std::uint8_t> bytes, const sockaddr_in& to);
  // Sends what the run thread has queued with as few calls as it can.
  void flushOutgoing();

  // The run thread's outgoing batch: data packets built while it handles a
  // batch of datagrams go out together after it.
  std::array<std::array<std::uint8_t, kUdpMaxDatagram>, kBatch> out_packets_{};
  std::array<std::size_t, kBatch> out_lengths_{};
  std::array<sockaddr_in, kBatch> out_to_{};
  std::size_t out_count_ = 0;
  // The run thread's frames from the client not yet in the hub, all of
  // incoming_from_.
  FrameList incoming_;
  std::vector<FrameSpan> incoming_spans_;
  std::shared_ptr<Session> incoming_from_;
  // Segmented sends until the system refuses one.
  std::atomic<bool> segmentation_{true};
  SealWorker sealer_;

  Hub& hub_;
  EventLog& events_;
  platform::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

}  // namespace varnel::testserver
