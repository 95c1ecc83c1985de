/*
 * Carries Ethernet frames for sessions over a UDP side path and seals them with AES-128-CBC plus
 * HMAC-SHA1 when encryption is on. A client's probe binds its endpoint to a session, and its first
 * authenticated data datagram makes the path able to carry frames the other way. The `run` thread
 * receives in batches, binds or refreshes paths in `handle`, and passes opened frames to the hub
 * one session's batch at a time. Frames the hub answers while that thread handles them join
 * `out_packets_` and leave through `sendmmsg`. Other threads send directly (`send`) or in sealed
 * batches (`sendFrames`), which can split the sealing with the `SealWorker`. Every `UdpPath` is
 * read and changed only under its session's `udp_mutex`.
 */
#include "udp_fast_path.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/random_source.h"
#include "platform/socket_posix.h"
#include "session.h"
#include "tls_stream.h"

namespace varnel::testserver {
namespace {

constexpr std::uint8_t kTypeData = 1;
constexpr std::uint8_t kTypeKeepAlive = 2;
constexpr std::uint8_t kTypeProbe = 4;
// The largest ciphertext a sealed datagram may carry: 16 bytes of IV, this and a 20-byte tag
// follow the type byte.
constexpr std::size_t kMaxCipherText = 1435;
// The seal worker only seals; its batch lives with the caller.
constexpr std::size_t kSealWorkerStackSize = 1024u * 1024u;

// HMAC-SHA1 and AES-128-CBC with contexts kept per thread and key: a
// datagram costs no algorithm look-up, context allocation, key schedule or
// MAC key set-up of its own. A few sessions' keys are kept; another key
// takes the place used longest ago.
template <typename Context, std::size_t KeySize>
struct KeyedContexts {
  static constexpr std::size_t kPlaces = 8;
  struct Place {
    std::array<std::uint8_t, KeySize> key{};
    Context* ctx = nullptr;
    std::uint64_t used = 0;
  };
  std::array<Place, kPlaces> places{};
  std::uint64_t clock = 0;

