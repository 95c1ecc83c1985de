// The driver function set over the Linux TUN driver. An adapter is one TUN
// interface (IFF_TUN without packet information) that lives as long as its
// descriptor: closing the adapter removes the interface together with every
// address and route the kernel had on it. A session makes the descriptor
// non-blocking and brings the link up. Where the kernel offers segmentation
// offload, a read brings up to 64 KiB of one TCP send, handed out here as
// the packets it stands for, and consecutive segments of one connection go
// down as one write (tun_offload.h); elsewhere every read and write moves
// one packet. Either way a TCP packet longer than the session's segment
// limit, when one is set, is handed out cut into segments that fit it.
#include <fcntl.h>
#include <net/if.h>
// After <net/if.h>, which it then leaves its definitions to.
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "platform/network_interface.h"
#include "platform/tun_interfaces.h"
#include "platform/tun_offload.h"
#include "platform/wintun_api.h"

namespace varnel {
namespace {

// The handles this module hands out are these records behind the driver's
// opaque types.
struct TunSession;
struct TunAdapter {
  int fd = -1;
  std::string kernel_name;
  std::uint32_t index = 0;
  // Every read and write carries the offload header.
  bool offload = false;
  TunSession* session = nullptr;
};

struct TunSession {
  TunAdapter* adapter = nullptr;
  std::vector<std::uint8_t> receive_buffer;
  std::vector<std::uint8_t> send_buffer;
  std::uint32_t send_size = 0;
  std::uint8_t* send_room = nullptr;  // the coalescer's room handed out last
  std::uint32_t segment_limit = 0;    // longest TCP packet handed out (0: any)
  platform::TunSegmenter segmenter;
  platform::TunCoalescer coalescer;
};

TunAdapter* tun(WintunAdapter* handle) { return reinterpret_cast<TunAdapter*>(handle); }
TunSession* tun(WintunSession* handle) { return reinterpret_cast<TunSession*>(handle); }
WintunAdapter* handleOf(TunAdapter* adapter) { return reinterpret_cast<WintunAdapter*>(adapter); }
WintunSession* handleOf(TunSession* session) { return reinterpret_cast<WintunSession*>(session); }

// One TUN read or write carries at most one IP packet of 65535 bytes.
constexpr std::uint32_t kLargestPacket = 65535;
// Unreadable reads (shorter than their offload header, or an offloaded
// packet that does not add up) skipped in one receive before it reports
// nothing: such a flood cannot hold the caller.
constexpr int kMaxSkippedReads = 16;

// Offload asked of the kernel: checksums and TCP segmentation, both
// families. Without ECN segmentation the kernel cuts such sends itself.
constexpr unsigned kOffloadFeatures = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

// The kernel's queue in front of an offloading adapter, in packets: its
// own default for a TUN interface. A TCP flow bounds what it keeps queued
// itself (one bulk upload never filled 128 places), so the queue's length
// does not add to the round trip of a flow; what it decides is how many
// flows and bursts fit beside each other until the data loop reads them: a
// burst of datagrams (a sendmmsg, or a segmented UDP send, which the kernel
// takes apart since the adapter offers no UDP segmentation) on top of
// several uploads. 128 places lost up to half of a 64-datagram burst and
// thousands of the uploads' own segments with eight uploads at once; 500
// lost none with sixteen.
constexpr int kOffloadQueueLength = 500;

// Sets the interface's transmit queue length; failures are ignored (the
// kernel's default stays).
void setQueueLength(const std::string& kernel_name, int packets) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return;
  struct ifreq request {};
  std::memcpy(request.ifr_name, kernel_name.c_str(), kernel_name.size());
  request.ifr_qlen = packets;
  (void)::ioctl(sock, SIOCSIFTXQLEN, &request);
  ::close(sock);
}

void writeOffloaded(void* context, std::span<const platform::TunCoalescer::Piece> pieces) {
  auto* adapter = static_cast<TunAdapter*>(context);
  std::array<iovec, platform::TunCoalescer::kMaxSegments + 1> parts;
  const std::size_t n = std::min(pieces.size(), parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    parts[i] = iovec{const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
  }
  // The kernel takes a TUN write whole or not at all; a packet it refuses is
  // lost like one dropped on the wire.
  ssize_t written;
  do {
    written = ::writev(adapter->fd, parts.data(), static_cast<int>(n));
  } while (written < 0 && errno == EINTR);
}

// Sets the flag on the interface of that index: by its name now, so an
// interface that took the adapter's name after its own went away (another
// session's) is never touched. False when the interface is gone.
bool setLinkUp(std::uint32_t index, bool up) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, name) == nullptr) return false;
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  struct ifreq request {};
  std::memcpy(request.ifr_name, name, ::strnlen(name, sizeof name));
  bool ok = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0 && ::if_nametoindex(name) == index;
  if (ok) {
    if (up) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    } else {
      request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
    }
    ok = ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(sock);
  return ok;
}

