// The application's cluster probe against the project's own VPN server,
// which answers the probe resource the way the service's servers do.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/network_environment.h"
#include "platform/test_event_loop.h"
#include "services/api_client.h"
#include "services/test_backend.h"
#include "test_server_fixture.h"

namespace app {
namespace {

struct PeerCase {
  const char* name;
  std::vector<std::string> serverArgs;
  const char* outcome;  // "reachable", "not reachable" or "failure"
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class ClusterProbePeerTest : public ::testing::TestWithParam<PeerCase> {
 protected:
  void SetUp() override { NetworkEnvironment::current().clear(); }
  void TearDown() override { NetworkEnvironment::current().clear(); }
};

TEST_P(ClusterProbePeerTest, Probe) {
  varnel::testing::TestServerConfig config;
  config.extra_args = GetParam().serverArgs;
  varnel::testing::TestServer server(config);
  ASSERT_TRUE(server.start()) << server.error();
  NetworkEnvironment::current().mapHost(QStringLiteral("vpn.example.invalid"), 992, QStringLiteral("127.0.0.1"),
                                        server.port());
  // The server presents a certificate of its own making; the cluster client
  // takes any certificate, as the cluster's servers present their own.
  ApiClient client(QStringLiteral("api.example.invalid"), test::testApiOptions(),
                   std::make_shared<const ProvisioningSettings>(test::testSettings()));
  const Result<ClusterProbeResult> result =
      test::runTask(client.probeCluster(QStringLiteral("vpn.example.invalid"), 992));
  const std::string outcome =
      result.isFailure() ? "failure" : (result.asSuccess()->value.reachable ? "reachable" : "not reachable");
  EXPECT_EQ(outcome, GetParam().outcome);
  const std::string path = "path=/api/VPN/dt" + std::to_string(test::testNow().toSecsSinceEpoch());
  EXPECT_TRUE(server.waitForEvent("probe", {path})) << server.output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClusterProbePeerTest,
    ::testing::Values(PeerCase{"service_answer", {}, "reachable"},
                      PeerCase{"other_length", {"--probe-body", "{}"}, "not reachable"},
                      PeerCase{"other_status", {"--probe-status", "404"}, "not reachable"},
                      PeerCase{"connection_closed", {"--misbehave", "probe:close"}, "failure"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app
