// Route commands and the address texts they are built from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/process_runner.h"

namespace varnel {

// Route commands are bounded so a wedged program cannot hold a teardown.
inline constexpr std::uint32_t kRouteCommandTimeLimitMs = 10000;

// Removes the host route to the address; the outcome is ignored.
void deleteHostRoute(ProcessRunner& runner, std::uint32_t address);
// With destination and mask 0: adds a default route through the gateway.
// CommandFailed unless the program ended normally with exit code 0.
Status addRoute(ProcessRunner& runner, std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway,
                std::optional<std::string_view> interface_name);

// Dotted decimal of four bytes in network order, written into out without a
// terminator; the returned text lies within out. NoSpaceLeft when it does
// not fit.
Result<std::string_view> formatIpv4(std::span<char> out, std::span<const std::uint8_t, 4> address);
// "a.b.c.d/n" within a 32-byte buffer held by the result.
struct CidrText {
  char text[32];
  std::size_t length;
  std::string_view view() const { return {text, length}; }
};
Result<CidrText> formatCidr(std::string_view address, std::uint32_t prefix_length);

// The number of leading one bits of a netmask.
std::uint32_t prefixLength(std::uint32_t netmask);

}  // namespace varnel
