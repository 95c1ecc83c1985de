/*
 * Produces the text and numeric forms of the server a client talks to. The recorded socket address
 * wins when present; otherwise the host text falls back to the configured server address and the
 * packed value to 0.
 */
#include "session/server_address.h"

#include <cstdio>

#include "session/client.h"

namespace varnel {

std::string formatSocketAddress(const IpAddress& address) {
  // The longest output, eight groups of four digits with seven colons, is 39 characters plus the
  // terminator, so 48 bytes always fit.
  char text[48];
  const std::array<std::uint8_t, 16>& b = address.bytes;
  if (address.isIpv4()) {
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
  }
  std::snprintf(text, sizeof(text),
                "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0], b[1], b[2], b[3],
                b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string clientHostText(const VarnelClient& client) {
  if (!client.server_socket_address) return client.config.server_address;
  const IpAddress& address = client.server_socket_address->address;
  if (address.isIpv4()) return formatSocketAddress(address);
  return "[" + formatSocketAddress(address) + "]";
}

std::uint32_t packIpv4Value(const IpAddress& address) {
  if (!address.isIpv4()) return 0;
  const std::array<std::uint8_t, 16>& b = address.bytes;
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint32_t clientServerPackIpv4(const VarnelClient& client) {
  return client.server_socket_address ? packIpv4Value(client.server_socket_address->address) : 0;
}

}  // namespace varnel
