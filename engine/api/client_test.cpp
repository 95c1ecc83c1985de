// Create, destroy, queries and the diagnostic exports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "api/fake_connect_steps.h"
#include "base/log_capture.h"
#include "transport/tcp_dial_slot.h"
#include "varnel.h"

namespace varnel {
namespace {

// One create case: a factory calling a C export, whether a handle should come back, and the auth
// kind, which is checked only when one does.
struct CreateRow {
  const char* name;
  VarnelClient* (*make)();
  bool created;
  AuthKind kind;
};

// Five bytes with a NUL in the middle, so the copies can only be bounded by the lengths passed in,
// not by a terminator.
const std::uint8_t kPem[] = {'-', '-', 0, '-', '-'};  // holds a NUL byte

// Covers each create export, each required argument given as empty or NULL, and shows that an
// empty or NULL password, and port 0 with an unparsed server, still create a handle.
TEST(Create, EveryKindAndItsRefusals) {
  const CreateRow rows[] = {
      {"password", [] { return varnel_create("192.0.2.1", 443, "HUB", "user", "pw"); }, true, AuthKind::password},
      {"empty password is fine", [] { return varnel_create("192.0.2.1", 443, "HUB", "user", ""); }, true,
       AuthKind::password},
      {"NULL password is fine", [] { return varnel_create("192.0.2.1", 443, "HUB", "user", nullptr); }, true,
       AuthKind::password},
      {"empty user", [] { return varnel_create("192.0.2.1", 443, "HUB", "", "pw"); }, false, AuthKind::password},
      {"NULL user", [] { return varnel_create("192.0.2.1", 443, "HUB", nullptr, "pw"); }, false, AuthKind::password},
      {"empty hub", [] { return varnel_create("192.0.2.1", 443, "", "user", "pw"); }, false, AuthKind::password},
      {"NULL server", [] { return varnel_create(nullptr, 443, "HUB", "user", "pw"); }, false, AuthKind::password},
      {"port 0 and an unchecked server", [] { return varnel_create("not an ip", 0, "HUB", "u", "p"); }, true,
       AuthKind::password},
      {"anonymous", [] { return varnel_create_anonymous("192.0.2.1", 443, "HUB"); }, true, AuthKind::anonymous},
      {"anonymous without hub", [] { return varnel_create_anonymous("192.0.2.1", 443, nullptr); }, false,
       AuthKind::anonymous},
      {"anonymous without server", [] { return varnel_create_anonymous("", 443, "HUB"); }, false,
       AuthKind::anonymous},
      {"certificate", [] { return varnel_create_certificate("192.0.2.1", 443, "HUB", kPem, 5, kPem, 3); }, true,
       AuthKind::certificate},
      {"certificate length 0", [] { return varnel_create_certificate("192.0.2.1", 443, "HUB", kPem, 0, kPem, 3); },
       false, AuthKind::certificate},
      {"key length 0", [] { return varnel_create_certificate("192.0.2.1", 443, "HUB", kPem, 5, kPem, 0); }, false,
       AuthKind::certificate},
      {"NULL key buffer", [] { return varnel_create_certificate("192.0.2.1", 443, "HUB", kPem, 5, nullptr, 4); },
       false, AuthKind::certificate},
      {"certificate without hub", [] { return varnel_create_certificate("192.0.2.1", 443, "", kPem, 5, kPem, 3); },
       false, AuthKind::certificate},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VarnelClient* client = row.make();
    EXPECT_EQ(client != nullptr, row.created);
    if (client != nullptr) {
      EXPECT_EQ(client->config.auth_kind, row.kind);
      EXPECT_EQ(varnel_get_state(client), 0);
    }
    // Also reached with nullptr for refused rows, which destroy simply ignores.
    varnel_destroy(client);
  }
}

TEST(Create, CopiesArgumentsByValueAndLength) {
  std::string server = "192.0.2.1", hub = "HUB", user = "user", password = "secret";
  VarnelClient* client = varnel_create(server.c_str(), 8443, hub.c_str(), user.c_str(), password.c_str());
  // Overwriting the caller's strings after create leaves the handle's values unchanged, which
  // shows that create copied them.
  server.assign("x");
  hub.assign("x");
  user.assign("x");
  password.assign("x");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->config.server_address, "192.0.2.1");
  EXPECT_EQ(client->config.hub, "HUB");
  EXPECT_EQ(client->config.credentials.username, "user");
  EXPECT_EQ(client->config.credentials.password.view(), "secret");
  EXPECT_EQ(client->config.port, 8443);
  EXPECT_EQ(client->dial_port, 8443);
  varnel_destroy(client);

