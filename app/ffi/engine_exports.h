#pragma once

// The engine's exports as the application binds them, looked up by name.
// Twenty-three are required; the other thirty-one may be missing, and each
// missing one leaves its feature out.

#include <cstdint>

#include "core/result.h"
#include "ffi/library_loader.h"

namespace app::ffi {

struct VarnelClientTag;
using Handle = VarnelClientTag*;

using EventCallbackFn = void (*)(std::int32_t type, std::int32_t value, void* userData);
using LogCallbackFn = void (*)(std::int32_t level, const char* text);

using HandleCall = std::int32_t (*)(Handle);
using HandleVoid = void (*)(Handle);
using SetBool = void (*)(Handle, bool);
using SetU8 = void (*)(Handle, std::uint8_t);
using SetU16 = void (*)(Handle, std::uint16_t);
using SetU32 = void (*)(Handle, std::uint32_t);
using SetI32 = void (*)(Handle, std::int32_t);
using SetText = void (*)(Handle, const char*);
using GetU32 = std::uint32_t (*)(Handle);

struct EngineExports {
  // Raw entry addresses of the three blocking calls, used only by the worker.
  HandleCall connect = nullptr;
  HandleCall disconnect = nullptr;
  HandleCall runDataLoop = nullptr;

  Handle (*create)(const char*, std::uint16_t, const char*, const char*, const char*) = nullptr;
  Handle (*createAnonymous)(const char*, std::uint16_t, const char*) = nullptr;
  Handle (*createCertificate)(const char*, std::uint16_t, const char*, const std::uint8_t*, std::uint32_t,
                              const std::uint8_t*, std::uint32_t) = nullptr;  // optional
  HandleVoid destroy = nullptr;
  HandleVoid requestStop = nullptr;
  HandleCall getState = nullptr;
  bool (*isConnected)(Handle) = nullptr;
  std::int32_t (*getStats)(Handle, void*) = nullptr;
  GetU32 getAssignedIp = nullptr;
  GetU32 getGatewayIp = nullptr;
  GetU32 getAssignedMask = nullptr;
  GetU32 getEffectiveServerIp = nullptr;  // optional

  SetBool setEncryption = nullptr;
  SetBool setCompression = nullptr;
  SetBool setVerifyCertificate = nullptr;
  SetBool setDefaultRoute = nullptr;
  bool (*setMtu)(Handle, std::uint16_t) = nullptr;
  void (*setReconnect)(Handle, bool, std::uint32_t) = nullptr;
  bool (*setMaxConnections)(Handle, std::uint8_t) = nullptr;
  SetBool setHalfConnection = nullptr;
  SetBool setQos = nullptr;

  // Optional setters.
  SetBool setUdpAcceleration = nullptr;
  SetU32 setConnectTimeout = nullptr;
  SetU32 setReadTimeout = nullptr;
  SetU32 setKeepaliveInterval = nullptr;
  SetI32 setIpVersion = nullptr;
  HandleVoid setPlainPassword = nullptr;
  void (*setProxy)(Handle, std::int32_t, const char*, std::uint16_t, const char*, const char*) = nullptr;
  SetText setStaticIpv4 = nullptr;
  SetText setStaticIpv4Netmask = nullptr;
  SetText setStaticIpv4Gateway = nullptr;
  SetText setStaticIpv6 = nullptr;
  SetU8 setStaticIpv6Prefix = nullptr;
  SetText setStaticIpv6Gateway = nullptr;
  SetText setDnsServers = nullptr;
  SetText setHostname = nullptr;
  SetText setClientStr = nullptr;
  SetU32 setClientVer = nullptr;
  SetU32 setClientBuild = nullptr;
  void (*setOsInfo)(Handle, const char*, const char*, const char*) = nullptr;
  SetBool setAcceptPushedRoutes = nullptr;
  SetBool setEnableCustomRoutes = nullptr;
  SetText setIpv4Include = nullptr;
  SetText setIpv4Exclude = nullptr;
  SetText setIpv6Include = nullptr;
  SetText setIpv6Exclude = nullptr;
  SetI32 setTunnelFd = nullptr;                      // looked up, never called
  std::int32_t (*replaceTunFd)(Handle, std::int32_t) = nullptr;  // looked up, never called
  void (*setEventCallback)(Handle, EventCallbackFn, void*) = nullptr;
  void (*setLogCallback)(LogCallbackFn) = nullptr;

  const char* (*version)() = nullptr;

  // Binds every export in the table's order; fails on the first required
  // export that the library lacks.
  static Result<EngineExports> bind(const EngineLibrary& library);
};

}  // namespace app::ffi