  // The place holding `key` (hit true), or the one to set up for it.
  Place& find(std::span<const std::uint8_t, KeySize> key, bool& hit) {
    Place* oldest = &places[0];
    for (Place& place : places) {
      if (place.ctx != nullptr && std::memcmp(place.key.data(), key.data(), KeySize) == 0) {
        place.used = ++clock;
        hit = true;
        return place;
      }
      if (place.used < oldest->used) oldest = &place;
    }
    hit = false;
    oldest->used = ++clock;
    return *oldest;
  }
};

struct MacContexts : KeyedContexts<EVP_MAC_CTX, 20> {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ~MacContexts() {
    for (Place& place : places) {
      EVP_MAC_CTX_free(place.ctx);
      OPENSSL_cleanse(place.key.data(), place.key.size());
    }
    EVP_MAC_free(mac);
  }
};

struct CipherContexts : KeyedContexts<EVP_CIPHER_CTX, 16> {
  ~CipherContexts() {
    for (Place& place : places) {
      EVP_CIPHER_CTX_free(place.ctx);
      OPENSSL_cleanse(place.key.data(), place.key.size());
    }
  }
};

std::array<std::uint8_t, 20> hmacSha1(std::span<const std::uint8_t, 20> key, std::span<const std::uint8_t> bytes) {
  // One set of contexts per thread, so no locking is needed around them.
  thread_local MacContexts contexts;
  std::array<std::uint8_t, 20> out{};
  bool hit = false;
  auto& place = contexts.find(key, hit);
  bool ok = contexts.mac != nullptr;
  if (ok && !hit) {
    if (place.ctx == nullptr) place.ctx = EVP_MAC_CTX_new(contexts.mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
        OSSL_PARAM_construct_end(),
    };
    // The key is recorded even on failure; resetting `ctx` and `used` then makes the place look
    // empty, so the next call cannot hit it.
    ok = place.ctx != nullptr && EVP_MAC_init(place.ctx, key.data(), key.size(), params) == 1;
    std::memcpy(place.key.data(), key.data(), key.size());
    if (!ok) {
      EVP_MAC_CTX_free(place.ctx);
      place.ctx = nullptr;
      place.used = 0;
    }
  } else if (ok) {
    ok = EVP_MAC_init(place.ctx, nullptr, 0, nullptr) == 1;  // the key stays, the state restarts
  }
  std::size_t length = 0;
  ok = ok && EVP_MAC_update(place.ctx, bytes.data(), bytes.size()) == 1 &&
       EVP_MAC_final(place.ctx, out.data(), &length, out.size()) == 1 && length == out.size();
  if (!ok) {
    // A tag that matches nothing rather than one that might.
    out.fill(0);
    out[0] = 1;
  }
  return out;
}

bool aesCbc(bool encrypt, const UdpKey& key, const std::uint8_t* iv, std::span<const std::uint8_t> in,
            std::uint8_t* out) {
  // Two separate caches because an AES context is set up for one direction: index 1 encrypts,
  // index 0 decrypts.
  thread_local CipherContexts contexts[2];
  const int which = encrypt ? 1 : 0;
  bool hit = false;
  auto& place = contexts[which].find(std::span<const std::uint8_t, 16>(key.data(), 16), hit);
  if (!hit) {
    if (place.ctx == nullptr) place.ctx = EVP_CIPHER_CTX_new();
    if (place.ctx == nullptr ||
        EVP_CipherInit_ex(place.ctx, EVP_aes_128_cbc(), nullptr, key.data(), nullptr, which) != 1) {
      EVP_CIPHER_CTX_free(place.ctx);
      place.ctx = nullptr;
      place.used = 0;
      return false;
    }
    // Padding is done by the caller, so input must be a multiple of 16 bytes. Any other length
    // fails in `EVP_CipherFinal_ex` or in the length check below.
    EVP_CIPHER_CTX_set_padding(place.ctx, 0);
    std::memcpy(place.key.data(), key.data(), 16);
  }
  int n = 0, m = 0;
  // A direction of -1 keeps the key schedule and only sets this datagram's IV.
  return EVP_CipherInit_ex(place.ctx, nullptr, nullptr, nullptr, iv, -1) == 1 &&
         EVP_CipherUpdate(place.ctx, out, &n, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_CipherFinal_ex(place.ctx, out + n, &m) == 1 && static_cast<std::size_t>(n + m) == in.size();
}

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// The path needs a bound endpoint, data already received from the client, and a last datagram no
// more than `kUdpPathDeadMs` ago (boundary included).
bool udpCarriesFrames(const UdpPath& path, std::int64_t now_ms) {
  return path.endpoint && path.client_sent_data && now_ms - path.last_rx_ms <= kUdpPathDeadMs;
}

std::size_t largestUdpFrame(const UdpPath& path) {
  // Sealed: the counter and at least one byte of padding share the last
  // whole block within the ciphertext bound.
  return path.encryption ? kMaxCipherText / 16 * 16 - 4 - 1 : kUdpMaxDatagram - 5;
}

// Only IPv4 and IPv6 frames qualify, so ARP and other EtherTypes always go by TLS. DHCP (source
// ports 67 and 68) and DHCPv6 (546 and 547) are held back. Frames too short to inspect count as
// eligible.
bool udpEligible(std::span<const std::uint8_t> frame) {
  if (frame.size() < 14) return false;
  const std::uint16_t type = static_cast<std::uint16_t>((frame[12] << 8) | frame[13]);
  if (type == 0x0800) {
    if (frame.size() < 34) return true;
    const std::size_t ihl = (frame[14] & 0x0F) * 4u;
    if (frame[23] != 17 || frame.size() < 14 + ihl + 4) return true;
    const std::uint16_t source = static_cast<std::uint16_t>((frame[14 + ihl] << 8) | frame[15 + ihl]);
    return source != 67 && source != 68;
  }
  if (type == 0x86DD) {
    if (frame.size() < 58 || frame[20] != 17) return true;
    const std::uint16_t source = static_cast<std::uint16_t>((frame[54] << 8) | frame[55]);
    return source != 547 && source != 546;
  }
  return false;
}

std::array<std::uint8_t, 20> sha1Of(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 20> out{};
  SHA1(bytes.data(), bytes.size(), out.data());
  return out;
}

// Returns the datagram length, or 0 when the frame is too large or the library fails. Plain
// layout: type, 4-byte big-endian counter, frame. Sealed layout: type, IV, ciphertext, HMAC.
std::size_t sealDataPacketInto(const UdpPath& path, std::uint32_t counter, std::span<const std::uint8_t> frame,
                               std::span<std::uint8_t, kUdpMaxDatagram> out, const std::uint8_t* iv) {
  std::uint8_t* packet = out.data();
  if (!path.encryption) {
    if (frame.size() > kUdpMaxDatagram - 5) return 0;
    packet[0] = kTypeData;
    for (int i = 0; i < 4; ++i) packet[1 + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
    if (!frame.empty()) std::memcpy(packet + 5, frame.data(), frame.size());
    return 5 + frame.size();
  }
  const std::size_t plain = 4 + frame.size();
  // A 60-byte frame gives 64 plain bytes and 16 bytes of padding, so 80 bytes of ciphertext and a
  // 117-byte datagram.
  const std::size_t padding = 16 - plain % 16;  // a full block when already aligned
  const std::size_t cipher = plain + padding;
  if (cipher > kMaxCipherText) return 0;
  // The clear text is laid out where the ciphertext goes and encrypted in place.
  std::uint8_t* text = packet + 17;
  for (int i = 0; i < 4; ++i) text[i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
  if (!frame.empty()) std::memcpy(text + 4, frame.data(), frame.size());
  std::memset(text + plain, static_cast<int>(padding), padding);
  packet[0] = kTypeData;
  // `sendFrames` passes IVs it drew for the whole batch; other callers get a new random one.
  if (iv != nullptr) {
    std::memcpy(packet + 1, iv, 16);
  } else {
    systemRandom().fill(std::span(packet + 1, 16));
  }
  if (!aesCbc(true, path.send_key, packet + 1, std::span<const std::uint8_t>(text, cipher), text)) return 0;
  // The tag covers the type byte, the IV and the ciphertext, and is appended after them.
  auto mac = hmacSha1(path.send_hmac, std::span<const std::uint8_t>(packet, 17 + cipher));
  std::memcpy(packet + 17 + cipher, mac.data(), mac.size());
  return 17 + cipher + 20;
}

// The returned span points into `d` when unsealed and into `text` when sealed, so it lives only as
// long as they do. A plain datagram's counter is skipped, not checked.
std::optional<std::span<const std::uint8_t>> openDataPacketInto(const UdpPath& path,
                                                                std::span<const std::uint8_t> d,
                                                                std::span<std::uint8_t, kUdpMaxDatagram> text) {
  if (d.empty() || (d[0] & 3) != kTypeData) return std::nullopt;
  if (!path.encryption) {
    if (d.size() < 5) return std::nullopt;
    return d.subspan(5);
  }
  // 53 bytes is the smallest sealed datagram: type, IV, one block and a tag.
  if (d.size() < 53) return std::nullopt;
  auto mac = hmacSha1(path.recv_hmac, d.first(d.size() - 20));
  // The tag is checked in constant time before anything is decrypted.
  if (CRYPTO_memcmp(mac.data(), d.data() + d.size() - 20, 20) != 0) return std::nullopt;
  const std::size_t cipher = d.size() - 37;
  if (cipher % 16 != 0 || cipher > text.size()) return std::nullopt;
  if (!aesCbc(false, path.recv_key, d.data() + 1, d.subspan(17, cipher), text.data())) return std::nullopt;
  const std::size_t padding = text[cipher - 1];
  // The last byte gives the padding length (1 to 16). Room must remain for the 4-byte counter,
  // which is dropped from the returned frame.
  if (padding < 1 || padding > 16 || cipher < padding + 4) return std::nullopt;
  return std::span<const std::uint8_t>(text.data() + 4, cipher - 4 - padding);
}

std::vector<std::uint8_t> sealDataPacket(const UdpPath& path, std::uint32_t counter,
                                         std::span<const std::uint8_t> frame) {
  std::array<std::uint8_t, kUdpMaxDatagram> packet;
  const std::size_t length = sealDataPacketInto(path, counter, frame, packet);
  return std::vector<std::uint8_t>(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length));
}

std::optional<std::vector<std::uint8_t>> openDataPacket(const UdpPath& path, std::span<const std::uint8_t> d) {
  std::array<std::uint8_t, kUdpMaxDatagram> text;
  auto frame = openDataPacketInto(path, d, text);
  if (!frame) return std::nullopt;
  return std::vector<std::uint8_t>(frame->begin(), frame->end());
}

// `open` must succeed before `start`.
UdpAccelServer::UdpAccelServer(Hub& hub, EventLog& events) : hub_(hub), events_(events) {}

UdpAccelServer::~UdpAccelServer() {
  stop();
}

// Returns an empty string on success or the error text. Port 0 asks the system to choose, and
// `getsockname` then stores the port it chose.
std::string UdpAccelServer::open(const std::string& address, std::uint16_t port) {
  fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_.valid()) return std::string("udp socket: ") + std::strerror(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    return "cannot bind UDP " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
  }
  int size = 4 << 20;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  socklen_t length = sizeof(a);
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &length);
  port_ = ntohs(a.sin_port);
  return {};
}

void UdpAccelServer::start() {
  thread_ = std::thread([this] { run(); });
}

// The run loop polls with a 200 ms timeout, so `stop` returns within about one poll. Stopping a
// server that never started only sets the flag.
void UdpAccelServer::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

void UdpAccelServer::addSession(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex_);
  sessions_.push_back(session);
}

// Removal only drops this list's reference; the `run` thread may still hold a snapshot until its
// loop ends.
void UdpAccelServer::removeSession(const Session* session) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& s) { return s.get() == session; });
}

