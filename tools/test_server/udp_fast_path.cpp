#include "udp_fast_path.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/random_source.h"
#include "session.h"
#include "tls_stream.h"

namespace varnel::testserver {
namespace {

constexpr std::uint8_t kTypeData = 1;
constexpr std::uint8_t kTypeKeepAlive = 2;
constexpr std::uint8_t kTypeProbe = 4;
constexpr std::size_t kMaxCipherText = 1435;

std::array<std::uint8_t, 20> hmacSha1(std::span<const std::uint8_t, 20> key, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 20> out{};
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), bytes.data(), bytes.size(), out.data(), &length);
  return out;
}

bool aesCbc(bool encrypt, const UdpKey& key, const std::uint8_t* iv, std::span<const std::uint8_t> in,
            std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0, m = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out + n, &m) == 1 && static_cast<std::size_t>(n + m) == in.size();
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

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

std::vector<std::uint8_t> sealDataPacket(const UdpPath& path, std::uint32_t counter,
                                         std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> packet;
  if (!path.encryption) {
    if (frame.size() > kUdpMaxDatagram - 5) return {};
    packet.resize(5 + frame.size());
    packet[0] = kTypeData;
    for (int i = 0; i < 4; ++i) packet[1 + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
    std::memcpy(packet.data() + 5, frame.data(), frame.size());
    return packet;
  }
  const std::size_t plain = 4 + frame.size();
  const std::size_t padding = 16 - plain % 16;  // a full block when already aligned
  const std::size_t cipher = plain + padding;
  if (cipher > kMaxCipherText) return {};
  std::vector<std::uint8_t> text(cipher);
  for (int i = 0; i < 4; ++i) text[i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
  std::memcpy(text.data() + 4, frame.data(), frame.size());
  std::memset(text.data() + plain, static_cast<int>(padding), padding);
  packet.resize(1 + 16 + cipher + 20);
  packet[0] = kTypeData;
  systemRandom().fill(std::span(packet.data() + 1, 16));
  if (!aesCbc(true, path.send_key, packet.data() + 1, text, packet.data() + 17)) return {};
  auto mac = hmacSha1(path.send_hmac, std::span(packet.data(), 17 + cipher));
  std::memcpy(packet.data() + 17 + cipher, mac.data(), mac.size());
  return packet;
}

std::optional<std::vector<std::uint8_t>> openDataPacket(const UdpPath& path, std::span<const std::uint8_t> d) {
  if (d.empty() || (d[0] & 3) != kTypeData) return std::nullopt;
  if (!path.encryption) {
    if (d.size() < 5) return std::nullopt;
    return std::vector<std::uint8_t>(d.begin() + 5, d.end());
  }
  if (d.size() < 53) return std::nullopt;
  auto mac = hmacSha1(path.recv_hmac, d.first(d.size() - 20));
  if (CRYPTO_memcmp(mac.data(), d.data() + d.size() - 20, 20) != 0) return std::nullopt;
  const std::size_t cipher = d.size() - 37;
  if (cipher % 16 != 0 || cipher >= 1473) return std::nullopt;
  std::vector<std::uint8_t> text(cipher);
  if (!aesCbc(false, path.recv_key, d.data() + 1, d.subspan(17, cipher), text.data())) return std::nullopt;
  const std::size_t padding = text.back();
  if (padding < 1 || padding > 16 || cipher < padding + 4) return std::nullopt;
  return std::vector<std::uint8_t>(text.begin() + 4, text.end() - static_cast<std::ptrdiff_t>(padding));
}

UdpAccelServer::UdpAccelServer(Hub& hub, EventLog& events) : hub_(hub), events_(events) {}

UdpAccelServer::~UdpAccelServer() {
  stop();
  if (fd_ >= 0) ::close(fd_);
}

std::string UdpAccelServer::open(const std::string& address, std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return std::string("udp socket: ") + std::strerror(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    return "cannot bind UDP " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
  }
  int size = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  socklen_t length = sizeof(a);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
  port_ = ntohs(a.sin_port);
  return {};
}

void UdpAccelServer::start() {
  thread_ = std::thread([this] { run(); });
}

void UdpAccelServer::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

void UdpAccelServer::addSession(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex_);
  sessions_.push_back(session);
}

void UdpAccelServer::removeSession(const Session* session) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& s) { return s.get() == session; });
}

void UdpAccelServer::sendTo(std::span<const std::uint8_t> bytes, const sockaddr_in& to) {
  if (::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
      static_cast<ssize_t>(bytes.size())) {
    datagrams_out.fetch_add(1);
  }
}

bool UdpAccelServer::send(Session& session, std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> packet;
  sockaddr_in to{};
  {
    std::lock_guard lock(session.udp_mutex);
    UdpPath& path = session.udp;
    if (!path.endpoint || !path.client_sent_data || steadyMs() - path.last_rx_ms > kUdpPathDeadMs) return false;
    if (!udpEligible(frame)) return false;
    packet = sealDataPacket(path, path.tx_counter + 1, frame);
    if (packet.empty()) return false;
    ++path.tx_counter;
    to = *path.endpoint;
  }
  sendTo(packet, to);
  return true;
}

void UdpAccelServer::handle(std::span<const std::uint8_t> datagram, const sockaddr_in& from) {
  datagrams_in.fetch_add(1);
  const std::int64_t now = steadyMs();
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions = sessions_;
  }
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
  for (const auto& session : sessions) {
    std::optional<std::vector<std::uint8_t>> frame;
    {
      std::lock_guard lock(session->udp_mutex);
      UdpPath& path = session->udp;
      const bool from_endpoint = path.endpoint && sameEndpoint(*path.endpoint, from);
      if ((type & 3) != kTypeData) {
        if (from_endpoint) path.last_rx_ms = now;
        if (from_endpoint) return;
        continue;
      }
      // Without encryption nothing but the endpoint names the session.
      if (!path.encryption && !from_endpoint) continue;
      frame = openDataPacket(path, datagram);
      if (!frame) continue;
      path.endpoint = from;
      path.last_rx_ms = now;
      path.client_sent_data = true;
    }
    session->frames_from_client.fetch_add(1);
    session->udp_frames_in.fetch_add(1);
    if (frame->size() >= 14) hub_.input(session.get(), *frame);
    return;
  }
  datagrams_dropped.fetch_add(1);
}

void UdpAccelServer::run() {
  std::uint8_t buffer[kUdpMaxDatagram + 1];
  while (!stopping_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) break;
        if (static_cast<std::size_t>(n) > kUdpMaxDatagram) continue;
        handle(std::span(buffer, static_cast<std::size_t>(n)), from);
      }
    }
    // Keep-alives on every live path.
    const std::int64_t now = steadyMs();
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(mutex_);
      sessions = sessions_;
    }
    for (const auto& session : sessions) {
      sockaddr_in to{};
      {
        std::lock_guard lock(session->udp_mutex);
        UdpPath& path = session->udp;
        if (!path.endpoint || now - path.last_keepalive_ms < kUdpKeepAliveMs || session->silent.load()) continue;
        path.last_keepalive_ms = now;
        to = *path.endpoint;
      }
      std::uint8_t keepalive[16];
      keepalive[0] = kTypeKeepAlive;
      systemRandom().fill(std::span(keepalive + 1, 15));
      sendTo(keepalive, to);
    }
  }
}

}  // namespace varnel::testserver