  // The key taken from kPem + 1 with length 4 gets bytes 1 through 4, while the certificate gets
  // all five bytes.
  VarnelClient* cert = varnel_create_certificate("192.0.2.1", 443, "HUB", kPem, 5, kPem + 1, 4);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->config.credentials.cert_pem, std::vector<std::uint8_t>(kPem, kPem + 5));
  EXPECT_EQ(cert->config.credentials.key_pem.bytes(), std::vector<std::uint8_t>(kPem + 1, kPem + 5));
  varnel_destroy(cert);
}

TEST(Create, FreshHandleDefaults) {
  VarnelClient* client = varnel_create_anonymous("192.0.2.1", 443, "HUB");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(varnel_get_state(client), 0);
  EXPECT_FALSE(varnel_is_connected(client));
  EXPECT_EQ(varnel_get_assigned_ip(client), 0u);
  EXPECT_EQ(varnel_get_assigned_mask(client), 0u);
  EXPECT_EQ(varnel_get_gateway_ip(client), 0u);
  EXPECT_EQ(varnel_get_assigned_dns1(client), 0u);
  EXPECT_EQ(varnel_get_assigned_dns2(client), 0u);
  EXPECT_EQ(varnel_get_effective_server_ip(client), 0u);
  CStats stats;
  // Filling with 0xAB first means any field left unwritten, reserved included, would differ from
  // the zeroed struct.
  std::memset(&stats, 0xAB, sizeof stats);
  EXPECT_EQ(varnel_get_stats(client, &stats), 0);
  CStats zero{};
  EXPECT_EQ(std::memcmp(&stats, &zero, sizeof stats), 0);
  // A NULL output pointer gives -1, the invalid-argument code.
  EXPECT_EQ(varnel_get_stats(client, nullptr), -1);

  const ClientConfig& c = client->config;
  // The identity block is absent, yet every accessor still returns a value, so each one falls back
  // to a built-in default when the block is missing.
  EXPECT_FALSE(c.identity.has_value());
  EXPECT_EQ(identityClientStr(c.identity), "Varnel VPN Client");
  EXPECT_EQ(identityClientVer(c.identity), 444u);
  EXPECT_EQ(identityClientBuild(c.identity), 9807u);
  EXPECT_EQ(identityOsName(c.identity), "Windows");
  EXPECT_EQ(identityOsVersion(c.identity), "10.0");
  EXPECT_EQ(identityOsTitle(c.identity), "Windows 10");
  EXPECT_EQ(identityClientHostname(c.identity), "tolv-client");
  EXPECT_EQ(identityPencoreMax(c.identity), 1024u);
  EXPECT_EQ(identityPackRequestPath(c.identity), "/vpnsvc/vpn.cgi");
  EXPECT_EQ(identitySignatureRequestPath(c.identity), "/vpnsvc/connect.cgi");
  EXPECT_EQ(identitySignatureContentType(c.identity), "image/jpeg");
  EXPECT_EQ(identityPackContentType(c.identity), "application/octet-stream");
  EXPECT_TRUE(c.use_encrypt);
  EXPECT_TRUE(c.verify_certificate);
  EXPECT_TRUE(c.tcp_nodelay);
  EXPECT_TRUE(c.qos);
  EXPECT_TRUE(c.default_route);
  EXPECT_FALSE(c.use_compress);
  EXPECT_FALSE(c.proxy.present);
  EXPECT_FALSE(c.static_ip.has_value());
  // Set from reconnect_initial_delay_ms by newClient.
  EXPECT_EQ(client->reconnect_delay_ms, 1000u);
  EXPECT_EQ(c.reconnect_max_delay_ms, 60000u);
  EXPECT_FLOAT_EQ(c.reconnect_backoff, 2.0f);
  varnel_destroy(client);
}