// A send counts only when the whole datagram went out.
void UdpAccelServer::sendTo(std::span<const std::uint8_t> bytes, const sockaddr_in& to) {
  if (::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
      static_cast<ssize_t>(bytes.size())) {
    datagrams_out.fetch_add(1);
  }
}

namespace {
// Set on the run thread: a frame sent while it handles datagrams joins its
// outgoing batch.
thread_local UdpAccelServer* t_running = nullptr;
}  // namespace

// `sendmmsg` may take fewer than asked; the loop resumes after what it accepted. Any other failure
// drops the remainder, and the count is reset either way.
void UdpAccelServer::flushOutgoing() {
  std::size_t done = 0;
  while (done < out_count_) {
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    const std::size_t count = out_count_ - done;
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i] = iovec{out_packets_[done + i].data(), out_lengths_[done + i]};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &out_to_[done + i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    const int sent = ::sendmmsg(fd_.get(), messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (sent <= 0) {
      // A full buffer loses the rest, as a single send would.
      if (sent < 0 && errno == EINTR) continue;
      break;
    }
    datagrams_out.fetch_add(static_cast<std::uint64_t>(sent));
    done += static_cast<std::size_t>(sent);
  }
  out_count_ = 0;
}

// On the run thread, the datagram is sealed straight into the next batch slot, and a full batch is
// flushed first. Any other thread seals into its own buffer and sends at once.
bool UdpAccelServer::send(Session& session, std::span<const std::uint8_t> frame) {
  thread_local std::array<std::uint8_t, kUdpMaxDatagram> single;
  const bool batched = t_running == this;
  if (batched && out_count_ == kBatch) flushOutgoing();
  std::span<std::uint8_t, kUdpMaxDatagram> packet = batched ? std::span(out_packets_[out_count_]) : std::span(single);
  std::size_t length = 0;
  sockaddr_in to{};
  {
    std::lock_guard lock(session.udp_mutex);
    UdpPath& path = session.udp;
    if (!udpCarriesFrames(path, steadyMs())) return false;
    if (!udpEligible(frame)) return false;
    // The counter is committed only once sealing succeeds, so a refused frame uses no counter
    // value.
    length = sealDataPacketInto(path, path.tx_counter + 1, frame, packet);
    if (length == 0) return false;
    ++path.tx_counter;
    to = *path.endpoint;
  }
  if (batched) {
    out_lengths_[out_count_] = length;
    out_to_[out_count_] = to;
    ++out_count_;
  } else {
    sendTo(packet.first(length), to);
  }
  return true;
}

SealWorker::SealWorker() { (void)worker_.start("udp-seal", kSealWorkerStackSize); }

namespace {

// One call's datagrams: what to seal and where, sealed in two halves.
struct SealBatch {
  static constexpr std::size_t kMost = 64;
  // A copy taken under the lock, so sealing outside the lock uses the keys and mode the counters
  // belong to.
  UdpPath path;  // the keys as they were when the counters were taken
  std::array<FrameSpan, kMost> frames{};
  std::array<std::uint32_t, kMost> counters{};
  std::array<std::array<std::uint8_t, kUdpMaxDatagram>, kMost> packets{};
  std::array<std::size_t, kMost> lengths{};
  std::array<std::uint8_t, kMost * 16> ivs{};
  std::size_t count = 0;
  std::size_t split = 0;  // the worker seals from here on

  void seal(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      lengths[i] = sealDataPacketInto(path, counters[i], frames[i], packets[i], ivs.data() + i * 16);
    }
  }
  static void sealSecondHalf(void* context) {
    auto* batch = static_cast<SealBatch*>(context);
    batch->seal(batch->split, batch->count);
  }
};

// Below this many frame bytes a batch is sealed at once: handing half over
// would cost more than it saves.
constexpr std::size_t kSplitBytes = 16384;

}  // namespace

