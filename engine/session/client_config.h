// ClientConfig: everything a handle is configured with, filled by the create
// functions and the setters and read by the connect sequence and the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "transport/http_request.h"  // the request paths and content types
#include "transport/proxy_config.h"

namespace varnel {

enum class AuthKind : std::uint8_t { password = 0, plain_password = 1, certificate = 2, anonymous = 3 };

// Values the login sends for identity fields that were never set.
inline constexpr std::string_view kDefaultClientStr = "Varnel VPN Client";
inline constexpr std::string_view kDefaultOsName = "Windows";
inline constexpr std::string_view kDefaultOsVersion = "10.0";
inline constexpr std::string_view kDefaultOsTitle = "Windows 10";
inline constexpr std::uint64_t kDefaultPencoreMax = 1024;
inline constexpr std::string_view kDefaultClientHostname = "tolv-client";
inline constexpr std::uint32_t kDefaultClientVer = 444;
inline constexpr std::uint32_t kDefaultClientBuild = 9807;

// The client identity block. Every absent field reads as its default, so a
// block with nothing set behaves like no block. Only client_str, the OS
// fields, client_ver and client_build have setters.
struct ClientIdentity {
  std::optional<std::string> client_str;
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> os_title;
  std::optional<std::string> pack_request_path;
  std::optional<std::string> signature_request_path;
  std::optional<std::string> signature_content_type;
  std::optional<std::string> pack_content_type;
  std::optional<std::uint64_t> pencore_max;
  // Absent: the transport's built-in signature image.
  std::optional<std::vector<std::uint8_t>> signature_body;
  std::optional<std::string> client_hostname;
  std::optional<std::uint32_t> client_ver;
  std::optional<std::uint32_t> client_build;
};

// Readers of the identity block; each falls back to the default.
std::string_view identityClientStr(const std::optional<ClientIdentity>& identity);
std::string_view identityOsName(const std::optional<ClientIdentity>& identity);
std::string_view identityOsVersion(const std::optional<ClientIdentity>& identity);
std::string_view identityOsTitle(const std::optional<ClientIdentity>& identity);
std::string_view identityPackRequestPath(const std::optional<ClientIdentity>& identity);
std::string_view identitySignatureRequestPath(const std::optional<ClientIdentity>& identity);
std::string_view identitySignatureContentType(const std::optional<ClientIdentity>& identity);
std::string_view identityPackContentType(const std::optional<ClientIdentity>& identity);
std::uint64_t identityPencoreMax(const std::optional<ClientIdentity>& identity);
std::string_view identityClientHostname(const std::optional<ClientIdentity>& identity);
std::uint32_t identityClientVer(const std::optional<ClientIdentity>& identity);
std::uint32_t identityClientBuild(const std::optional<ClientIdentity>& identity);

// Static addressing. Present as a whole once any of its setters stored
// something; its readers treat "present with nothing set" differently from
// absent. The texts are kept as given and parsed by their readers.
struct StaticIpConfig {
  std::optional<std::string> static_ipv4;
  std::optional<std::string> static_ipv4_netmask;
  std::optional<std::string> static_ipv4_gateway;
  std::optional<std::string> static_ipv6;
  std::optional<std::string> static_ipv6_gateway;
  std::vector<std::string> dns_servers;
  std::optional<std::uint8_t> static_ipv6_prefix;
};

// password and plain_password: username and password; certificate: the two
// PEM buffers; anonymous: nothing.
struct Credentials {
  std::string username;
  SecretString password;
  std::vector<std::uint8_t> cert_pem;
  SecretBytes key_pem;
};

struct ClientConfig {
  std::string server_address;  // never empty; checked by the connect sequence
  std::optional<std::string> hostname;
  std::optional<ClientIdentity> identity;
  std::string hub;  // never empty
  Credentials credentials;
  AuthKind auth_kind = AuthKind::anonymous;
  ProxyConfig proxy;  // absent unless proxy.present
  std::optional<StaticIpConfig> static_ip;
  std::optional<std::string> ipv4_include;
  std::optional<std::string> ipv4_exclude;  // stored, read by nothing
  std::optional<std::string> ipv6_include;
  std::optional<std::string> ipv6_exclude;  // stored, read by nothing
  bool default_route = true;
  bool accept_pushed_routes = true;  // stored, read by nothing
  bool enable_custom_routes = false;
  std::uint32_t garp_interval = 10000;
  std::uint32_t reconnect_max_attempts = 0;  // 0: no limit
  std::uint32_t reconnect_initial_delay_ms = 1000;
  std::uint32_t reconnect_max_delay_ms = 60000;
  float reconnect_backoff = 2.0f;
  bool reconnect_enabled = true;
  std::uint32_t connect_timeout = 30000;
  std::uint32_t read_timeout = 60000;  // each read of the handshake
  std::uint32_t keepalive_interval = 10000;
  std::optional<std::int32_t> tunnel_fd;
  std::optional<std::int32_t> tunnel_rx_fd;
  std::optional<std::int32_t> tunnel_tx_fd;
  std::uint16_t mtu = 1400;  // stored, read by nothing
  std::uint16_t port = 0;
  bool half_connection = false;
  bool qos = true;
  bool verify_certificate = true;
  bool udp_acceleration = false;
  bool use_compress = false;
  std::optional<std::uint8_t> ip_version;  // 4 or 6; absent: both families
  bool use_encrypt = true;
  std::uint8_t max_connections = 1;  // 1..32
  bool tcp_nodelay = true;
  // The cluster probe's answer that identifies the service's probe
  // endpoint: its status and its Content-Length. No setter writes them.
  std::uint16_t cluster_probe_status = 200;
  std::uint32_t cluster_probe_content_length = 15;
};

}  // namespace varnel