// One default: a reader that turns a field into a long, and the long it should give.
struct DefaultRow {
  const char* name;
  long (*read)(const ClientConfig&);
  long expected;
};

// Every setting a fresh handle starts with; absent optionals read as -1.
TEST(Create, ConfigurationDefaults) {
  const DefaultRow rows[] = {
      {"hostname absent", [](const ClientConfig& c) { return c.hostname ? 1L : -1L; }, -1},
      {"ipv4 include absent", [](const ClientConfig& c) { return c.ipv4_include ? 1L : -1L; }, -1},
      {"ipv4 exclude absent", [](const ClientConfig& c) { return c.ipv4_exclude ? 1L : -1L; }, -1},
      {"ipv6 include absent", [](const ClientConfig& c) { return c.ipv6_include ? 1L : -1L; }, -1},
      {"ipv6 exclude absent", [](const ClientConfig& c) { return c.ipv6_exclude ? 1L : -1L; }, -1},
      {"default route on", [](const ClientConfig& c) { return long(c.default_route); }, 1},
      {"accept pushed routes on", [](const ClientConfig& c) { return long(c.accept_pushed_routes); }, 1},
      {"custom routes off", [](const ClientConfig& c) { return long(c.enable_custom_routes); }, 0},
      {"garp interval", [](const ClientConfig& c) { return long(c.garp_interval); }, 10000},
      {"reconnect without limit", [](const ClientConfig& c) { return long(c.reconnect_max_attempts); }, 0},
      {"reconnect initial delay", [](const ClientConfig& c) { return long(c.reconnect_initial_delay_ms); }, 1000},
      {"reconnect max delay", [](const ClientConfig& c) { return long(c.reconnect_max_delay_ms); }, 60000},
      {"reconnect backoff times ten", [](const ClientConfig& c) { return long(c.reconnect_backoff * 10); }, 20},
      {"reconnect on", [](const ClientConfig& c) { return long(c.reconnect_enabled); }, 1},
      {"connect timeout", [](const ClientConfig& c) { return long(c.connect_timeout); }, 30000},
      {"read timeout", [](const ClientConfig& c) { return long(c.read_timeout); }, 60000},
      {"keepalive interval", [](const ClientConfig& c) { return long(c.keepalive_interval); }, 10000},
      {"tunnel fd absent", [](const ClientConfig& c) { return c.tunnel_fd ? 1L : -1L; }, -1},
      {"tunnel rx fd absent", [](const ClientConfig& c) { return c.tunnel_rx_fd ? 1L : -1L; }, -1},
      {"tunnel tx fd absent", [](const ClientConfig& c) { return c.tunnel_tx_fd ? 1L : -1L; }, -1},
      {"mtu", [](const ClientConfig& c) { return long(c.mtu); }, 1400},
      {"port as given", [](const ClientConfig& c) { return long(c.port); }, 443},
      {"half connection off", [](const ClientConfig& c) { return long(c.half_connection); }, 0},
      {"qos on", [](const ClientConfig& c) { return long(c.qos); }, 1},
      {"verify certificate on", [](const ClientConfig& c) { return long(c.verify_certificate); }, 1},
      {"udp acceleration off", [](const ClientConfig& c) { return long(c.udp_acceleration); }, 0},
      {"compression off", [](const ClientConfig& c) { return long(c.use_compress); }, 0},
      {"ip version absent", [](const ClientConfig& c) { return c.ip_version ? long(*c.ip_version) : -1L; }, -1},
      {"encryption on", [](const ClientConfig& c) { return long(c.use_encrypt); }, 1},
      {"one connection", [](const ClientConfig& c) { return long(c.max_connections); }, 1},
      {"tcp nodelay on", [](const ClientConfig& c) { return long(c.tcp_nodelay); }, 1},
      {"no proxy", [](const ClientConfig& c) { return long(c.proxy.present); }, 0},
      {"no static block", [](const ClientConfig& c) { return c.static_ip ? 1L : -1L; }, -1},
      {"no identity block", [](const ClientConfig& c) { return c.identity ? 1L : -1L; }, -1},
  };
  VarnelClient* client = varnel_create("192.0.2.1", 443, "HUB", "user", "pw");
  ASSERT_NE(client, nullptr);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.read(client->config), row.expected);
  }
  varnel_destroy(client);
}