// Returns how many frames the UDP path took, including any lost later to a failed seal or a full
// send buffer. Frames it cannot take are appended to `rest`, in order, for TLS.
std::size_t UdpAccelServer::sendFrames(Session& session, std::span<const FrameSpan> frames,
                                      std::vector<FrameSpan>& rest) {
  thread_local std::unique_ptr<SealBatch> held;
  if (!held) held = std::make_unique<SealBatch>();
  SealBatch& batch = *held;
  std::array<std::span<const std::uint8_t>, SealBatch::kMost> datagrams;
  std::size_t by_udp = 0;
  std::size_t at = 0;
  while (at < frames.size()) {
    batch.count = 0;
    std::size_t bytes = 0;
    sockaddr_in to{};
    {
      std::lock_guard lock(session.udp_mutex);
      UdpPath& path = session.udp;
      if (!udpCarriesFrames(path, steadyMs())) {
        // A path that cannot carry frames sends everything left to `rest`.
        for (; at < frames.size(); ++at) rest.push_back(frames[at]);
        break;
      }
      to = *path.endpoint;
      batch.path = path;
      const std::size_t largest = largestUdpFrame(path);
      for (; at < frames.size() && batch.count < SealBatch::kMost; ++at) {
        const FrameSpan frame = frames[at];
        if (frame.size() > largest || !udpEligible(frame)) {
          rest.push_back(frame);
          continue;
        }
        batch.frames[batch.count] = frame;
        // Counters are taken under the lock in frame order, so concurrent senders never share a
        // counter value.
        batch.counters[batch.count] = ++path.tx_counter;
        bytes += frame.size();
        ++batch.count;
      }
    }
    // Every frame of this round went to `rest`; `at` has moved on, so the loop ends or fills a new
    // batch.
    if (batch.count == 0) continue;
    if (batch.path.encryption) systemRandom().fill(std::span(batch.ivs).first(batch.count * 16));
    if (batch.path.encryption && bytes >= kSplitBytes && sealer_.tryAcquire()) {
      // Five frames give a split of 3: this thread seals 0 to 2 and the worker seals 3 and 4. The
      // lengths are read only after `finish()`.
      batch.split = (batch.count + 1) / 2;
      sealer_.run(&SealBatch::sealSecondHalf, &batch);
      batch.seal(0, batch.split);
      sealer_.finish();
    } else {
      batch.seal(0, batch.count);
    }
    std::size_t built = 0;
    for (std::size_t i = 0; i < batch.count; ++i) {
      // Sealing fails only when the library does: the datagram is lost.
      if (batch.lengths[i] != 0) datagrams[built++] = std::span(batch.packets[i].data(), batch.lengths[i]);
    }
    const platform::SocketAddress address =
        platform::SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    std::size_t sent = 0;
    while (sent < built) {
      bool segmentation = segmentation_.load(std::memory_order_relaxed);
      Result<std::size_t> took = platform::sendToManySegmented(
          fd_.get(), std::span(datagrams).subspan(sent, built - sent), address, segmentation);
      if (!segmentation) segmentation_.store(false, std::memory_order_relaxed);
      // A full buffer loses the rest, as a single send would.
      if (!took || *took == 0) break;
      sent += *took;
    }
    datagrams_out.fetch_add(sent);
    by_udp += batch.count;
  }
  return by_udp;
}

