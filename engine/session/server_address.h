// Text forms of the server in use: the socket-address text and the host text
// that names the server in the login's requests. The login, the redirect,
// UDP acceleration and the additional connections all read them.
#pragma once

#include <cstdint>
#include <string>

#include "base/ip_address.h"

struct VarnelClient;

namespace varnel {

// IPv4: dotted decimal without port. IPv6: eight groups of four lower-case
// hexadecimal digits, no compression, brackets, port or scope.
std::string formatSocketAddress(const IpAddress& address);

// The host text of a client: the recorded server address (an IPv6 one in
// square brackets) or, when none is recorded, server_address as configured.
std::string clientHostText(const VarnelClient& client);

// The recorded server's IPv4 address the way Packs carry it: the first
// dotted part in the least significant byte; 0 when none or IPv6.
std::uint32_t packIpv4Value(const IpAddress& address);
std::uint32_t clientServerPackIpv4(const VarnelClient& client);

}  // namespace varnel
