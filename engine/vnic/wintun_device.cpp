/*
 * Opens a Wintun virtual adapter through a driver library loaded at run time, then moves IP
 * packets through its session. openWintunDevice loads the library, binds its function table,
 * creates the adapter, reads its LUID and starts a session with kRingCapacity before a new
 * WintunDevice takes over all handles; each failed step releases what was already taken, in
 * reverse order. write, read, flush and limitSegments all call through that bound table and do
 * nothing once close has set session to null; the destructor runs close too. configure sets the
 * adapter's address by running a netsh command through the given ProcessRunner.
 */
#include "vnic/wintun_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/log.h"
#include "platform/system_error.h"
#include "vnic/address_text.h"
#include "vnic/vnic_log.h"

#ifndef VARNEL_WINTUN_DOWNLOAD_URL
// A build may define its own location; this default applies only when none is given.
#define VARNEL_WINTUN_DOWNLOAD_URL "https://www.wintun.net/"
#endif

namespace varnel {
namespace {

// On a missing symbol the slot keeps its prior value and false is returned.
template <typename Fn>
bool bind(LibraryLoader& loader, LoadedLibrary* module, const char* name, Fn& slot) {
  void* found = loader.symbol(module, name);
  if (found == nullptr) return false;
  slot = reinterpret_cast<Fn>(found);
  return true;
}

bool bindAll(LibraryLoader& loader, LoadedLibrary* module, WintunFunctions& fn) {
  const char* const* names = kWintunFunctionNames;
  // The && chain stops at the first name not found, so later slots stay unbound; names[0..9] must
  // follow the same order as these ten slots.
  return bind(loader, module, names[0], fn.create_adapter) && bind(loader, module, names[1], fn.close_adapter) &&
         bind(loader, module, names[2], fn.start_session) && bind(loader, module, names[3], fn.end_session) &&
         bind(loader, module, names[4], fn.get_read_wait_event) && bind(loader, module, names[5], fn.receive_packet) &&
         bind(loader, module, names[6], fn.release_receive_packet) &&
         bind(loader, module, names[7], fn.allocate_send_packet) && bind(loader, module, names[8], fn.send_packet) &&
         bind(loader, module, names[9], fn.get_adapter_luid);
}

}  // namespace

// The view points at a string literal with static storage, so it stays valid after the call.
std::string_view wintunDownloadLocation() { return VARNEL_WINTUN_DOWNLOAD_URL; }

MacAddress randomLocalMac(RandomSource& random) {
  MacAddress mac{};
  random.fill(mac);
  // Masking with 0xFC clears the two low bits and OR 0x02 sets the second: 0xFF becomes 0xFE and
  // 0x01 becomes 0x02, so the address is never multicast.
  mac[0] = static_cast<std::uint8_t>((mac[0] & 0xFC) | 0x02);
  return mac;
}

Result<std::unique_ptr<WintunDevice>> openWintunDevice(LibraryLoader& loader, RandomSource& random, Clock& clock,
                                                       ProcessRunner& runner, int* system_error) {
  // Runs only on the adapter and session failures, after clearSystemError, so it reports that
  // call's own error or 0.
  auto keepCause = [system_error] {
    if (system_error != nullptr) *system_error = platform::lastSystemError();
  };
  LoadedLibrary* module = loader.load(kWintunLibraryName);
  // A missing library logs four lines; a library that loads but lacks a function logs only the
  // last two.
  if (module == nullptr) {
    logWintunDllMissing();
    logWintunDownloadHint(wintunDownloadLocation());
    logWintunInitFailed();
    logWintunInstallHint(wintunDownloadLocation());
    return EngineError::WintunNotFound;
  }
  WintunFunctions fn;
  if (!bindAll(loader, module, fn)) {
    logWintunInitFailed();
    logWintunInstallHint(wintunDownloadLocation());
    loader.release(module);
    return EngineError::WintunNotFound;
  }
  // Optional: a library without it sends every packet at once.
  (void)bind(loader, module, kTunFlushSendPacketsName, fn.flush_send_packets);
  // Optional too: without it TCP packets come as the host made them.
  (void)bind(loader, module, kTunLimitSegmentsName, fn.limit_segments);
  // Cleared so the error kept below comes from create_adapter alone and not from the binds before
  // it.
  platform::clearSystemError();
  WintunAdapter* adapter = fn.create_adapter(kAdapterNameWide, kTunnelTypeWide, nullptr);
  if (adapter == nullptr) {
    keepCause();
    logWintunCreateAdapterFailed();
    loader.release(module);
    return EngineError::CreateAdapterFailed;
  }
  std::uint64_t luid = 0;
  // Read before the session starts; the device later stores it as given.
  fn.get_adapter_luid(adapter, &luid);
  platform::clearSystemError();
  WintunSession* session = fn.start_session(adapter, kRingCapacity);
  if (session == nullptr) {
    keepCause();
    logWintunStartSessionFailed();
    fn.close_adapter(adapter);
    loader.release(module);
    return EngineError::StartSessionFailed;
  }
  WintunWaitHandle read_event = fn.get_read_wait_event(session);
  MacAddress mac = randomLocalMac(random);

  // nothrow keeps allocation failure inside the Result path, so the session, adapter and library
  // can be released in reverse order.
  std::unique_ptr<WintunDevice> device(new (std::nothrow) WintunDevice());
  if (!device) {
    fn.end_session(session);
    fn.close_adapter(adapter);
    loader.release(module);
    return EngineError::OpenFailed;
  }
  device->loader = &loader;
  device->module = module;
  device->fn = fn;
  device->adapter = adapter;
  device->session = session;
  device->read_event = read_event;
  // Only the adapter name's bytes are copied, with no terminator; name_len is what every reader of
  // name goes by.
  std::memcpy(device->name, kAdapterName.data(), kAdapterName.size());
  device->name_len = kAdapterName.size();
  device->luid = luid;
  device->mac = mac;
  device->is_open = true;
  device->address_set = false;
  device->opened_ms = clock.nowMs();
  device->runner = &runner;
  logInfo("Wintun adapter created: %.*s", static_cast<int>(device->name_len), device->name);
  // The unique_ptr converts into the Result, passing ownership of every handle to the caller.
  return device;
}

Status WintunDevice::configure(std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway) {
  // Stored before the command runs, so on failure these hold the new values while address_set
  // keeps its old one.
  ipv4_address = address;
  ipv4_netmask = netmask;
  ipv4_gateway = gateway;
  Ipv4Text address_text(address);
  Ipv4Text netmask_text(netmask);
  Ipv4Text gateway_text(gateway);
  char command[kCommandBufferSize];
  int n = std::snprintf(command, sizeof command, "netsh interface ip set address name=\"%.*s\" static %s %s %s",
                        static_cast<int>(name_len), name, address_text.c_str(), netmask_text.c_str(),
                        gateway_text.c_str());
  // n at or above 512 means the text was cut short and n below 0 means formatting failed; neither
  // is ever run.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof command) return EngineError::ConfigureFailed;
  logInfo("Running: %s", command);
  if (runner == nullptr) return EngineError::ConfigureFailed;
  // The whole command goes to cmd.exe /C as one argument, with n giving its exact length.
  const std::string argv[] = {"cmd.exe", "/C", std::string(command, static_cast<std::size_t>(n))};
  Result<ProcessOutcome> outcome = runner->run(argv, kHostCommandTimeLimitMs);
  // A command that ran but failed left the adapter without its address; that
  // is reported like one that could not run.
  if (!outcome || !outcome->succeeded()) return EngineError::ConfigureFailed;
  address_set = true;
  return success();
}

Status WintunDevice::write(std::span<const std::uint8_t> packet) {
  if (session == nullptr) return EngineError::DeviceNotOpen;
  // The driver takes a 32-bit size, so a larger span is refused instead of having its size cut
  // short.
  if (packet.size() > 0xFFFFFFFFu) return EngineError::WriteFailed;
  std::uint8_t* room = fn.allocate_send_packet(session, static_cast<std::uint32_t>(packet.size()));
  if (room == nullptr) return EngineError::WriteFailed;
  // memcpy is skipped for an empty span, whose data pointer may be null.
  if (!packet.empty()) std::memcpy(room, packet.data(), packet.size());
  fn.send_packet(session, room);
  // Counters grow only after send_packet, so a refused allocation leaves them unchanged.
  ++packets_to_host;
  bytes_to_host += packet.size();
  return success();
}

void WintunDevice::flush() {
  if (session != nullptr && fn.flush_send_packets != nullptr) fn.flush_send_packets(session);
}

void WintunDevice::limitSegments(std::size_t largest_packet) {
  if (session == nullptr || fn.limit_segments == nullptr) return;
  // A size_t above UINT32_MAX is clamped to 4294967295 instead of wrapping around.
  fn.limit_segments(session, static_cast<std::uint32_t>(std::min<std::size_t>(largest_packet, UINT32_MAX)));
}

std::optional<std::size_t> WintunDevice::read(std::span<std::uint8_t> buffer) {
  if (session == nullptr) return std::nullopt;
  std::uint32_t size = 0;
  std::uint8_t* packet = fn.receive_packet(session, &size);
  if (packet == nullptr) return std::nullopt;
  // For example, a 3000-byte packet with a 4096-byte buffer copies 2048; the rest is lost once the
  // packet is released.
  std::size_t copied = std::min<std::size_t>({size, kReadCopyLimit, buffer.size()});
  if (copied != 0) std::memcpy(buffer.data(), packet, copied);
  ++packets_from_host;
  // Counts the bytes copied, not the packet's full size.
  bytes_from_host += copied;
  // The packet's memory belongs to the ring until this release, so it is copied out first.
  fn.release_receive_packet(session, packet);
  return copied;
}

void WintunDevice::close() {
  // Each handle is nulled after release, so a second close, such as the destructor's after an
  // explicit one, does nothing.
  if (session != nullptr) {
    fn.end_session(session);
    session = nullptr;
  }
  if (adapter != nullptr) {
    fn.close_adapter(adapter);
    adapter = nullptr;
  }
  if (module != nullptr) {
    if (loader != nullptr) loader->release(module);
    module = nullptr;
  }
  is_open = false;
  read_event = -1;
}

}  // namespace varnel
