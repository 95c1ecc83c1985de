// The rules the configuration setters apply. Each leaves the setting as it
// was when memory for a copy runs out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/client_config.h"

namespace varnel {

// An empty text clears the field; otherwise the field holds a copy.
void replaceText(std::optional<std::string>& field, std::string_view text);
// Same for a field of static_ip: an empty text clears it only when the block
// is present; a non-empty one makes the block present first.
void replaceStaticText(ClientConfig& config, std::optional<std::string> StaticIpConfig::*field,
                       std::string_view text);
// Identity texts (client_str, OS fields) live in the identity block, which
// becomes present when something is stored in it.
void replaceIdentityText(ClientConfig& config, std::optional<std::string> ClientIdentity::*field,
                         std::string_view text);
void setIdentityNumber(ClientConfig& config, std::optional<std::uint32_t> ClientIdentity::*field,
                       std::uint32_t value);  // 0 clears

void setOsInfo(ClientConfig& config, std::string_view name, std::string_view version, std::string_view title);
void setProxy(ClientConfig& config, std::int32_t type, std::string_view host, std::uint16_t port,
              std::string_view username, std::string_view password);
void setDnsServers(ClientConfig& config, std::string_view comma_separated_list);
void setStaticIpv6Prefix(ClientConfig& config, std::uint8_t prefix);

void setMtu(ClientConfig& config, std::uint16_t mtu);
// False (nothing stored) for a count outside 1..32.
bool setMaxConnections(ClientConfig& config, std::uint8_t count);
void setIpVersion(ClientConfig& config, std::int32_t version);
void setPlainPassword(ClientConfig& config);

}  // namespace varnel
