// Setter rules, exercised through the exported functions on a real handle.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/client.h"
#include "varnel.h"

namespace varnel {
namespace {

// Lets a Handle free the record through varnel_destroy, the same path a host uses.
struct ClientDeleter {
  void operator()(VarnelClient* c) const { varnel_destroy(c); }
};
using Handle = std::unique_ptr<VarnelClient, ClientDeleter>;

// Created with a username and password, so auth_kind starts as password; the plain-password row
// relies on that.
Handle freshClient() { return Handle(varnel_create("192.0.2.10", 443, "HUB", "user", "pw")); }

// One range check. set changes a handle, read pulls one number out of its config, and expected is
// the number it must give. Booleans and enums are compared as long too.
struct RangeRow {
  const char* name;
  std::function<void(VarnelClient*)> set;
  std::function<long(const ClientConfig&)> read;
  long expected;
};

// Defaults, inclusive bounds and clearing values of the numeric and flag setters. The
// max-connections rows store a valid count first, so an ignored call is seen to keep it rather
// than reset it to 1.
TEST(Setters, RangesAndDefaults) {
  const RangeRow rows[] = {
      {"mtu default", [](VarnelClient*) {}, [](const ClientConfig& c) { return long(c.mtu); }, 1400},
      {"mtu 575 ignored", [](VarnelClient* h) { varnel_set_mtu(h, 575); },
       [](const ClientConfig& c) { return long(c.mtu); }, 1400},
      {"mtu 576 stored", [](VarnelClient* h) { varnel_set_mtu(h, 576); },
       [](const ClientConfig& c) { return long(c.mtu); }, 576},
      {"mtu 9000 stored", [](VarnelClient* h) { varnel_set_mtu(h, 9000); },
       [](const ClientConfig& c) { return long(c.mtu); }, 9000},
      {"mtu 9001 ignored", [](VarnelClient* h) { varnel_set_mtu(h, 9001); },
       [](const ClientConfig& c) { return long(c.mtu); }, 1400},
      {"max connections default", [](VarnelClient*) {},
       [](const ClientConfig& c) { return long(c.max_connections); }, 1},
      {"max connections 0 ignored", [](VarnelClient* h) { varnel_set_max_connections(h, 8); varnel_set_max_connections(h, 0); },
       [](const ClientConfig& c) { return long(c.max_connections); }, 8},
      {"max connections 33 ignored", [](VarnelClient* h) { varnel_set_max_connections(h, 8); varnel_set_max_connections(h, 33); },
       [](const ClientConfig& c) { return long(c.max_connections); }, 8},
      {"max connections 1", [](VarnelClient* h) { varnel_set_max_connections(h, 5); varnel_set_max_connections(h, 1); },
       [](const ClientConfig& c) { return long(c.max_connections); }, 1},
      {"max connections 32", [](VarnelClient* h) { varnel_set_max_connections(h, 32); },
       [](const ClientConfig& c) { return long(c.max_connections); }, 32},
      {"ip version 4", [](VarnelClient* h) { varnel_set_ip_version(h, 4); },
       [](const ClientConfig& c) { return long(c.ip_version.value_or(0)); }, 4},
      {"ip version 6", [](VarnelClient* h) { varnel_set_ip_version(h, 6); },
       [](const ClientConfig& c) { return long(c.ip_version.value_or(0)); }, 6},
      {"ip version 5 clears a 4", [](VarnelClient* h) { varnel_set_ip_version(h, 4); varnel_set_ip_version(h, 5); },
       [](const ClientConfig& c) { return long(c.ip_version.has_value()); }, 0},
      {"connect timeout any", [](VarnelClient* h) { varnel_set_connect_timeout(h, 0); },
       [](const ClientConfig& c) { return long(c.connect_timeout); }, 0},
      {"connect timeout default", [](VarnelClient*) {},
       [](const ClientConfig& c) { return long(c.connect_timeout); }, 30000},
      {"read timeout", [](VarnelClient* h) { varnel_set_read_timeout(h, 5); },
       [](const ClientConfig& c) { return long(c.read_timeout); }, 5},
      {"keepalive stored as given", [](VarnelClient* h) { varnel_set_keepalive_interval(h, 10); },
       [](const ClientConfig& c) { return long(c.keepalive_interval); }, 10},
      {"garp interval", [](VarnelClient* h) { varnel_set_garp_interval(h, 2500); },
       [](const ClientConfig& c) { return long(c.garp_interval); }, 2500},
      {"reconnect attempts", [](VarnelClient* h) { varnel_set_reconnect(h, false, 7); },
       [](const ClientConfig& c) { return long(c.reconnect_max_attempts * 10 + c.reconnect_enabled); }, 70},
      {"client ver 0 clears 500", [](VarnelClient* h) { varnel_set_client_ver(h, 500); varnel_set_client_ver(h, 0); },
       [](const ClientConfig& c) { return long(identityClientVer(c.identity)); }, 444},
      {"client ver stored", [](VarnelClient* h) { varnel_set_client_ver(h, 500); },
       [](const ClientConfig& c) { return long(identityClientVer(c.identity)); }, 500},
      {"client build default", [](VarnelClient*) {},
       [](const ClientConfig& c) { return long(identityClientBuild(c.identity)); }, 9807},
      {"client build stored", [](VarnelClient* h) { varnel_set_client_build(h, 1); },
       [](const ClientConfig& c) { return long(identityClientBuild(c.identity)); }, 1},
      {"plain password from password", [](VarnelClient* h) { varnel_set_plain_password(h); },
       [](const ClientConfig& c) { return long(c.auth_kind); }, long(AuthKind::plain_password)},
      {"tunnel fds argument order", [](VarnelClient* h) { varnel_set_tunnel_fds(h, 11, 22); },
       [](const ClientConfig& c) { return long(*c.tunnel_tx_fd * 100 + *c.tunnel_rx_fd); }, 1122},
      {"tunnel fd", [](VarnelClient* h) { varnel_set_tunnel_fd(h, -3); },
       [](const ClientConfig& c) { return long(*c.tunnel_fd); }, -3},
      {"encryption off is stored", [](VarnelClient* h) { varnel_set_encryption(h, false); },
       [](const ClientConfig& c) { return long(c.use_encrypt); }, 0},
      {"compression", [](VarnelClient* h) { varnel_set_compression(h, true); },
       [](const ClientConfig& c) { return long(c.use_compress); }, 1},
      {"verify certificate", [](VarnelClient* h) { varnel_set_verify_certificate(h, false); },
       [](const ClientConfig& c) { return long(c.verify_certificate); }, 0},
      {"default route", [](VarnelClient* h) { varnel_set_default_route(h, false); },
       [](const ClientConfig& c) { return long(c.default_route); }, 0},
      {"accept pushed routes", [](VarnelClient* h) { varnel_set_accept_pushed_routes(h, false); },
       [](const ClientConfig& c) { return long(c.accept_pushed_routes); }, 0},
      {"custom routes", [](VarnelClient* h) { varnel_set_enable_custom_routes(h, true); },
       [](const ClientConfig& c) { return long(c.enable_custom_routes); }, 1},
      {"half connection", [](VarnelClient* h) { varnel_set_half_connection(h, true); },
       [](const ClientConfig& c) { return long(c.half_connection); }, 1},
      {"qos", [](VarnelClient* h) { varnel_set_qos(h, false); }, [](const ClientConfig& c) { return long(c.qos); }, 0},
      {"udp acceleration", [](VarnelClient* h) { varnel_set_udp_acceleration(h, true); },
       [](const ClientConfig& c) { return long(c.udp_acceleration); }, 1},
      {"tcp nodelay", [](VarnelClient* h) { varnel_set_tcp_nodelay(h, false); },
       [](const ClientConfig& c) { return long(c.tcp_nodelay); }, 0},
      {"static ipv6 prefix makes the block present", [](VarnelClient* h) { varnel_set_static_ipv6_prefix(h, 64); },
       [](const ClientConfig& c) { return long(c.static_ip ? *c.static_ip->static_ipv6_prefix : -1); }, 64},
  };
  // A new handle per row keeps one row's setting from leaking into the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Handle client = freshClient();
    // Stops the row if the create call returned null, before the handle is used.
    ASSERT_TRUE(client);
    row.set(client.get());
    // Some rows pack two fields into one number. Tunnel fds (11, 22) read as tx*100+rx = 1122,
    // which shows the first argument is the send descriptor. Reconnect (false, 7) reads as 7*10+0
    // = 70.
    EXPECT_EQ(row.read(client->config), row.expected);
  }
}

// varnel_set_plain_password changes only the password kind; anonymous and certificate handles keep
// theirs.
TEST(Setters, PlainPasswordLeavesOtherKinds) {
  Handle anonymous(varnel_create_anonymous("192.0.2.1", 443, "HUB"));
  varnel_set_plain_password(anonymous.get());
  EXPECT_EQ(anonymous->config.auth_kind, AuthKind::anonymous);
  // One byte fills both PEM buffers; the test looks only at auth_kind afterwards.
  const std::uint8_t pem[] = {'x'};
  Handle cert(varnel_create_certificate("192.0.2.1", 443, "HUB", pem, 1, pem, 1));
  varnel_set_plain_password(cert.get());
  EXPECT_EQ(cert->config.auth_kind, AuthKind::certificate);
}

// Like RangeRow, but for optional texts; nullopt as expected means the field must be absent.
struct TextRow {
  const char* name;
  std::function<void(VarnelClient*)> set;
  std::function<std::optional<std::string>(const ClientConfig&)> read;
  std::optional<std::string> expected;
};

// Returns the marker "<no block>" when static_ip itself is absent. A row can then tell a missing
// block from a present block whose field is unset.
std::optional<std::string> staticField(const ClientConfig& c, std::optional<std::string> StaticIpConfig::*f) {
  if (!c.static_ip) return std::string("<no block>");
  return (*c.static_ip).*f;
}

// Text setters: an empty text and NULL both clear, texts are stored without parsing, and static
// fields create their block only when something is stored.
TEST(Setters, Texts) {
  const TextRow rows[] = {
      {"hostname stored", [](VarnelClient* h) { varnel_set_hostname(h, "vpn.example"); },
       [](const ClientConfig& c) { return c.hostname; }, "vpn.example"},
      {"hostname empty clears", [](VarnelClient* h) { varnel_set_hostname(h, "a"); varnel_set_hostname(h, ""); },
       [](const ClientConfig& c) { return c.hostname; }, std::nullopt},
      {"hostname NULL clears", [](VarnelClient* h) { varnel_set_hostname(h, "a"); varnel_set_hostname(h, nullptr); },
       [](const ClientConfig& c) { return c.hostname; }, std::nullopt},
      {"client str", [](VarnelClient* h) { varnel_set_client_str(h, "Mine"); },
       [](const ClientConfig& c) { return std::string(identityClientStr(c.identity)); }, "Mine"},
      {"client str cleared gives the default", [](VarnelClient* h) { varnel_set_client_str(h, "Mine"); varnel_set_client_str(h, ""); },
       [](const ClientConfig& c) { return std::string(identityClientStr(c.identity)); }, "Varnel VPN Client"},
      {"os info stored", [](VarnelClient* h) { varnel_set_os_info(h, "Linux", "6.1", "Debian 12"); },
       [](const ClientConfig& c) {
         // The three OS readers are joined with "|" so one comparison covers all three.
         return std::string(identityOsName(c.identity)) + "|" + std::string(identityOsVersion(c.identity)) + "|" +
                std::string(identityOsTitle(c.identity));
       },
       "Linux|6.1|Debian 12"},
      {"one empty os text clears all three", [](VarnelClient* h) {
         // Sets all three, then passes one empty text, which must put all three back to their
         // defaults.
         varnel_set_os_info(h, "Linux", "6.1", "Debian 12");
         varnel_set_os_info(h, "Linux", "", "Debian 12");
       },
       [](const ClientConfig& c) {
         return std::string(identityOsName(c.identity)) + "|" + std::string(identityOsVersion(c.identity)) + "|" +
                std::string(identityOsTitle(c.identity));
       },
       "Windows|10.0|Windows 10"},
      {"ipv4 include kept as given", [](VarnelClient* h) { varnel_set_ipv4_include(h, "10.0.0.0/8, junk"); },
       [](const ClientConfig& c) { return c.ipv4_include; }, "10.0.0.0/8, junk"},
      {"ipv4 exclude", [](VarnelClient* h) { varnel_set_ipv4_exclude(h, "x"); },
       [](const ClientConfig& c) { return c.ipv4_exclude; }, "x"},
      {"ipv6 include", [](VarnelClient* h) { varnel_set_ipv6_include(h, "::/0"); },
       [](const ClientConfig& c) { return c.ipv6_include; }, "::/0"},
      {"ipv6 exclude cleared", [](VarnelClient* h) { varnel_set_ipv6_exclude(h, "x"); varnel_set_ipv6_exclude(h, ""); },
       [](const ClientConfig& c) { return c.ipv6_exclude; }, std::nullopt},
      {"static ipv4 empty on fresh handle leaves no block", [](VarnelClient* h) { varnel_set_static_ipv4(h, ""); },
       [](const ClientConfig& c) { return staticField(c, &StaticIpConfig::static_ipv4); }, "<no block>"},
      {"static ipv4 stored unparsed", [](VarnelClient* h) { varnel_set_static_ipv4(h, "10.0..5"); },
       [](const ClientConfig& c) { return staticField(c, &StaticIpConfig::static_ipv4); }, "10.0..5"},
      {"static ipv4 cleared keeps the block", [](VarnelClient* h) { varnel_set_static_ipv4(h, "1"); varnel_set_static_ipv4(h, ""); },
       [](const ClientConfig& c) { return staticField(c, &StaticIpConfig::static_ipv4); }, std::nullopt},
      {"static netmask", [](VarnelClient* h) { varnel_set_static_ipv4_netmask(h, "255.0.0.0"); },
       [](const ClientConfig& c) { return staticField(c, &StaticIpConfig::static_ipv4_netmask); }, "255.0.0.0"},
      {"static gateway", [](VarnelClient* h) { varnel_set_static_ipv4_gateway(h, "10.0.0.1"); },
       [](const ClientConfig& c) { return staticField(c, &StaticIpConfig::static_ipv4_gateway); }, "10.0.0.1"},
      {"static ipv6", [](VarnelClient* h) { varnel_set_static_ipv6(h, "2001:db8::2"); },
       [](const ClientConfig& c) { return staticField(c, &StaticIpConfig::static_ipv6); }, "2001:db8::2"},
      {"static ipv6 gateway", [](VarnelClient* h) { varnel_set_static_ipv6_gateway(h, "fe80::1"); },
       [](const ClientConfig& c) { return staticField(c, &StaticIpConfig::static_ipv6_gateway); }, "fe80::1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Handle client = freshClient();
    row.set(client.get());
    EXPECT_EQ(row.read(client->config), row.expected);
  }
}

// The setter must store a copy: overwriting the caller's buffer afterwards leaves the stored
// hostname alone.
TEST(Setters, TextsAreCopies) {
  Handle client = freshClient();
  std::string text = "vpn.example";
  varnel_set_hostname(client.get(), text.c_str());
  text.assign("overwritten");
  EXPECT_EQ(client->config.hostname, "vpn.example");
}

// block_present says whether static_ip must exist after the call; servers is checked only when it
// does.
struct DnsRow {
  const char* name;
  const char* text;
  bool block_present;
  std::vector<std::string> servers;
};

// DNS list parsing: spaces around items and empty items drop out, items are not validated, and
// tabs are kept.
TEST(Setters, DnsServers) {
  const DnsRow rows[] = {
      {"blanks, commas and a final comma", " 10.0.0.1 , ,10.0.0.2,", true, {"10.0.0.1", "10.0.0.2"}},
      {"only blanks and commas", " , ,  ,", true, {}},
      {"empty on a fresh handle", "", false, {}},
      {"items are not checked", "dns.example,  x  ", true, {"dns.example", "x"}},
      {"tabs are not trimmed", "\t1.1.1.1", true, {"\t1.1.1.1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Handle client = freshClient();
    varnel_set_dns_servers(client.get(), row.text);
    // ASSERT so a wrong block state stops the row before dns_servers is read through static_ip.
    ASSERT_EQ(client->config.static_ip.has_value(), row.block_present);
    if (row.block_present) {
      EXPECT_EQ(client->config.static_ip->dns_servers, row.servers);
    }
  }
  // Clearing a stored list empties it but leaves the block present, unlike an empty call on a
  // fresh handle.
  Handle client = freshClient();
  varnel_set_dns_servers(client.get(), "1.1.1.1");
  varnel_set_dns_servers(client.get(), "");
  ASSERT_TRUE(client->config.static_ip);
  EXPECT_TRUE(client->config.static_ip->dns_servers.empty());
}

// Proxy rules: types 1 and 2 map to HTTP CONNECT and SOCKS5, and empty credentials stay absent.
// Port 0 is kept, an unknown type with a host changes nothing, and type 0 or an empty host clears.
TEST(Setters, Proxy) {
  struct Row {
    const char* name;
    std::function<void(VarnelClient*)> set;
    bool present;
    ProxyKind kind;
    const char* host;
    std::uint16_t port;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  const Row rows[] = {
      {"http connect without credentials", [](VarnelClient* h) { varnel_set_proxy(h, 1, "127.0.0.1", 3128, "", ""); },
       true, ProxyKind::http_connect, "127.0.0.1", 3128, std::nullopt, std::nullopt},
      {"socks5 with credentials", [](VarnelClient* h) { varnel_set_proxy(h, 2, "::1", 1080, "u", "p"); }, true,
       ProxyKind::socks5, "::1", 1080, "u", "p"},
      {"port 0 stored", [](VarnelClient* h) { varnel_set_proxy(h, 1, "127.0.0.1", 0, nullptr, nullptr); }, true,
       ProxyKind::http_connect, "127.0.0.1", 0, std::nullopt, std::nullopt},
      {"type 3 with a host leaves it unchanged", [](VarnelClient* h) {
         // The first call sets a SOCKS5 proxy; the second, with type 3 and a host, must leave it
         // exactly as it was.
         varnel_set_proxy(h, 2, "127.0.0.2", 1080, "", "");
         varnel_set_proxy(h, 3, "127.0.0.9", 9, "x", "y");
       },
       true, ProxyKind::socks5, "127.0.0.2", 1080, std::nullopt, std::nullopt},
      {"type 3 with an empty host clears", [](VarnelClient* h) {
         // An empty host clears even with an unknown type, because that check comes before the
         // type is looked at.
         varnel_set_proxy(h, 2, "127.0.0.2", 1080, "", "");
         varnel_set_proxy(h, 3, "", 9, "x", "y");
       },
       false, ProxyKind::http_connect, "", 0, std::nullopt, std::nullopt},
      {"type 0 clears", [](VarnelClient* h) {
         // Type 0 clears even though a host is given.
         varnel_set_proxy(h, 1, "127.0.0.2", 1080, "", "");
         varnel_set_proxy(h, 0, "127.0.0.3", 1, "", "");
       },
       false, ProxyKind::http_connect, "", 0, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Handle client = freshClient();
    row.set(client.get());
    const ProxyConfig& proxy = client->config.proxy;
    ASSERT_EQ(proxy.present, row.present);
    // For a cleared proxy only present is checked; the row's other fields are placeholders.
    if (!row.present) continue;
    EXPECT_EQ(proxy.kind, row.kind);
    EXPECT_EQ(proxy.host, row.host);
    EXPECT_EQ(proxy.port, row.port);
    EXPECT_EQ(proxy.username, row.user);
    // Presence is compared first, so the value check below runs only when both sides hold a
    // password.
    ASSERT_EQ(proxy.password.has_value(), row.password.has_value());
    // The password is a SecretString, so it is compared through view().
    if (row.password) EXPECT_EQ(proxy.password->view(), *row.password);
  }
}

// The boolean these two setters return reports only whether a handle was passed: an out-of-range
// value is ignored yet still returns true.
TEST(Setters, MtuAndConnectionCountReportOnlyTheHandle) {
  struct Row {
    const char* name;
    bool with_handle;
    bool (*set)(VarnelClient*);
    bool expected;
  };
  const Row rows[] = {
      {"mtu in range", true, [](VarnelClient* h) { return varnel_set_mtu(h, 1500); }, true},
      {"mtu out of range", true, [](VarnelClient* h) { return varnel_set_mtu(h, 9001); }, true},
      {"mtu without handle", false, [](VarnelClient* h) { return varnel_set_mtu(h, 1500); }, false},
      {"connections in range", true, [](VarnelClient* h) { return varnel_set_max_connections(h, 4); }, true},
      {"connections out of range", true, [](VarnelClient* h) { return varnel_set_max_connections(h, 0); }, true},
      {"connections without handle", false, [](VarnelClient* h) { return varnel_set_max_connections(h, 4); },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty Handle hands nullptr to the setter, and unique_ptr does not call the deleter on
    // null.
    Handle client = row.with_handle ? freshClient() : Handle();
    EXPECT_EQ(row.set(client.get()), row.expected);
  }
}

// Each exported function here must return quietly on a null handle; the test passes if nothing
// crashes.
TEST(Setters, NullHandleIsHarmless) {
  varnel_set_mtu(nullptr, 1000);
  varnel_set_hostname(nullptr, "x");
  varnel_set_os_info(nullptr, "a", "b", "c");
  varnel_set_proxy(nullptr, 1, "127.0.0.1", 1, "", "");
  varnel_set_dns_servers(nullptr, "1.1.1.1");
  varnel_set_event_callback(nullptr, nullptr, nullptr);
  varnel_set_reconnect(nullptr, true, 1);
  SUCCEED();
}

}  // namespace
}  // namespace varnel
