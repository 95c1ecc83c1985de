// WintunDevice: one open virtual adapter with its packet session, over the
// driver library's ten functions (platform/wintun_api.h). The adapter
// carries bare IP packets; the virtual host adds and strips the Ethernet
// header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/clock.h"
#include "platform/library_loader.h"
#include "platform/process_runner.h"
#include "platform/random_source.h"
#include "platform/wintun_api.h"
#include "vnic/mac_address.h"

namespace varnel {

inline constexpr std::string_view kAdapterName = "Varnel VPN";
inline constexpr const wchar_t* kAdapterNameWide = L"Varnel VPN";
inline constexpr const wchar_t* kTunnelTypeWide = L"Varnel";
inline constexpr std::uint32_t kRingCapacity = 0x400000;  // 4 MiB
inline constexpr std::size_t kReadCopyLimit = 2048;
inline constexpr std::size_t kCommandBufferSize = 512;
// Host commands are bounded so a wedged program cannot stall the data loop
// or a teardown.
inline constexpr std::uint32_t kHostCommandTimeLimitMs = 10000;

// Where the hint lines of a failed library load send the user.
std::string_view wintunDownloadLocation();

// The own MAC rule: random bytes, first byte (b AND 0xFC) OR 0x02, a locally
// administered unicast address.
MacAddress randomLocalMac(RandomSource& random);

class WintunDevice {
 public:
  LibraryLoader* loader = nullptr;
  LoadedLibrary* module = nullptr;
  WintunFunctions fn;
  WintunAdapter* adapter = nullptr;
  WintunSession* session = nullptr;
  WintunWaitHandle read_event = -1;
  char name[64] = {};
  std::uint64_t name_len = 0;
  std::uint64_t luid = 0;
  std::uint64_t packets_to_host = 0;
  std::uint64_t bytes_to_host = 0;
  std::uint64_t packets_from_host = 0;
  std::uint64_t bytes_from_host = 0;
  std::int64_t opened_ms = 0;
  // The values last given to configure; first dotted part most significant.
  std::uint32_t ipv4_address = 0;
  std::uint32_t ipv4_netmask = 0;
  std::uint32_t ipv4_gateway = 0;
  MacAddress mac{};
  bool is_open = false;
  bool address_set = false;
  // Where configure's command goes.
  ProcessRunner* runner = nullptr;

  WintunDevice() = default;
  WintunDevice(const WintunDevice&) = delete;
  WintunDevice& operator=(const WintunDevice&) = delete;
  ~WintunDevice() { close(); }

  std::string_view nameText() const { return {name, static_cast<std::size_t>(name_len)}; }

  // Keeps the values and sets the adapter's IPv4 address through the
  // address command. ConfigureFailed when the command cannot be built, run
  // or waited for, or does not succeed.
  Status configure(std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway);

  // One IP packet into the adapter. DeviceNotOpen without a session,
  // WriteFailed when the ring has no room.
  Status write(std::span<const std::uint8_t> packet);
  // Packets written so far that the adapter held back go out now.
  void flush();
  // TCP packets read from now on are at most largest_packet bytes where the
  // adapter can cut them (0: as they come); nothing where it cannot.
  void limitSegments(std::size_t largest_packet);
  // One packet from the adapter, at most 2048 bytes of it copied into
  // buffer (which must hold that many); its copied length, or nothing when
  // no packet waits or there is no session.
  std::optional<std::size_t> read(std::span<std::uint8_t> buffer);

  // The descriptor that polls readable while packets wait, -1 without a
  // session. The data loop puts it into its poll set.
  int pollDescriptor() const { return session != nullptr ? read_event : -1; }

  // Ends the session, closes the adapter and releases the library; each
  // only once.
  void close();
};

// Loads the driver library, binds its functions, creates the adapter and
// starts its session (steps with their own log lines). The error is the
// cause: WintunNotFound, CreateAdapterFailed, StartSessionFailed or
// OpenFailed; for the two in the middle `system_error`, when given, takes
// the system's own error of the failed call (0 when it left none).
Result<std::unique_ptr<WintunDevice>> openWintunDevice(LibraryLoader& loader, RandomSource& random, Clock& clock,
                                                       ProcessRunner& runner, int* system_error = nullptr);

}  // namespace varnel