// With NULL, the queries return 0 or false and the actions return -1; destroy and request_stop
// just return.
TEST(Queries, NullHandle) {
  EXPECT_EQ(varnel_get_state(nullptr), 0);
  EXPECT_FALSE(varnel_is_connected(nullptr));
  CStats stats{};
  EXPECT_EQ(varnel_get_stats(nullptr, &stats), -1);
  EXPECT_EQ(varnel_get_assigned_ip(nullptr), 0u);
  EXPECT_EQ(varnel_get_effective_server_ip(nullptr), 0u);
  EXPECT_EQ(varnel_connect(nullptr), -1);
  EXPECT_EQ(varnel_disconnect(nullptr), -1);
  EXPECT_EQ(varnel_run_data_loop(nullptr), -1);
  EXPECT_EQ(varnel_replace_tun_fd(nullptr, 3), -1);
  varnel_request_stop(nullptr);
  varnel_destroy(nullptr);
}

TEST(Queries, StatsCopyTheCounters) {
  VarnelClient* client = varnel_create_anonymous("192.0.2.1", 443, "HUB");
  // The counters are set directly on the atomics; stats copies each one, and reserved comes back
  // as 0.
  client->bytes_sent = 1;
  client->bytes_received = 2;
  client->packets_sent = 3;
  client->packets_received = 4;
  client->connected_at_ms = 1700000000000ull;
  client->reconnect_count = 6;
  CStats stats;
  ASSERT_EQ(varnel_get_stats(client, &stats), 0);
  EXPECT_EQ(stats.bytes_sent, 1u);
  EXPECT_EQ(stats.bytes_received, 2u);
  EXPECT_EQ(stats.packets_sent, 3u);
  EXPECT_EQ(stats.packets_received, 4u);
  EXPECT_EQ(stats.connected_at_ms, 1700000000000ull);
  EXPECT_EQ(stats.reconnect_count, 6u);
  EXPECT_EQ(stats.reserved, 0u);
  varnel_destroy(client);
}

TEST(Diagnostics, FixedLinesAndResults) {
  LogCapture log;
  EXPECT_STREQ(varnel_version(), "0.3.0");

  varnel_set_log_level(nullptr, -1);
  EXPECT_TRUE(log.contains("varnel_set_log_level: requested level -1 (compile-time only, no-op)"));

  VarnelClient* client = varnel_create_anonymous("192.0.2.1", 443, "HUB");
  // A fresh handle's adapter is not live, which gives the first label.
  EXPECT_EQ(varnel_replace_tun_fd(client, 5), -1);
  EXPECT_TRUE(log.contains("varnel_replace_tun_fd failed: error.AdapterNotOpen"));
  // Setting live and then real_adapter walks replace_tun_fd through its three labels, and the
  // result stays -1 every time.
  client->adapter->live = true;
  EXPECT_EQ(varnel_replace_tun_fd(client, 5), -1);
  EXPECT_TRUE(log.contains("varnel_replace_tun_fd failed: error.DeviceNotOpen"));
  client->adapter->real_adapter = true;
  EXPECT_EQ(varnel_replace_tun_fd(client, 5), -1);
  EXPECT_TRUE(log.contains("varnel_replace_tun_fd failed: error.UnsupportedPlatform"));
  varnel_destroy(client);

  log.clear();
  varnel_set_bind_interface("lo");
  varnel_set_bind_interface("varnel-no-such-if0");
  varnel_set_bind_interface("");
  varnel_set_bind_interface(nullptr);
  auto lines = log.all();
  // Four calls produce only two lines, because the empty and NULL names return before logging.
  ASSERT_EQ(lines.size(), 2u);
  // Level 2 comes from logInfo and level 1 from logWarning.
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].text, "varnel_set_bind_interface: bound to lo (idx=1)");
  EXPECT_EQ(lines[1].level, 1);
  EXPECT_EQ(lines[1].text, "varnel_set_bind_interface: if_nametoindex(varnel-no-such-if0) returned 0");
}

