#include "vnic/host_routes.h"

#include <cstdio>
#include <cstring>

namespace varnel {

// The host's route commands come with the virtual-network layer; until then
// nothing is run and adding a route reports that the command failed.

void deleteHostRoute(ProcessRunner&, std::uint32_t) {}

Status addRoute(ProcessRunner&, std::uint32_t, std::uint32_t, std::uint32_t, std::optional<std::string_view>) {
  return EngineError::CommandFailed;
}

Result<std::string_view> formatIpv4(std::span<char> out, std::span<const std::uint8_t, 4> address) {
  char text[16];
  int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  if (n < 0 || static_cast<std::size_t>(n) > out.size()) return EngineError::NoSpaceLeft;
  std::memcpy(out.data(), text, static_cast<std::size_t>(n));
  return std::string_view(out.data(), static_cast<std::size_t>(n));
}

Result<CidrText> formatCidr(std::string_view address, std::uint32_t prefix_length) {
  CidrText cidr{};
  int n = std::snprintf(cidr.text, sizeof cidr.text, "%.*s/%u", static_cast<int>(address.size()), address.data(),
                        prefix_length);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof cidr.text) return EngineError::NoSpaceLeft;
  cidr.length = static_cast<std::size_t>(n);
  return cidr;
}

std::uint32_t prefixLength(std::uint32_t netmask) {
  std::uint32_t count = 0;
  while (count < 32 && (netmask & (0x80000000u >> count)) != 0) ++count;
  return count;
}

}  // namespace varnel
