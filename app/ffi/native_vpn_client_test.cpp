// The engine binding against the fake engine library: the order and values
// of the settings, the login kinds, events with and without the event
// export, runs, queries, log lines and the release of handles.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ffi/native_vpn_client.h"
#include "ffi/testing/fake_engine.h"
#include "ffi/testing/test_profiles.h"
#include "platform/test_event_loop.h"

namespace app {
namespace {

using test::FakeEngine;
using test::runTask;
using test::setEveryRouteAndStaticAddress;
using test::spinUntil;
using test::workProfile;

// Binds the client to the library this fake engine loaded. On a bind failure it records a
// non-fatal failure with the error text and returns a null pointer instead of ending the test.
std::shared_ptr<NativeVpnClient> bindTo(const FakeEngine& engine) {
  auto bound = NativeVpnClient::bind(engine.library);
  if (!bound.isSuccess()) {
    ADD_FAILURE() << bound.errorOrNull()->toString().toStdString();
    return nullptr;
  }
  return bound.asSuccess()->value;
}

// Keeps only the setter lines of the journal. Create calls, connect lines and the fake's "sees"
// lines then don't disturb comparisons of the setting order.
QStringList settingsPart(const QStringList& journal) {
  QStringList out;
  for (const QString& line : journal) {
    if (line.startsWith(QLatin1String("varnel_set_"))) out << line;
  }
  return out;
}

// Each recorded emission of eventRaised carries the event as its first argument, so converting
// them in order gives the sequence the binding delivered.
std::vector<VpnEvent> collect(QSignalSpy& spy) {
  std::vector<VpnEvent> events;
  for (const auto& args : spy) events.push_back(args.at(0).value<VpnEvent>());
  return events;
}

TEST(NativeVpnClientBinding, MissingLibraryFailsWithTheLoadersError) {
  // Points the global engine path at a file that does not exist, so open() has to fail inside the
  // loader.
  setEngineLibraryPath(QStringLiteral("/nonexistent/libvarnel.so"));
  auto opened = NativeVpnClient::open();
  // Resets the global path before any assertion, so a failing check still leaves the default path
  // for the tests that follow.
  setEngineLibraryPath({});
  ASSERT_TRUE(opened.isFailure());
  // The failure text must name the path the loader was given.
  EXPECT_TRUE(opened.errorOrNull()->message().contains(QLatin1String("/nonexistent/libvarnel.so")));
}

TEST(NativeVpnClientBinding, LibraryWithoutARequiredExportIsRefused) {
  // zlib is a real shared library that has none of the engine exports, so binding it reaches a
  // symbol lookup and fails there.
  auto zlib = EngineLibrary::open(QStringLiteral("libz.so.1"));
  ASSERT_TRUE(zlib.isSuccess());
  // The expected text shows that the lookup of varnel_connect is the one that fails, with the
  // loader's own message passed through unchanged.
  auto bound = NativeVpnClient::bind(zlib.asSuccess()->value);
  ASSERT_TRUE(bound.isFailure());
  EXPECT_EQ(bound.errorOrNull()->message(),
            QStringLiteral("Failed to lookup symbol 'varnel_connect': undefined symbol: varnel_connect"));
}

TEST(NativeVpnClientSettings, EverySettingIsAppliedInOrder) {
  FakeEngine engine(VARNEL_FAKE_ENGINE);
  auto client = bindTo(engine);
  VpnProfile p = workProfile();
  p.hostname = QStringLiteral("vpn.example.test");
  p.authType = VpnAuthType::plainPassword;
  p.useCompression = true;
  p.verifyCertificate = false;
  p.mtu = 1300;
  p.connectionMode = ConnectionMode::half;
  p.qos = true;
  p.udpAcceleration = true;
  // A zero connect timeout is chosen on purpose: unlike other zero values, it must still reach the
  // engine, as the expected list shows.
  p.connectTimeoutMs = 0;
  p.readTimeoutMs = 45000;
  p.keepaliveIntervalMs = 5000;
  p.ipVersion = IpVersion::v6;
  // The socks5 kind is expected as proxy type 2 in the setter call.
  p.proxyType = ProxyType::socks5;
  p.proxyServer = QStringLiteral("198.51.100.7");
  p.proxyPort = 70000;  // passed in 16 bits
  p.acceptPushedRoutes = false;
  // Fills the route lists and the static IPv4 and IPv6 settings from the shared test profiles,
  // which produces the custom route and static address lines in the expected list.
  setEveryRouteAndStaticAddress(p);
  p.dnsServers = QStringLiteral("10.9.0.1,10.9.0.3");
  p.clientStr = QStringLiteral("Client");
  p.clientVer = 433;
  p.clientBuild = 9800;
  p.osName = QStringLiteral("Linux");
  p.osVersion = QStringLiteral("6.1");
  p.osTitle = QStringLiteral("Debian");
  p.autoReconnect = false;
  p.maxReconnectAttempts = 3;
  ASSERT_TRUE(client->createFromProfile(p).isSuccess());
  // The expected order is checked line by line. Half mode gives max_connections(2) together with
  // half_connection(true). Port 70000 cut to 16 bits is 70000 − 65536 = 4464. The empty proxy user
  // and password show as empty fields. The event callback is registered after every other setter.
  const QStringList expected = {
      "varnel_set_hostname(vpn.example.test)",
      "varnel_set_encryption(true)",
      "varnel_set_compression(true)",
      "varnel_set_verify_certificate(false)",
      "varnel_set_default_route(true)",
      "varnel_set_mtu(1300)",
      "varnel_set_max_connections(2)",
      "varnel_set_half_connection(true)",
      "varnel_set_qos(true)",
      "varnel_set_udp_acceleration(true)",
      "varnel_set_plain_password",
      "varnel_set_connect_timeout(0)",
      "varnel_set_read_timeout(45000)",
      "varnel_set_keepalive_interval(5000)",
      "varnel_set_ip_version(6)",
      "varnel_set_proxy(2,198.51.100.7,4464,,)",
      "varnel_set_accept_pushed_routes(false)",
      "varnel_set_enable_custom_routes(true)",
      "varnel_set_ipv4_include(10.0.0.0/8)",
      "varnel_set_ipv4_exclude(10.1.0.0/16)",
      "varnel_set_ipv6_include(fd00::/8)",
      "varnel_set_ipv6_exclude(fd01::/16)",
      "varnel_set_static_ipv4(10.9.0.2)",
      "varnel_set_static_ipv4_netmask(255.255.255.0)",
      "varnel_set_static_ipv4_gateway(10.9.0.1)",
      "varnel_set_static_ipv6(fd00::2)",
      "varnel_set_static_ipv6_prefix(64)",
      "varnel_set_static_ipv6_gateway(fd00::1)",
      "varnel_set_dns_servers(10.9.0.1,10.9.0.3)",
      "varnel_set_client_str(Client)",
      "varnel_set_client_ver(433)",
      "varnel_set_client_build(9800)",
      "varnel_set_os_info(Linux,6.1,Debian)",
      "varnel_set_reconnect(false,3)",
      "varnel_set_event_callback(set)",
  };
  EXPECT_EQ(settingsPart(engine.journal()), expected);
  // Every test ends with destroy followed by a wait, so handles that are released asynchronously
  // are gone before the next test starts.
  client->destroy();
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
}

// The required setters, in their order, for a profile that leaves their
// settings at the defaults.
const QStringList kRequiredSettersAtDefaults = {
    "varnel_set_encryption(true)",         "varnel_set_compression(false)",
    "varnel_set_verify_certificate(true)", "varnel_set_default_route(true)",
    "varnel_set_mtu(1400)",                "varnel_set_max_connections(1)",
    "varnel_set_half_connection(false)",   "varnel_set_qos(false)",
};

TEST(NativeVpnClientSettings, EmptyAndZeroValuesAreSkippedButAZeroConnectTimeoutIsPassed) {
  FakeEngine engine(VARNEL_FAKE_ENGINE);
  auto client = bindTo(engine);
  VpnProfile p = workProfile();
  p.connectTimeoutMs = 0;
  p.proxyType = ProxyType::http;  // without a server: no proxy
  p.osName = QStringLiteral("Linux");  // the other two are empty: no os info
  ASSERT_TRUE(client->createFromProfile(p).isSuccess());
  // Compared with the full profile, no hostname, proxy, static address, DNS, client or OS line
  // appears. Still passed are connect_timeout(0), ip_version(0) and the reconnect defaults of true
  // and 10.
  const QStringList expected = kRequiredSettersAtDefaults + QStringList{
      "varnel_set_udp_acceleration(false)", "varnel_set_connect_timeout(0)",
      "varnel_set_read_timeout(60000)",     "varnel_set_keepalive_interval(10000)",
      "varnel_set_ip_version(0)",           "varnel_set_accept_pushed_routes(true)",
      "varnel_set_enable_custom_routes(false)", "varnel_set_reconnect(true,10)",
      "varnel_set_event_callback(set)",
  };
  EXPECT_EQ(settingsPart(engine.journal()), expected);
  client->destroy();
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
}

TEST(NativeVpnClientSettings, WithoutOptionalExportsOnlyTheRequiredSettersRun) {
  // The minimal fake leaves out the optional exports, event callback included, so the binding must
  // skip those setters rather than fail.
  FakeEngine engine(VARNEL_FAKE_ENGINE_MINIMAL);
  auto client = bindTo(engine);
  VpnProfile p = workProfile();
  p.hostname = QStringLiteral("vpn.example.test");
  p.dnsServers = QStringLiteral("10.0.0.1");
  ASSERT_TRUE(client->createFromProfile(p).isSuccess());
  // Hostname and DNS servers are set on the profile, but this build has no setter for them, so
  // only the required lines and reconnect remain.
  const QStringList expected = kRequiredSettersAtDefaults + QStringList{"varnel_set_reconnect(true,10)"};
  EXPECT_EQ(settingsPart(engine.journal()), expected);
  // Without the effective-server export, the query returns an empty text.
  EXPECT_EQ(client->effectiveServerIp(), QString());
  client->destroy();
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
}

// One row of the login-kind table. It holds the fake library to bind, the profile fields that
// choose the create call, whether the fake refuses creation, and either the first journal line or
// the expected error text.
struct CreateCase {
  const char* name;
  const char* library;
  VpnAuthType authType;
  QString username;
  std::optional<QString> certPem;
  std::optional<QString> keyPem;
  QString address;
  bool failCreate;
  QString expectedCall;   // first journal line, when created
  QString expectedError;  // the state error, when it fails
};

// Test names carry the case's name only.
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class NativeVpnClientCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(NativeVpnClientCreate, PicksTheLoginKindOrFails) {
  const CreateCase& c = GetParam();
  FakeEngine engine(c.library);
  // With 1 the fake journals each create call and then returns a null handle.
  engine.failCreate(c.failCreate ? 1 : 0);
  auto client = bindTo(engine);
  VpnProfile p = workProfile();
  p.authType = c.authType;
  p.username = c.username;
  p.certPem = c.certPem;
  p.keyPem = c.keyPem;
  p.address = c.address;
  const VoidResult created = client->createFromProfile(p);
  if (c.expectedError.isEmpty()) {
    ASSERT_TRUE(created.isSuccess());
    EXPECT_TRUE(client->hasHandle());
    // value(0) gives an empty text on an empty journal, so a missing call fails the comparison
    // instead of reading out of range.
    EXPECT_EQ(engine.journal().value(0), c.expectedCall);
  } else {
    ASSERT_TRUE(created.isFailure());
    // Creation errors are expected as bad-state errors, whose text begins with "Bad state: ".
    EXPECT_EQ(created.errorOrNull()->toString(), QStringLiteral("Bad state: ") + c.expectedError);
    EXPECT_FALSE(client->hasHandle());
  }
  client->destroy();
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
  // Every case, the failing ones included, must end with no handle alive in the fake.
  EXPECT_EQ(engine.liveHandles(), 0);
}

// The certificate call journals each PEM text followed by its length; this one is 14 characters.
const QString kCert = QStringLiteral("-----CERT-----");
// This one is 13 characters, journaled after the key text.
const QString kKey = QStringLiteral("-----KEY-----");

// The table covers these choices. A non-empty user name picks varnel_create even for the anonymous
// kind. An empty one picks the anonymous call even for password login. Certificate login needs
// both PEM values present, and empty texts still count, with lengths 0. A missing key falls back
// to the user-name call. The minimal library, an empty address or a refusing engine each give a
// state error.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NativeVpnClientCreate,
    ::testing::Values(
        CreateCase{"PasswordLogin", VARNEL_FAKE_ENGINE, VpnAuthType::password, "alice", {}, {}, "192.0.2.10", false,
                   "varnel_create(192.0.2.10,443,HUB,alice,pw)", {}},
        CreateCase{"AnonymousWithUserNameUsesCreate", VARNEL_FAKE_ENGINE, VpnAuthType::anonymous, "alice", {}, {},
                   "192.0.2.10", false, "varnel_create(192.0.2.10,443,HUB,alice,pw)", {}},
        CreateCase{"NoUserNameIsAnonymous", VARNEL_FAKE_ENGINE, VpnAuthType::password, "", {}, {}, "192.0.2.10",
                   false, "varnel_create_anonymous(192.0.2.10,443,HUB)", {}},
        CreateCase{"CertificateLogin", VARNEL_FAKE_ENGINE, VpnAuthType::certificate, "alice", kCert, kKey,
                   "192.0.2.10", false, "varnel_create_certificate(192.0.2.10,443,HUB,-----CERT-----,14,-----KEY-----,13)",
                   {}},
        CreateCase{"CertificateWithEmptyPemTextsStillCertificate", VARNEL_FAKE_ENGINE, VpnAuthType::certificate,
                   "alice", QString(""), QString(""), "192.0.2.10", false,
                   "varnel_create_certificate(192.0.2.10,443,HUB,,0,,0)", {}},
        CreateCase{"CertificateWithoutKeyFallsBackToUserName", VARNEL_FAKE_ENGINE, VpnAuthType::certificate, "alice",
                   kCert, {}, "192.0.2.10", false, "varnel_create(192.0.2.10,443,HUB,alice,pw)", {}},
        CreateCase{"CertificateWithoutTheExport", VARNEL_FAKE_ENGINE_MINIMAL, VpnAuthType::certificate, "alice", kCert,
                   kKey, "192.0.2.10", false, {}, "Certificate authentication not available in this build"},
        CreateCase{"NoAddress", VARNEL_FAKE_ENGINE, VpnAuthType::password, "alice", {}, {}, "", false, {},
                   "VPN profile has no address. DNS resolution must happen at startup."},
        CreateCase{"EngineRefuses", VARNEL_FAKE_ENGINE, VpnAuthType::password, "alice", {}, {}, "192.0.2.10", true,
                   {}, "Failed to create native VPN client"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeVpnClientLifecycle, CreatingTwiceIsRefusedAndDestroyAllowsItAgain) {
  FakeEngine engine(VARNEL_FAKE_ENGINE);
  auto client = bindTo(engine);
  ASSERT_TRUE(client->createFromProfile(workProfile()).isSuccess());
  const VoidResult again = client->createFromProfile(workProfile());
  ASSERT_TRUE(again.isFailure());
  EXPECT_EQ(again.errorOrNull()->toString(), QStringLiteral("Bad state: Client already created. Call destroy() first."));
  client->destroy();
  client->destroy();  // harmless
  EXPECT_TRUE(client->createFromProfile(workProfile()).isSuccess());
  // dispose releases the second handle as well, as the count of destroy lines below shows.
  client->dispose();
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
  EXPECT_EQ(engine.liveHandles(), 0);
  // filter matches substrings, so it counts the "varnel_destroy sees ..." lines that the fake
  // writes once per destroyed handle: one for each of the two created clients.
  EXPECT_EQ(engine.journal().filter(QStringLiteral("varnel_destroy")).size(), 2);
}

TEST(NativeVpnClientLifecycle, OperationsWithoutAHandle) {
  FakeEngine engine(VARNEL_FAKE_ENGINE);
  auto client = bindTo(engine);
  const VpnStatus run = runTask(client->connectAndRun());
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(errorText(*run), QStringLiteral("Bad state: No native client. Call createFromProfile() first."));
  const VpnStatus stop = runTask(client->disconnect());
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(errorText(*stop), QStringLiteral("Bad state: No native client. Call createFromProfile() first."));
  // requestStop without a handle must do nothing rather than reach the engine.
  client->requestStop();
  // Without a handle, the queries fall back to zero statistics, the disconnected state and not
  // connected.
  EXPECT_EQ(client->getStats(), ConnectionStats::zero());
  EXPECT_EQ(client->state(), VpnState::disconnected);
  EXPECT_FALSE(client->isConnected());
  EXPECT_TRUE(engine.journal().isEmpty());  // nothing reached the engine
}

TEST(NativeVpnClientRun, AFailedConnectEndsTheRunWithTheEnginesCode) {
  FakeEngine engine(VARNEL_FAKE_ENGINE);
  // The connect returns −5 after moving through states 1, 2, 3 and 9. The code is expected to
  // surface as authFailed, and the four states as connectingTcp, sslHandshake, authenticating and
  // errorState.
  engine.scriptConnect(-5, {1, 2, 3, 9});
  auto client = bindTo(engine);
  ASSERT_TRUE(client->createFromProfile(workProfile()).isSuccess());
  QSignalSpy events(client.get(), &NativeVpnClient::eventRaised);
  const VpnStatus run = runTask(client->connectAndRun());
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(std::get<NativeVpnException>(*run), NativeVpnException(VarnelError::authFailed));
  const QStringList journal = engine.journal();
  // After a failed connect, the binding neither enters the data loop nor calls disconnect.
  EXPECT_FALSE(journal.contains(QStringLiteral("varnel_run_data_loop")));
  EXPECT_FALSE(journal.contains(QStringLiteral("varnel_disconnect")));
  // Events arrive through the event loop, so the test spins until all four have been delivered.
  ASSERT_TRUE(spinUntil([&] { return events.size() >= 4; }));
  const std::vector<VpnEvent> expected = {{VpnEventType::stateChanged, VpnState::connectingTcp},
                                          {VpnEventType::stateChanged, VpnState::sslHandshake},
                                          {VpnEventType::stateChanged, VpnState::authenticating},
                                          {VpnEventType::stateChanged, VpnState::errorState}};
  EXPECT_EQ(collect(events), expected);
  client->destroy();
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
}

TEST(NativeVpnClientRun, ASessionRunsUntilStoppedAndEndsWithoutError) {
  FakeEngine engine(VARNEL_FAKE_ENGINE);
  // States 1 to 6 end in connected; the zero result then makes the fake raise the connected event.
  engine.scriptConnect(0, {1, 2, 3, 4, 5, 6});
  engine.setAddresses(0x0A010203u, 0x0A010201u, 0xC000020Au);
  auto client = bindTo(engine);
  VpnProfile p = workProfile();
  p.hostname = QStringLiteral("vpn.example.test");
  ASSERT_TRUE(client->createFromProfile(p).isSuccess());
  QSignalSpy events(client.get(), &NativeVpnClient::eventRaised);
  std::optional<VpnStatus> run;
  // The run is started without waiting, because it only finishes after the disconnect below ends
  // the data loop.
  startTask(client->connectAndRun(), [&](VpnStatus s) { run = s; });
  // Seven events are expected: six state changes and the connected event.
  ASSERT_TRUE(spinUntil([&] { return client->isConnected() && events.size() >= 7; }));
  EXPECT_TRUE(client->isRunning());
  EXPECT_EQ(client->assignedIp(), QStringLiteral("10.1.2.3"));
  EXPECT_EQ(client->gatewayIp(), QStringLiteral("10.1.2.1"));
  EXPECT_EQ(client->effectiveServerIp(), QStringLiteral("192.0.2.10"));
  const VpnStatus stopped = runTask(client->disconnect());
  // A successful status holds no error, so has_value() is false.
  EXPECT_FALSE(stopped.has_value());
  ASSERT_TRUE(spinUntil([&] { return run.has_value(); }));
  EXPECT_FALSE(run->has_value());
  // Two more events arrive once the loop ends: the change to disconnected and the disconnected
  // event.
  ASSERT_TRUE(spinUntil([&] { return events.size() >= 9; }));
  std::vector<VpnEvent> got = collect(events);
  // The repeated state-changed to connected would be dropped; the connected
  // event after it is delivered.
  EXPECT_EQ(got[5], (VpnEvent{VpnEventType::stateChanged, VpnState::connected}));
  EXPECT_EQ(got[6], (VpnEvent{VpnEventType::connected, VpnState::connected}));
  EXPECT_EQ(got[7], (VpnEvent{VpnEventType::stateChanged, VpnState::disconnected}));
  EXPECT_EQ(got[8], (VpnEvent{VpnEventType::disconnected, VpnState::disconnected}));
  const QStringList journal = engine.journal();
  const qsizetype connectAt = journal.indexOf(QStringLiteral("varnel_connect"));
  const qsizetype loopAt = journal.indexOf(QStringLiteral("varnel_run_data_loop"));
  const qsizetype stopAt = journal.indexOf(QStringLiteral("varnel_request_stop"));
  const qsizetype disconnectAt = journal.indexOf(QStringLiteral("varnel_disconnect"));
  // The required order is connect, then the data loop, then the stop request that ends the loop,
  // then disconnect.
  EXPECT_TRUE(connectAt >= 0 && connectAt < loopAt && loopAt < stopAt && stopAt < disconnectAt);
  // At connect the fake reads back the text pointers it kept. This line shows that the server,
  // hub, user name and hostname texts were still valid at that point.
  EXPECT_TRUE(journal.contains(
      QStringLiteral("varnel_connect sees server=192.0.2.10 hub=HUB username=alice varnel_set_hostname=vpn.example.test")));
  client->destroy();
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
}

TEST(NativeVpnClientRun, ADataLoopResultOtherThanZeroFailsTheRun) {
  FakeEngine engine(VARNEL_FAKE_ENGINE);
  engine.scriptConnect(0, {1, 6});
  // A data loop result of −10 is expected to become the sessionFailed error below.
  engine.scriptDataLoop(-10);
  auto client = bindTo(engine);
  ASSERT_TRUE(client->createFromProfile(workProfile()).isSuccess());
  std::optional<VpnStatus> run;
  startTask(client->connectAndRun(), [&](VpnStatus s) { run = s; });
  ASSERT_TRUE(spinUntil([&] { return client->isConnected(); }));
  // Ends the session from the engine's side, which makes the data loop return the scripted result.
  engine.endSession();
  ASSERT_TRUE(spinUntil([&] { return run.has_value(); }));
  ASSERT_TRUE(run->has_value());
  EXPECT_EQ(errorText(**run), QStringLiteral("VpnException: Session establishment failed (sessionFailed)"));
  // Even when the data loop fails, the binding still calls disconnect.
  EXPECT_TRUE(engine.journal().contains(QStringLiteral("varnel_disconnect")));
  client->destroy();
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
}

TEST(NativeVpnClientRun, DestroyWhileRunningNeverWaitsAndReleasesOnceTheWorkerLeaves) {
  FakeEngine engine(VARNEL_FAKE_ENGINE);
  // blockUntilStop keeps varnel_connect inside the engine until the stop flag is raised, so
  // destroy meets a connect that is still in progress.
  engine.scriptConnect(0, {1}, /*blockUntilStop=*/true);
  auto client = bindTo(engine);
  VpnProfile p = workProfile();
  p.dnsServers = QStringLiteral("10.0.0.53");
  ASSERT_TRUE(client->createFromProfile(p).isSuccess());
  std::optional<VpnStatus> run;
  startTask(client->connectAndRun(), [&](VpnStatus s) { run = s; });
  ASSERT_TRUE(spinUntil([&] { return engine.journal().contains(QStringLiteral("varnel_connect")); }));
  client->destroy();  // returns at once although the connect is still inside the engine
  EXPECT_FALSE(client->hasHandle());
  // The handle is released once the worker leaves the engine; this waits for that, up to ten
  // seconds.
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
  EXPECT_EQ(engine.liveHandles(), 0);
  const QStringList journal = engine.journal();
  // The stop request must come before the event callback is unregistered.
  EXPECT_LT(journal.indexOf(QStringLiteral("varnel_request_stop")),
            journal.indexOf(QStringLiteral("varnel_set_event_callback(none)")));
  // The texts handed over are still alive when the engine lets go of them.
  EXPECT_TRUE(journal.contains(QStringLiteral(
      "varnel_destroy sees server=192.0.2.10 hub=HUB username=alice varnel_set_dns_servers=10.0.0.53")));
  ASSERT_TRUE(spinUntil([&] { return run.has_value(); }));
  ASSERT_TRUE(run->has_value());
  // The blocked connect returns the cancelled code, which is expected as operationCancelled.
  EXPECT_EQ(errorText(**run), QStringLiteral("VpnException: Operation cancelled (operationCancelled)"));
}

TEST(NativeVpnClientEvents, UnknownTypesAndStatesAreErrors) {
  FakeEngine engine(VARNEL_FAKE_ENGINE);
  auto client = bindTo(engine);
  ASSERT_TRUE(client->createFromProfile(workProfile()).isSuccess());
  QSignalSpy events(client.get(), &NativeVpnClient::eventRaised);
  // Type 7 is not a known event type, so it arrives as errorOccurred, with state 1 given as
  // connectingTcp.
  engine.raiseEvent(7, 1);
  // State 12 is unknown and becomes a state change to errorState.
  engine.raiseEvent(0, 12);
  engine.raiseEvent(0, 12);  // a repeated state change is dropped
  engine.raiseEvent(4, 9);   // another type is delivered even when the state repeats
  ASSERT_TRUE(spinUntil([&] { return events.size() >= 3; }));
  // Processes pending events once more, so a duplicate delivered by mistake would show up in the
  // count.
  QCoreApplication::processEvents();
  const std::vector<VpnEvent> expected = {{VpnEventType::errorOccurred, VpnState::connectingTcp},
                                          {VpnEventType::stateChanged, VpnState::errorState},
                                          {VpnEventType::errorOccurred, VpnState::errorState}};
  EXPECT_EQ(collect(events), expected);
  client->destroy();
  // The fake no longer holds a client with a callback after destroy, and the binding must not emit
  // anything either.
  engine.raiseEvent(0, 3);  // after destroy nothing arrives
  QCoreApplication::processEvents();
  EXPECT_EQ(events.size(), 3);
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
}

TEST(NativeVpnClientEvents, WithoutTheEventExportStatesArePolled) {
  FakeEngine engine(VARNEL_FAKE_ENGINE_NO_EVENTS);
  auto client = bindTo(engine);
  ASSERT_TRUE(client->createFromProfile(workProfile()).isSuccess());
  QSignalSpy events(client.get(), &NativeVpnClient::eventRaised);
  // Each step sets a state that the binding picks up by polling, and lists the events it must
  // produce. Entering 6 adds a connected event, except when coming from reconnecting. State 0 adds
  // a disconnected event. The unknown 42 gives errorState plus errorOccurred.
  const std::vector<std::pair<int, std::vector<VpnEvent>>> steps = {
      {3, {{VpnEventType::stateChanged, VpnState::authenticating}}},
      {6, {{VpnEventType::stateChanged, VpnState::connected}, {VpnEventType::connected, VpnState::connected}}},
      {7, {{VpnEventType::stateChanged, VpnState::reconnecting}}},
      {6, {{VpnEventType::stateChanged, VpnState::connected}}},  // back from reconnecting: no connected event
      {0, {{VpnEventType::stateChanged, VpnState::disconnected},
           {VpnEventType::disconnected, VpnState::disconnected}}},
      {42, {{VpnEventType::stateChanged, VpnState::errorState},
            {VpnEventType::errorOccurred, VpnState::errorState}}},
  };
  for (const auto& [code, expected] : steps) {
    // Clears the spy before each step, so only that step's events are compared.
    events.clear();
    engine.setState(code);
    ASSERT_TRUE(spinUntil([&] { return events.size() >= static_cast<qsizetype>(expected.size()); })) << code;
    EXPECT_EQ(collect(events), expected) << code;
  }
  client->destroy();
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
}

TEST(NativeVpnClientQueries, StatisticsAreReadFromTheRecord) {
  FakeEngine engine(VARNEL_FAKE_ENGINE);
  auto client = bindTo(engine);
  ASSERT_TRUE(client->createFromProfile(workProfile()).isSuccess());
  // 0x1'0000'0001 is 4,294,967,297, which does not fit in 32 bits, so a read that truncated it
  // would show 1; the last argument 0 marks the read as successful.
  engine.setStats(0x1'0000'0001ull, 2, 3, 4, 1700000000000ull, 7, 0);
  EXPECT_EQ(client->getStats(), (ConnectionStats{0x1'0000'0001ll, 2, 3, 4, 1700000000000ll, 7}));
  // A non-zero result makes the whole record count as unread. The fake writes 99 into bytes sent,
  // yet zero statistics are expected.
  engine.setStats(1, 2, 3, 4, 5, 6, -3);
  EXPECT_EQ(client->getStats(), ConnectionStats::zero());
  client->destroy();
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
}

TEST(NativeVpnClientQueries, AddressTexts) {
  // Bytes are taken most significant first, so 0x0A010203 reads as 10.1.2.3.
  EXPECT_EQ(NativeVpnClient::_ipToString(0x0A010203u), QStringLiteral("10.1.2.3"));
  EXPECT_EQ(NativeVpnClient::_ipToString(0xFFFFFFFFu), QStringLiteral("255.255.255.255"));
  EXPECT_EQ(NativeVpnClient::_ipToString(0x00000001u), QStringLiteral("0.0.0.1"));
  // Zero means no address and gives an empty text, not 0.0.0.0.
  EXPECT_EQ(NativeVpnClient::_ipToString(0), QString());
}

TEST(NativeVpnClientLog, EngineLinesReachTheLoggerDecodedAsUtf8) {
  FakeEngine engine(VARNEL_FAKE_ENGINE);
  auto client = bindTo(engine);
  std::vector<std::pair<LogLevel, QString>> lines;
  // The logger is set before createFromProfile; a later test shows that no log callback is
  // registered without a logger.
  client->setLogger([&](LogLevel level, const QString& text) { lines.emplace_back(level, text); });
  ASSERT_TRUE(client->createFromProfile(workProfile()).isSuccess());
  engine.emitLog(0, "[tls] failed");
  // The fake hands over these bytes and overwrites its buffer with X right after. The expected
  // "héllo" therefore shows the binding copied the line during the call and decoded it as UTF-8.
  engine.emitLog(1, "h\xC3\xA9llo");
  engine.emitLog(3, "debug line");
  // Levels 0, 1 and 3 map to error, warning and debug; any other level, such as 17, is expected as
  // info.
  engine.emitLog(17, "odd level");
  ASSERT_TRUE(spinUntil([&] { return lines.size() >= 4; }));
  const std::vector<std::pair<LogLevel, QString>> expected = {{LogLevel::error, QStringLiteral("[tls] failed")},
                                                              {LogLevel::warning, QStringLiteral("h\u00e9llo")},
                                                              {LogLevel::debug, QStringLiteral("debug line")},
                                                              {LogLevel::info, QStringLiteral("odd level")}};
  EXPECT_EQ(lines, expected);
  client->destroy();
  // Destroy unregisters the engine's log callback.
  EXPECT_TRUE(engine.journal().contains(QStringLiteral("varnel_set_log_callback(none)")));
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
}

// An engine that logs faster than the user-interface thread takes the
// lines (here while that thread is busy) fills no queue without end: beyond
// a thousand lines waiting, the others are left out and counted in one
// line, and every error line still arrives, in order.
TEST(NativeVpnClientLog, AFloodOfLinesIsBoundedAndKeepsEveryErrorLine) {
  FakeEngine engine(VARNEL_FAKE_ENGINE);
  auto client = bindTo(engine);
  std::vector<std::pair<LogLevel, QString>> lines;
  client->setLogger([&](LogLevel level, const QString& text) { lines.emplace_back(level, text); });
  ASSERT_TRUE(client->createFromProfile(workProfile()).isSuccess());
  // 200,000 warning lines with every thousandth sent as an error: 200 error lines, the last of
  // them "flood 200000".
  constexpr int kLines = 200000;
  constexpr int kErrorEvery = 1000;
  engine.emitLogBurst(1, "flood", kLines, kErrorEvery);
  const QString last = QStringLiteral("flood %1").arg(kLines);  // an error line
  // Waits up to 60 seconds for the final error line, which comes last only if order is kept.
  ASSERT_TRUE(spinUntil([&] { return !lines.empty() && lines.back().second == last; }, 60000)) << lines.size();
  std::vector<QString> errors;
  qulonglong leftOut = 0;
  int warnings = 0;
  for (const auto& [level, text] : lines) {
    if (level == LogLevel::error) errors.push_back(text);
    if (level != LogLevel::warning) continue;
    // A summary line starts with the number of lines left out, read from its first space-separated
    // field.
    if (text.endsWith(QLatin1String(" engine log lines left out: the engine logged faster than they could be kept"))) {
      leftOut += text.section(u' ', 0, 0).toULongLong();
    } else {
      ++warnings;
    }
  }
  // At most 2,000 of the 200,000 lines may reach the logger.
  EXPECT_LE(lines.size(), 2000u);
  ASSERT_EQ(errors.size(), static_cast<std::size_t>(kLines / kErrorEvery));
  for (int i = 0; i < kLines / kErrorEvery; ++i) {
    EXPECT_EQ(errors[static_cast<std::size_t>(i)], QStringLiteral("flood %1").arg((i + 1) * kErrorEvery));
  }
  // No line vanishes unaccounted: lines left out, warnings delivered and the 200 errors must add
  // up to exactly 200,000.
  EXPECT_EQ(leftOut + static_cast<qulonglong>(warnings) + errors.size(), static_cast<qulonglong>(kLines));
  // Once the queue has room again, every line comes.
  lines.clear();
  engine.emitLog(1, "after the flood");
  ASSERT_TRUE(spinUntil([&] { return !lines.empty(); }));
  EXPECT_EQ(lines, (std::vector<std::pair<LogLevel, QString>>{{LogLevel::warning, QStringLiteral("after the flood")}}));
  client->destroy();
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
}

TEST(NativeVpnClientLog, WithoutALoggerNoCallbackIsRegistered) {
  FakeEngine engine(VARNEL_FAKE_ENGINE);
  auto client = bindTo(engine);
  ASSERT_TRUE(client->createFromProfile(workProfile()).isSuccess());
  EXPECT_FALSE(engine.journal().contains(QStringLiteral("varnel_set_log_callback(set)")));
  client->destroy();
  ASSERT_TRUE(NativeVpnClient::waitForReleases(std::chrono::seconds(10)));
}

TEST(LibraryVersion, IsReadFromTheEngineAndKept) {
  setEngineLibraryPath(QStringLiteral(VARNEL_FAKE_ENGINE));
  // The version is read from varnel_version, which the fake answers with "0.0.0-fake".
  EXPECT_EQ(getLibraryVersion(), std::optional<QString>(QStringLiteral("0.0.0-fake")));
  setEngineLibraryPath(QStringLiteral("/nonexistent/libvarnel.so"));
  // An engine that can't be loaded gives no version.
  EXPECT_EQ(getLibraryVersion(), std::nullopt);
  setEngineLibraryPath({});
}

}  // namespace
}  // namespace app