// Hands the frames gathered from one session to the hub in a single call, then forgets the session
// either way.
void UdpAccelServer::flushIncoming() {
  if (!incoming_.empty() && incoming_from_) {
    incoming_spans_.clear();
    for (std::size_t i = 0; i < incoming_.size(); ++i) incoming_spans_.push_back(incoming_[i]);
    hub_.inputFrames(incoming_from_.get(), incoming_spans_);
  }
  incoming_.clear();
  incoming_from_.reset();
}

void UdpAccelServer::handle(std::span<const std::uint8_t> datagram, const sockaddr_in& from,
                            const std::vector<std::shared_ptr<Session>>& sessions) {
  datagrams_in.fetch_add(1);
  // `run` skips empty datagrams, so `datagram[0]` always exists here.
  const std::int64_t now = steadyMs();
  const std::uint8_t type = datagram[0];
  if (type & kTypeProbe) {
    // Bind the newest session of this client address that has no endpoint.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      std::lock_guard lock((*it)->udp_mutex);
      UdpPath& path = (*it)->udp;
      if (path.endpoint && sameEndpoint(*path.endpoint, from)) {
        path.last_rx_ms = now;
        break;
      }
      if (!path.endpoint && path.client_ip.s_addr == from.sin_addr.s_addr) {
        path.endpoint = from;
        path.last_rx_ms = path.last_keepalive_ms = now;
        events_.write("udp_bound session=" + std::to_string((*it)->id()) + " port=" +
                      std::to_string(ntohs(from.sin_port)));
        break;
      }
    }
    std::uint8_t answer[16];
    answer[0] = kTypeProbe;
    systemRandom().fill(std::span(answer + 1, 15));
    sendTo(answer, from);
    probes_answered.fetch_add(1);
    return;
  }
  thread_local std::array<std::uint8_t, kUdpMaxDatagram> text;
  for (const auto& session : sessions) {
    std::optional<std::span<const std::uint8_t>> frame;
    {
      std::lock_guard lock(session->udp_mutex);
      UdpPath& path = session->udp;
      const bool from_endpoint = path.endpoint && sameEndpoint(*path.endpoint, from);
      // Non-data datagrams such as keep-alives only refresh the path bound to their sender; the
      // search stops there.
      if ((type & 3) != kTypeData) {
        if (from_endpoint) path.last_rx_ms = now;
        if (from_endpoint) return;
        continue;
      }
      // Without encryption nothing but the endpoint names the session.
      if (!path.encryption && !from_endpoint) continue;
      frame = openDataPacketInto(path, datagram, text);
      if (!frame) continue;
      path.endpoint = from;
      path.last_rx_ms = now;
      // The first opened datagram also lets the server send this session's frames by UDP.
      path.client_sent_data = true;
    }
    session->frames_from_client.fetch_add(1);
    session->udp_frames_in.fetch_add(1);
    // Frames shorter than an Ethernet header are counted but not passed on. A change of session or
    // a full batch flushes the previous run first.
    if (frame->size() >= 14) {
      if (incoming_from_ != session || incoming_.size() >= kBatch) flushIncoming();
      incoming_from_ = session;
      incoming_.append(*frame);
    }
    return;
  }
  // Reached when no session could open the datagram.
  datagrams_dropped.fetch_add(1);
}

