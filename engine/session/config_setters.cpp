/*
 * Applies the setter rules to a ClientConfig: an empty or zero value clears a setting, anything
 * else is copied in, and out-of-range numbers are ignored. Copies are built before they replace
 * the old value, and a bad_alloc is caught and dropped. The optional static_ip and identity blocks
 * are created by the first stored value, never by a clear.
 */
#include "session/config_setters.h"

#include <new>
#include <vector>

namespace varnel {
namespace {

// Creates an empty static_ip block on first use; nothing in these setters removes it again.
StaticIpConfig& ensureStaticIp(ClientConfig& config) {
  if (!config.static_ip) config.static_ip.emplace();
  return *config.static_ip;
}

// A field of an optional block. A clearing value empties the field only when
// the block exists, so clearing never makes an absent block appear; any
// other value makes the block exist first. When the copy cannot be
// allocated the field keeps its value (the block may have become present).
template <typename Block, typename T, typename V>
void storeInBlock(std::optional<Block>& block, std::optional<T> Block::*field, bool clears, const V& value) {
  if (clears) {
    if (block) ((*block).*field).reset();
    return;
  }
  try {
    if (!block) block.emplace();
    // The copy is made before the assignment, so a throw leaves the old field intact. The block,
    // though, stays present if the emplace above already ran.
    T copy(value);
    (*block).*field = std::move(copy);
  } catch (const std::bad_alloc&) {
  }
}

// Only the space character is trimmed; tabs and other blanks stay part of the item.
std::string_view trimSpaces(std::string_view item) {
  while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
  while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
  return item;
}

}  // namespace

void replaceText(std::optional<std::string>& field, std::string_view text) {
  if (text.empty()) {
    field.reset();
    return;
  }
  try {
    std::string copy(text);
    // Same order as storeInBlock: copy first, then move in, so a failed allocation keeps the
    // previous text.
    field = std::move(copy);
  } catch (const std::bad_alloc&) {
  }
}

void replaceStaticText(ClientConfig& config, std::optional<std::string> StaticIpConfig::*field,
                       std::string_view text) {
  storeInBlock(config.static_ip, field, text.empty(), text);
}

void replaceIdentityText(ClientConfig& config, std::optional<std::string> ClientIdentity::*field,
                         std::string_view text) {
  storeInBlock(config.identity, field, text.empty(), text);
}

void setIdentityNumber(ClientConfig& config, std::optional<std::uint32_t> ClientIdentity::*field,
                       std::uint32_t value) {
  storeInBlock(config.identity, field, value == 0, value);
}

void setOsInfo(ClientConfig& config, std::string_view name, std::string_view version, std::string_view title) {
  // The three OS texts go together: any empty one clears all three, and clearing never creates the
  // identity block.
  if (name.empty() || version.empty() || title.empty()) {
    if (config.identity) {
      config.identity->os_name.reset();
      config.identity->os_version.reset();
      config.identity->os_title.reset();
    }
    return;
  }
  replaceIdentityText(config, &ClientIdentity::os_name, name);
  replaceIdentityText(config, &ClientIdentity::os_version, version);
  replaceIdentityText(config, &ClientIdentity::os_title, title);
}

void setProxy(ClientConfig& config, std::int32_t type, std::string_view host, std::uint16_t port,
              std::string_view username, std::string_view password) {
  // No type or no host means no proxy: the whole ProxyConfig resets to its defaults, so present
  // becomes false.
  if (type == 0 || host.empty()) {
    config.proxy = ProxyConfig{};
    return;
  }
  ProxyKind kind;
  if (type == 1) {
    kind = ProxyKind::http_connect;
  } else if (type == 2) {
    kind = ProxyKind::socks5;
  } else {
    // A non-empty host with a type other than 1 or 2 leaves the previous proxy untouched.
    return;
  }
  try {
    // Built whole in a local and moved in at the end, so an allocation failure leaves the old
    // proxy. An empty username or password stays absent rather than empty.
    ProxyConfig proxy;
    proxy.host.assign(host);
    if (!username.empty()) proxy.username.emplace(username);
    if (!password.empty()) proxy.password.emplace(password);
    proxy.port = port;
    proxy.kind = kind;
    proxy.present = true;
    config.proxy = std::move(proxy);
  } catch (const std::bad_alloc&) {
  }
}

void setDnsServers(ClientConfig& config, std::string_view list) {
  if (list.empty()) {
    // Clearing empties the list but keeps the block, and never creates one.
    if (config.static_ip) config.static_ip->dns_servers.clear();
    return;
  }
  try {
    StaticIpConfig& block = ensureStaticIp(config);
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = list.find(',', start);
      std::string_view item =
          trimSpaces(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!item.empty()) items.emplace_back(item);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // The new list is assembled apart and swapped in, so a failure midway keeps the old list.
    block.dns_servers.swap(items);
  } catch (const std::bad_alloc&) {
  }
}

void setStaticIpv6Prefix(ClientConfig& config, std::uint8_t prefix) {
  try {
    // Any prefix, 0 included, is stored and makes the block present.
    ensureStaticIp(config).static_ipv6_prefix = prefix;
  } catch (const std::bad_alloc&) {
  }
}

void setMtu(ClientConfig& config, std::uint16_t mtu) {
  // Bounds are inclusive: 576 and 9000 are stored, while 575 and 9001 are ignored without any
  // report.
  if (mtu >= 576 && mtu <= 9000) config.mtu = mtu;
}

bool setMaxConnections(ClientConfig& config, std::uint8_t count) {
  if (count < 1 || count > 32) return false;
  config.max_connections = count;
  return true;
}

void setIpVersion(ClientConfig& config, std::int32_t version) {
  if (version == 4 || version == 6) {
    config.ip_version = static_cast<std::uint8_t>(version);
  } else {
    config.ip_version.reset();
  }
}

void setPlainPassword(ClientConfig& config) {
  if (config.auth_kind == AuthKind::password) config.auth_kind = AuthKind::plain_password;
}

}  // namespace varnel