WintunAdapter* tunCreateAdapter(const wchar_t* name, const wchar_t*, const WintunGuid*) {
  if (name == nullptr) return nullptr;
  std::string logical = wintunNameText(name);
  std::string kernel = kernelInterfaceNameFor(logical);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct ifreq request {};
  // Never attach to an interface that already exists: it is not ours.
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | IFF_VNET_HDR);
  std::memcpy(request.ifr_name, kernel.c_str(), kernel.size());
  bool offload = ::ioctl(fd, TUNSETIFF, &request) == 0;
  if (offload && ::ioctl(fd, TUNSETOFFLOAD, kOffloadFeatures) != 0) {
    // The header without the features would only cost: start over without.
    ::close(fd);
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    offload = false;
  }
  if (!offload) {
    request = ifreq{};
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL);
    std::memcpy(request.ifr_name, kernel.c_str(), kernel.size());
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      return nullptr;
    }
  }
  auto* adapter = new (std::nothrow) TunAdapter();
  if (adapter == nullptr) {
    ::close(fd);
    return nullptr;
  }
  adapter->fd = fd;
  adapter->offload = offload;
  adapter->kernel_name.assign(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  adapter->index = interfaceIndex(adapter->kernel_name.c_str());
  registerTunnelInterface(adapter->index);
  if (offload) setQueueLength(adapter->kernel_name, kOffloadQueueLength);
  return handleOf(adapter);
}

void tunCloseAdapter(WintunAdapter* handle) {
  TunAdapter* adapter = tun(handle);
  if (adapter == nullptr) return;
  unregisterTunnelInterface(adapter->index);
  if (adapter->fd >= 0) ::close(adapter->fd);
  delete adapter;
}

WintunSession* tunStartSession(WintunAdapter* handle, std::uint32_t capacity) {
  TunAdapter* adapter = tun(handle);
  if (adapter == nullptr || capacity == 0 || adapter->session != nullptr) return nullptr;
  int flags = ::fcntl(adapter->fd, F_GETFL);
  if (flags < 0 || ::fcntl(adapter->fd, F_SETFL, flags | O_NONBLOCK) != 0) return nullptr;
  if (!setLinkUp(adapter->index, true)) return nullptr;
  auto* session = new (std::nothrow) TunSession();
  if (session == nullptr) return nullptr;
  try {
    session->receive_buffer.resize(platform::kTunOffloadHeaderSize + platform::kTunLargestOffloadPacket);
    if (!adapter->offload) session->send_buffer.resize(kLargestPacket);
  } catch (const std::bad_alloc&) {
    delete session;
    return nullptr;
  }
  if (adapter->offload && !session->coalescer.allocate()) {
    delete session;
    return nullptr;
  }
  session->adapter = adapter;
  session->coalescer.setSink(&writeOffloaded, adapter);
  adapter->session = session;
  return handleOf(session);
}

void tunEndSession(WintunSession* handle) {
  TunSession* session = tun(handle);
  if (session == nullptr) return;
  if (session->adapter != nullptr) {
    session->coalescer.flush();
    setLinkUp(session->adapter->index, false);
    session->adapter->session = nullptr;
  }
  delete session;
}

WintunWaitHandle tunGetReadWaitEvent(WintunSession* handle) {
  TunSession* session = tun(handle);
  return session == nullptr || session->adapter == nullptr ? -1 : session->adapter->fd;
}

std::uint8_t* handOut(std::span<const std::uint8_t> packet, std::uint32_t* packet_size) {
  *packet_size = static_cast<std::uint32_t>(packet.size());
  return const_cast<std::uint8_t*>(packet.data());
}