void UdpAccelServer::run() {
  ::pthread_setname_np(::pthread_self(), "udp-accel");
  // Marks this thread so that `send` calls made while it handles datagrams join the outgoing
  // batch.
  t_running = this;
  const SharedCarrier carrier;
  // Where the system coalesces a sender's datagrams, fewer slots that each
  // take a whole run; else one datagram a slot, one byte more than the
  // largest so a longer one shows up.
  const bool coalesced = platform::enableReceiveCoalescing(fd_.get());
  const std::size_t slot_size = coalesced ? platform::kLargestCoalescedReceive : kUdpMaxDatagram + 1;
  const std::size_t slot_count = coalesced ? kBatch / 4 : kBatch;
  std::vector<std::uint8_t> area(slot_count * slot_size);
  std::vector<platform::DatagramSlot> slots(slot_count);
  for (std::size_t i = 0; i < slot_count; ++i) slots[i].buffer = std::span(area).subspan(i * slot_size, slot_size);
  std::vector<std::shared_ptr<Session>> sessions;
  while (!stopping_.load()) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      {
        // A snapshot of the session list lets `handle` run without holding `mutex_`.
        std::lock_guard lock(mutex_);
        sessions = sessions_;
      }
      // At most four receive rounds per wake-up, so keep-alives still go out under heavy load. A
      // short round means the socket is drained.
      for (int round = 0; round < 4; ++round) {
        Result<std::size_t> got = platform::receiveMany(fd_.get(), slots);
        if (!got || *got == 0) break;
        for (std::size_t i = 0; i < *got; ++i) {
          const platform::DatagramSlot& slot = slots[i];
          if (slot.from.family() != AF_INET) continue;
          sockaddr_in from{};
          std::memcpy(&from, slot.from.sockaddrPtr(), sizeof(from));
          platform::forEachDatagram(slot, [&](std::span<const std::uint8_t> datagram) {
            if (datagram.empty() || datagram.size() > kUdpMaxDatagram) return;
            handle(datagram, from, sessions);
          });
        }
        // Both flushes come after each round, so frames reach the hub and replies leave before the
        // next receive.
        flushIncoming();
        flushOutgoing();
        if (*got < slot_count) break;
      }
    }
    // Keep-alives on every live path.
    const std::int64_t now = steadyMs();
    {
      std::lock_guard lock(mutex_);
      sessions = sessions_;
    }
    for (const auto& session : sessions) {
      sockaddr_in to{};
      {
        std::lock_guard lock(session->udp_mutex);
        UdpPath& path = session->udp;
        // At most one keep-alive per bound path every `kUdpKeepAliveMs`, none for a session marked
        // silent. The 15 random bytes after the type byte are filler.
        if (!path.endpoint || now - path.last_keepalive_ms < kUdpKeepAliveMs || session->silent.load()) continue;
        path.last_keepalive_ms = now;
        to = *path.endpoint;
      }
      std::uint8_t keepalive[16];
      keepalive[0] = kTypeKeepAlive;
      systemRandom().fill(std::span(keepalive + 1, 15));
      sendTo(keepalive, to);
    }
    sessions.clear();  // a removed session is not kept alive by this thread
  }
}

}  // namespace varnel::testserver
