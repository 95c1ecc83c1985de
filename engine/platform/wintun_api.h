// The function set of the virtual adapter driver library ("wintun.dll")
// that the adapter wrapper binds by name. On this Linux build two modules
// provide it: the TUN-backed module (tun_wintun.cpp) behind the system
// library loader, and the in-memory adapter (memory_wintun.h) for tests.
#pragma once

#include <cstdint>
#include <string>

namespace varnel {

inline constexpr const char* kWintunLibraryName = "wintun.dll";

// Opaque handles of the driver library.
struct WintunAdapter;
struct WintunSession;
struct WintunGuid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
// The read-wait event. On this platform it is a descriptor that polls
// readable while packets wait (-1 when there is none).
using WintunWaitHandle = int;

using WintunCreateAdapterFn = WintunAdapter* (*)(const wchar_t* name, const wchar_t* tunnel_type,
                                                 const WintunGuid* requested_guid);
using WintunCloseAdapterFn = void (*)(WintunAdapter* adapter);
using WintunStartSessionFn = WintunSession* (*)(WintunAdapter* adapter, std::uint32_t capacity);
using WintunEndSessionFn = void (*)(WintunSession* session);
using WintunGetReadWaitEventFn = WintunWaitHandle (*)(WintunSession* session);
using WintunReceivePacketFn = std::uint8_t* (*)(WintunSession* session, std::uint32_t* packet_size);
using WintunReleaseReceivePacketFn = void (*)(WintunSession* session, const std::uint8_t* packet);
using WintunAllocateSendPacketFn = std::uint8_t* (*)(WintunSession* session, std::uint32_t packet_size);
using WintunSendPacketFn = void (*)(WintunSession* session, const std::uint8_t* packet);
using WintunGetAdapterLuidFn = void (*)(WintunAdapter* adapter, std::uint64_t* luid);

// An entry only this platform's module has: the packets sent so far that
// it holds back to join into fewer writes go to the kernel now. The adapter
// binds it when the library has it; the data loop flushes before it waits,
// so a packet is never held past the pass that sent it.
inline constexpr const char* kTunFlushSendPacketsName = "TunFlushSendPackets";
// Another: from now on the adapter hands out no TCP packet longer than
// largest_packet bytes where it can cut one into segments that fit (0: as
// they come). The data loop sets it while its packets go out as datagrams
// of a bounded size.
inline constexpr const char* kTunLimitSegmentsName = "TunLimitSegments";

// The ten entries, in the order they are looked up.
struct WintunFunctions {
  WintunCreateAdapterFn create_adapter = nullptr;
  WintunCloseAdapterFn close_adapter = nullptr;
  WintunStartSessionFn start_session = nullptr;
  WintunEndSessionFn end_session = nullptr;
  WintunGetReadWaitEventFn get_read_wait_event = nullptr;
  WintunReceivePacketFn receive_packet = nullptr;
  WintunReleaseReceivePacketFn release_receive_packet = nullptr;
  WintunAllocateSendPacketFn allocate_send_packet = nullptr;
  WintunSendPacketFn send_packet = nullptr;
  WintunGetAdapterLuidFn get_adapter_luid = nullptr;
  // Not one of the ten: bound only where the library has them.
  void (*flush_send_packets)(WintunSession* session) = nullptr;
  void (*limit_segments)(WintunSession* session, std::uint32_t largest_packet) = nullptr;
};

inline constexpr const char* kWintunFunctionNames[10] = {
    "WintunCreateAdapter",       "WintunCloseAdapter",         "WintunStartSession",
    "WintunEndSession",          "WintunGetReadWaitEvent",     "WintunReceivePacket",
    "WintunReleaseReceivePacket", "WintunAllocateSendPacket",  "WintunSendPacket",
    "WintunGetAdapterLUID"};

// UTF-8 form of a driver name (wide-character text, NUL-terminated, read
// for at most 256 characters); code points that are not valid become '?'.
std::string wintunNameText(const wchar_t* name);

// The TUN-backed module's function of that name, or nullptr.
void* tunWintunSymbol(const char* name);

}  // namespace varnel