std::uint8_t* tunReceivePacket(WintunSession* handle, std::uint32_t* packet_size) {
  TunSession* session = tun(handle);
  if (session == nullptr || packet_size == nullptr) return nullptr;
  if (!session->segmenter.empty()) return handOut(session->segmenter.next(), packet_size);
  const bool offload = session->adapter->offload;
  for (int skipped = 0; skipped < kMaxSkippedReads;) {
    ssize_t n = ::read(session->adapter->fd, session->receive_buffer.data(), session->receive_buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;  // EAGAIN: nothing waits
    std::span<std::uint8_t> read(session->receive_buffer.data(), static_cast<std::size_t>(n));
    if (!offload) {
      // A packet over the limit is cut like an offloaded one.
      if (session->segment_limit != 0 && read.size() > session->segment_limit &&
          session->segmenter.load(platform::TunOffloadHeader{}, read, session->segment_limit)) {
        return handOut(session->segmenter.next(), packet_size);
      }
      *packet_size = static_cast<std::uint32_t>(n);
      return session->receive_buffer.data();
    }
    if (read.size() > platform::kTunOffloadHeaderSize &&
        session->segmenter.load(platform::parseTunOffloadHeader(read), read.subspan(platform::kTunOffloadHeaderSize),
                                session->segment_limit)) {
      return handOut(session->segmenter.next(), packet_size);
    }
    ++skipped;
  }
  return nullptr;
}

void tunReleaseReceivePacket(WintunSession*, const std::uint8_t*) {}

std::uint8_t* tunAllocateSendPacket(WintunSession* handle, std::uint32_t packet_size) {
  TunSession* session = tun(handle);
  if (session == nullptr || packet_size == 0 || packet_size > kLargestPacket) return nullptr;
  if (session->adapter->offload) {
    // Written in place where the coalescer keeps it until it goes out.
    session->send_room = session->coalescer.room(packet_size);
    session->send_size = session->send_room != nullptr ? packet_size : 0;
    return session->send_room;
  }
  session->send_size = packet_size;
  return session->send_buffer.data();
}

void tunSendPacket(WintunSession* handle, const std::uint8_t* packet) {
  TunSession* session = tun(handle);
  if (session == nullptr || session->send_size == 0) return;
  if (session->adapter->offload) {
    if (packet == session->send_room) session->coalescer.commit(session->send_size);
    session->send_room = nullptr;
    session->send_size = 0;
    return;
  }
  if (packet != session->send_buffer.data()) return;
  // The kernel takes a TUN write whole or not at all; a packet it refuses is
  // lost like one dropped on the wire.
  ssize_t n;
  do {
    n = ::write(session->adapter->fd, packet, session->send_size);
  } while (n < 0 && errno == EINTR);
  session->send_size = 0;
}

void tunFlushSendPackets(WintunSession* handle) {
  TunSession* session = tun(handle);
  if (session != nullptr) session->coalescer.flush();
}

void tunLimitSegments(WintunSession* handle, std::uint32_t largest_packet) {
  TunSession* session = tun(handle);
  if (session != nullptr) session->segment_limit = largest_packet;
}

void tunGetAdapterLuid(WintunAdapter* handle, std::uint64_t* luid) {
  TunAdapter* adapter = tun(handle);
  if (adapter == nullptr || luid == nullptr) return;
  *luid = adapter->index;
}

struct NamedFunction {
  std::string_view name;
  void* function;
};

}  // namespace

void* tunWintunSymbol(const char* name) {
  if (name == nullptr) return nullptr;
  static const NamedFunction table[] = {
      {"WintunCreateAdapter", reinterpret_cast<void*>(&tunCreateAdapter)},
      {"WintunCloseAdapter", reinterpret_cast<void*>(&tunCloseAdapter)},
      {"WintunStartSession", reinterpret_cast<void*>(&tunStartSession)},
      {"WintunEndSession", reinterpret_cast<void*>(&tunEndSession)},
      {"WintunGetReadWaitEvent", reinterpret_cast<void*>(&tunGetReadWaitEvent)},
      {"WintunReceivePacket", reinterpret_cast<void*>(&tunReceivePacket)},
      {"WintunReleaseReceivePacket", reinterpret_cast<void*>(&tunReleaseReceivePacket)},
      {"WintunAllocateSendPacket", reinterpret_cast<void*>(&tunAllocateSendPacket)},
      {"WintunSendPacket", reinterpret_cast<void*>(&tunSendPacket)},
      {"WintunGetAdapterLUID", reinterpret_cast<void*>(&tunGetAdapterLuid)},
      {kTunFlushSendPacketsName, reinterpret_cast<void*>(&tunFlushSendPackets)},
      {kTunLimitSegmentsName, reinterpret_cast<void*>(&tunLimitSegments)},
  };
  for (const NamedFunction& entry : table) {
    if (entry.name == name) return entry.function;
  }
  return nullptr;
}

std::string wintunNameText(const wchar_t* name) {
  std::string text;
  if (name == nullptr) return text;
  for (std::size_t i = 0; i < 256 && name[i] != L'\0'; ++i) {
    auto c = static_cast<std::uint32_t>(name[i]);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      text.push_back('?');
    } else if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      text.push_back(static_cast<char>(0xE0 | (c >> 12)));
      text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xF0 | (c >> 18)));
      text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return text;
}

}  // namespace varnel
