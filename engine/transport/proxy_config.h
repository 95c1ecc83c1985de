// The client's outbound proxy, as varnel_set_proxy stores it and each dial
// copies it into its options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/secret.h"

namespace varnel {

enum class ProxyKind : std::uint8_t { http_connect = 0, socks4 = 1, socks5 = 2 };

struct ProxyConfig {
  std::string host;                     // an IP literal, never empty when present
  std::optional<std::string> username;  // absent when empty
  std::optional<SecretString> password;  // absent when empty; wiped on release
  std::uint16_t port = 0;
  ProxyKind kind = ProxyKind::http_connect;
  bool present = false;                 // the proxy is used only when set
};

}  // namespace varnel
