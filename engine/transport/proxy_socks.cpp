// SOCKS4 CONNECT with a user id and SOCKS5 CONNECT (RFC 1928) with user
// name and password (RFC 1929).

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "transport/proxy_stream.h"
#include "transport/proxy_tunnel.h"

namespace varnel {

namespace {

// Four decimal parts of 0 to 255, nothing else. A text with more parts is
// refused rather than cut to its first four, which would send the tunnel to
// a host the caller never named.
std::optional<std::array<std::uint8_t, 4>> parseSocks4Target(std::string_view host) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = host.find('.', pos);
    std::string_view text = host.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Each dot-separated part must be a non-empty run of digits. A fifth part ends the parse, as
    // does an empty one, as in "10..0.1"; an empty host fails on its first part.
    if (part >= 4 || text.empty()) {
      return std::nullopt;
    }
    // Leading zeros are part of a decimal number too ("010" is 10); the value
    // stops growing once it is out of range, however many digits follow.
    unsigned value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      // Example: "0255" gives 255, while "99999999999" stops at 256 and is refused just below.
      value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 256u);
    }
    if (value > 255) {
      return std::nullopt;
    }
    out[part++] = static_cast<std::uint8_t>(value);
    if (end == std::string_view::npos) {
      break;
    }
    pos = end + 1;
  }
  // Three parts, as in "10.0.1", are refused as well.
  if (part != 4) {
    return std::nullopt;
  }
  return out;
}

// Strict dotted IPv4: four decimal parts 0 to 255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parseStrictIpv4(std::string_view host) {
  // The parts are parsed first. This second pass only rejects a part longer than one character
  // that starts with 0, so "0" passes and "001" does not.
  auto parts = parseSocks4Target(host);
  if (!parts) {
    return std::nullopt;
  }
  std::size_t pos = 0;
  // The loop ends when pos steps one past the size after the last part.
  while (pos <= host.size()) {
    std::size_t end = host.find('.', pos);
    if (end == std::string_view::npos) {
      end = host.size();
    }
    if (end - pos > 1 && host[pos] == '0') {
      return std::nullopt;
    }
    pos = end + 1;
  }
  return parts;
}

// Writes the port in network order: 443 becomes 0x01 0xBB.
void putPort(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

// Wipes a buffer that held credentials before it is freed.
struct WipeOnExit {
  std::vector<std::uint8_t>& bytes;
  ~WipeOnExit() {
    if (!bytes.empty()) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
    }
  }
};

// Maps reply codes 1 to 8 of the SOCKS5 reply field to their own errors. Any other non-zero code
// becomes RequestRejected.
EngineError socks5ReplyError(std::uint8_t reply) {
  switch (reply) {
    case 0x01:
      return EngineError::GeneralFailure;
    case 0x02:
      return EngineError::NotAllowed;
    case 0x03:
      return EngineError::NetworkUnreachable;
    case 0x04:
      return EngineError::HostUnreachable;
    case 0x05:
      return EngineError::ConnectionRefused;
    case 0x06:
      return EngineError::TtlExpired;
    case 0x07:
      return EngineError::CommandNotSupported;
    case 0x08:
      return EngineError::AddressTypeNotSupported;
    default:
      return EngineError::RequestRejected;
  }
}

}  // namespace

Status negotiateSocks4(platform::SocketHandle fd, const ProxyConfig& proxy, std::string_view target_host,
                       std::uint16_t target_port, const ProxyWait& wait) {
  // A bad target ends here, before the stream exists, so nothing reaches the proxy.
  auto address = parseSocks4Target(target_host);
  if (!address) {
    return EngineError::HostUnreachable;
  }
  const std::string_view user_id = optionalText(proxy.username);
  // The user id travels NUL-terminated; one with a NUL inside would be cut.
  if (user_id.find('\0') != std::string_view::npos) {
    return EngineError::InvalidConfiguration;
  }
  // The request is version 4, command 1 (connect), port, four address bytes, user id and a closing
  // NUL. With no user id it is 9 bytes.
  std::vector<std::uint8_t> request{0x04, 0x01};
  putPort(request, target_port);
  request.insert(request.end(), address->begin(), address->end());
  request.insert(request.end(), user_id.begin(), user_id.end());
  request.push_back(0x00);

  ProxyStream stream(fd, wait);
  if (Status s = stream.send(request); !s) {
    return s;
  }
  // The reply is always eight bytes, and only the first two are examined.
  std::array<std::uint8_t, 8> reply{};
  if (Status s = stream.readExact(reply, EngineError::EndOfStream); !s) {
    return s;
  }
  // A first byte other than 0 is refused. Then 0x5A grants the request, 0x5C and 0x5D are the
  // identd failures, and any other code is a rejection.
  if (reply[0] != 0x00) {
    return EngineError::InvalidResponse;
  }
  switch (reply[1]) {
    case 0x5A:
      return success();
    case 0x5C:
    case 0x5D:
      return EngineError::IdentdFailed;
    default:
      return EngineError::RequestRejected;
  }
}