// Never dials; the test checks only the pointer's identity.
int32_t fakeDial(const char*, uint16_t) { return -1; }

TEST(Diagnostics, DialCallbackSlot) {
  LogCapture log;
  varnel_set_tcp_dial_callback(&fakeDial);
  EXPECT_EQ(tcpDialCallback(), &fakeDial);
  varnel_set_tcp_dial_callback(nullptr);
  EXPECT_EQ(tcpDialCallback(), nullptr);
  // Each setter call logs exactly one line, in call order.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"varnel_set_tcp_dial_callback: registered (host will dial)",
                                                   "varnel_set_tcp_dial_callback: cleared (using POSIX connect)"}));
}

TEST(Destroy, InEveryState) {
  LogCapture log;
  // Forces each ConnectionState value straight into state, with a live adapter and fake steps,
  // without connecting, and then destroys the handle.
  for (int s = 0; s < kConnectionStateCount; ++s) {
    SCOPED_TRACE(s);
    EventRecorder recorder;
    VarnelClient* client = varnel_create_anonymous("192.0.2.1", 443, "HUB");
    FakeConnectSteps steps;
    client->steps = &steps;
    client->adapter->live = true;
    varnel_set_event_callback(client, &EventRecorder::callback, &recorder);
    client->state.store(static_cast<ConnectionState>(s));
    varnel_destroy(client);
    // None of the events of destroy's own teardown reaches the host.
    EXPECT_EQ(recorder.count(), 0u);
    // The closing steps run at least once whatever the state.
    EXPECT_GE(steps.udp_stops.load(), 1);
    EXPECT_GE(steps.connection_closes.load(), 1);
  }
}

// An event sink that calls back into the handle that raised the event.
struct Reentrant {
  VarnelClient* client = nullptr;
  std::vector<int> states;
  CStats stats{};
  static void callback(int32_t type, int32_t, void* user) {
    auto* self = static_cast<Reentrant*>(user);
    // Only type 0 events are recorded.
    if (type != 0) return;
    // Safe from inside a callback: lock-free queries and the stop flag.
    self->states.push_back(varnel_get_state(self->client));
    varnel_get_stats(self->client, &self->stats);
    (void)varnel_is_connected(self->client);
    (void)varnel_get_assigned_ip(self->client);
    (void)varnel_get_effective_server_ip(self->client);
  }
};

TEST(Destroy, AfterCallbacksThatQueryTheHandle) {
  FakeConnectSteps steps;
  steps.loop_returns_at_once = false;
  Reentrant re;
  re.client = varnel_create_anonymous("127.0.0.1", 443, "HUB");
  re.client->steps = &steps;
  varnel_set_event_callback(re.client, &Reentrant::callback, &re);
  ASSERT_EQ(varnel_connect(re.client), 0);
  // Connect raises six type 0 events, and each one reads the next state from 1 to 6, so the state
  // is stored before each event is raised.
  EXPECT_EQ(re.states, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // Destroys the handle after a connect whose callbacks read its state and statistics.
  varnel_destroy(re.client);
}

}  // namespace
}  // namespace varnel