Status negotiateSocks5(platform::SocketHandle fd, const ProxyConfig& proxy, std::string_view target_host,
                       std::uint16_t target_port, const ProxyWait& wait) {
  ProxyStream stream(fd, wait);
  const std::string_view username = optionalText(proxy.username);
  const std::string_view password = optionalText(proxy.password);
  const bool offer_credentials = !username.empty() && !password.empty();

  // The greeting is version 5, a method count, then the methods. When both credentials are set,
  // 0x02 (user name and password) is listed before 0x00 (no authentication).
  std::vector<std::uint8_t> greeting =
      offer_credentials ? std::vector<std::uint8_t>{0x05, 0x02, 0x02, 0x00} : std::vector<std::uint8_t>{0x05, 0x01, 0x00};
  if (Status s = stream.send(greeting); !s) {
    return s;
  }
  std::array<std::uint8_t, 2> choice{};
  if (Status s = stream.readExact(choice, EngineError::EndOfStream); !s) {
    return s;
  }
  // The version is checked before the method, so a reply of 04 00 gives UnsupportedVersion.
  if (choice[0] != 0x05) {
    return EngineError::UnsupportedVersion;
  }
  const std::uint8_t method = choice[1];
  // A proxy that picks a method we did not offer would have us speak a
  // protocol it expects and we do not; only the offered ones go on.
  const bool offered = method == 0x00 || (offer_credentials && method == 0x02);
  if (method == 0xFF || !offered) {
    return EngineError::AuthMethodRejected;
  }

  if (method == 0x02) {
    // Each length goes in one byte, so 255 is the most. This check runs after the greeting, so the
    // proxy has already seen the greeting when a 256-byte name fails.
    if (username.size() >= 256 || password.size() >= 256) {
      return EngineError::AuthFailed;
    }
    std::vector<std::uint8_t> auth;
    // Declared before any byte is added, so the buffer is wiped on every return below.
    WipeOnExit wipe{auth};
    auth.reserve(3 + username.size() + password.size());
    // Sub-negotiation version 1, then the length-prefixed user name and password. A 5-byte name
    // and a 2-byte password make 10 bytes.
    auth.push_back(0x01);
    auth.push_back(static_cast<std::uint8_t>(username.size()));
    auth.insert(auth.end(), username.begin(), username.end());
    auth.push_back(static_cast<std::uint8_t>(password.size()));
    auth.insert(auth.end(), password.begin(), password.end());
    if (Status s = stream.send(auth); !s) {
      return s;
    }
    std::array<std::uint8_t, 2> verdict{};
    if (Status s = stream.readExact(verdict, EngineError::EndOfStream); !s) {
      return s;
    }
    // The verdict must carry sub-negotiation version 1, and status 0 is the only success.
    if (verdict[0] != 0x01) {
      return EngineError::UnsupportedVersion;
    }
    if (verdict[1] != 0x00) {
      return EngineError::AuthFailed;
    }
  }

  // Version 5, CONNECT, reserved 0, then the address type and the address.
  std::vector<std::uint8_t> request{0x05, 0x01, 0x00};
  if (auto v4 = parseStrictIpv4(target_host)) {
    request.push_back(0x01);
    request.insert(request.end(), v4->begin(), v4->end());
  } else if (auto v6 = platform::parseIpv6Bytes(target_host)) {
    request.push_back(0x04);
    request.insert(request.end(), v6->begin(), v6->end());
  } else {
    // The name's length goes in one byte, so 255 bytes is the longest. A 256-byte name is refused
    // after the greeting has gone out.
    if (target_host.size() > 255) {
      return EngineError::UnsupportedAddressType;
    }
    request.push_back(0x03);
    request.push_back(static_cast<std::uint8_t>(target_host.size()));
    request.insert(request.end(), target_host.begin(), target_host.end());
  }
  putPort(request, target_port);
  if (Status s = stream.send(request); !s) {
    return s;
  }

  // The reply head is version, reply code, reserved byte and address type.
  std::array<std::uint8_t, 4> head{};
  if (Status s = stream.readExact(head, EngineError::EndOfStream); !s) {
    return s;
  }
  if (head[0] != 0x05) {
    return EngineError::UnsupportedVersion;
  }
  if (head[1] != 0x00) {
    return socks5ReplyError(head[1]);
  }
  // The bound address and port are read and dropped, so the next socket byte is the tunnel's
  // first. IPv4 takes 4 + 2 bytes, IPv6 16 + 2, and a name its length byte plus 2; an empty name
  // leaves only the port.
  std::size_t bound_length = 0;
  switch (head[3]) {
    case 0x01:
      bound_length = 4;
      break;
    case 0x04:
      bound_length = 16;
      break;
    case 0x03: {
      std::array<std::uint8_t, 1> length{};
      if (Status s = stream.readExact(length, EngineError::EndOfStream); !s) {
        return s;
      }
      bound_length = length[0];
      break;
    }
    default:
      return EngineError::UnsupportedAddressType;
  }
  // 257 bytes hold the longest name plus the two port bytes.
  std::array<std::uint8_t, 255 + 2> bound{};
  return stream.readExact(std::span(bound).first(bound_length + 2), EngineError::EndOfStream);
}

}  // namespace varnel
