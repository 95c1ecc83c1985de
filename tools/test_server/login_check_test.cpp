/*
 * Tests the login decision by building login Packs the way the test client does. A table covers
 * each authtype with right, wrong and missing credentials, plus hub matching. The tests also check
 * that a hashed password is bound to the hello random, that the policy follows the client and the
 * server switches, and that the ticket user name depends on the login kind.
 */
#include "login_check.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "auth/sha0.h"
#include "test_client.h"

namespace varnel::testserver {
namespace {

// A fixed hello random, so the hashes the client side computes and those the server checks are
// made over the same bytes.
constexpr std::array<std::uint8_t, 20> kRandom = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

ServerOptions serverOptions() {
  ServerOptions o;
  o.hub = "VPN";
  // One account name in lower case and one capitalised, to test name case in both hashed and plain
  // logins.
  o.accounts = {{"alice", "Secret1"}, {"Bob", "pw"}};
  o.ticket_secret = {0xAA, 0xBB, 0xCC};
  return o;
}

Pack loginPack(std::string_view hub, std::string_view user, std::uint32_t authtype) {
  return TestClient::loginPack(hub, user, authtype);
}

// Builds secure_password the way a client would, from the password, the user name as typed and
// kRandom.
Pack hashedLogin(std::string_view user, std::string_view password, std::string_view hub = "VPN") {
  Pack p = loginPack(hub, user, kAuthPassword);
  (void)p.addData("secure_password", computeSecurePassword(hashPassword(password, user), kRandom));
  return p;
}

Pack plainLogin(std::string_view user, std::string_view password) {
  Pack p = loginPack("VPN", user, kAuthPlainPassword);
  (void)p.addStr("password", password);
  return p;
}

Pack ticketLogin(std::string_view user, const Ticket& ticket) {
  Pack p = loginPack("VPN", user, kAuthTicket);
  (void)p.addData("ticket", ticket);
  return p;
}

struct Case {
  std::string name;
  Pack pack;
  bool allow_anonymous;
  bool accepted;
  std::uint32_t error;
};

TEST(LoginCheck, JudgesEveryLoginKind) {
  const auto secret = serverOptions().ticket_secret;
  // Has the method, hub and user but no authtype, which must be refused as malformed before any
  // credential check.
  Pack no_authtype;
  (void)no_authtype.addStr("method", "login");
  (void)no_authtype.addStr("hubname", "VPN");
  (void)no_authtype.addStr("username", "alice");
  std::vector<Case> cases;
  cases.push_back({"hashed_password_right", hashedLogin("alice", "Secret1"), false, true, 0});
  // The hash folds the user name, so any letter case of it logs in.
  cases.push_back({"hashed_name_case_folded", hashedLogin("ALICE", "Secret1"), false, true, 0});
  // The password differs from the configured one only in letter case, and that is enough to fail.
  cases.push_back({"hashed_password_wrong", hashedLogin("alice", "secret1"), false, false, refusal::kAuthFailed});
  cases.push_back({"hashed_unknown_user", hashedLogin("carol", "Secret1"), false, false, refusal::kAuthFailed});
  cases.push_back({"hashed_missing_credential", loginPack("VPN", "alice", kAuthPassword), false, false,
                   refusal::kAuthFailed});
  // The configured hub is "VPN" and the login names "vpn", which is still accepted because the hub
  // name is compared without case.
  cases.push_back({"hub_matched_without_case", hashedLogin("alice", "Secret1", "vpn"), false, true, 0});
  cases.push_back({"unknown_hub", hashedLogin("alice", "Secret1", "OTHER"), false, false, refusal::kUnknownHub});
  cases.push_back({"plain_password_right", plainLogin("Bob", "pw"), false, true, 0});
  // Plain passwords are compared byte for byte, so "PW" fails against "pw".
  cases.push_back({"plain_password_wrong", plainLogin("Bob", "PW"), false, false, refusal::kAuthFailed});
  cases.push_back({"anonymous_refused", loginPack("VPN", "anonymous", kAuthAnonymous), false, false,
                   refusal::kAnonymousRefused});
  cases.push_back({"anonymous_allowed", loginPack("VPN", "anonymous", kAuthAnonymous), true, true, 0});
  cases.push_back({"ticket_right", ticketLogin("alice", makeTicket(secret, "VPN", "alice")), false, true, 0});
  // A ticket issued for one user fails for another, because the user name is part of the HMAC
  // message.
  cases.push_back({"ticket_of_other_user", ticketLogin("Bob", makeTicket(secret, "VPN", "alice")), false, false,
                   refusal::kTicketRejected});
  // Same hub and user, but a different secret gives a different HMAC, so the ticket is rejected.
  cases.push_back({"ticket_other_secret", ticketLogin("alice", makeTicket(std::vector<std::uint8_t>{1}, "VPN", "alice")),
                   false, false, refusal::kTicketRejected});
  // 7 is not one of the known authtypes, so the switch's default refuses it as malformed.
  cases.push_back({"unknown_authtype", loginPack("VPN", "alice", 7), false, false, refusal::kMalformed});
  cases.push_back({"no_authtype", std::move(no_authtype), false, false, refusal::kMalformed});
  for (const auto& c : cases) {
    // Fresh options for every case, so an allow_anonymous set for one case cannot carry over into
    // the next.
    ServerOptions options = serverOptions();
    options.allow_anonymous = c.allow_anonymous;
    LoginDecision d = checkLogin(options, c.pack, kRandom);
    EXPECT_EQ(d.accepted, c.accepted) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
  }
}

TEST(LoginCheck, HashedPasswordIsBoundToTheHelloRandom) {
  std::array<std::uint8_t, 20> other = kRandom;
  // Flipping one bit of the last byte gives a different random, so a password hashed over it must
  // not match kRandom.
  other[19] ^= 1;
  Pack p = loginPack("VPN", "alice", kAuthPassword);
  (void)p.addData("secure_password", computeSecurePassword(hashPassword("Secret1", "alice"), other));
  EXPECT_FALSE(checkLogin(serverOptions(), p, kRandom).accepted);
}

TEST(LoginCheck, PolicyFollowsClientAndSwitches) {
  struct PolicyCase {
    std::string name;
    std::uint32_t server_max;
    Choice half, compress;
    std::uint32_t asked_max;
    bool asked_half, asked_compress;
    SessionPolicy want;
  };
  const std::vector<PolicyCase> cases = {
      {"client_choices_kept", 32, Choice::client, Choice::client, 4, true, true, {4, true, true, true}},
      {"server_caps_connections", 2, Choice::client, Choice::client, 8, false, false, {2, false, false, true}},
      {"half_needs_two_connections", 32, Choice::on, Choice::client, 1, true, false, {1, false, false, true}},
      {"forced_off", 32, Choice::off, Choice::off, 4, true, true, {4, false, false, true}},
      {"forced_on", 32, Choice::on, Choice::on, 4, false, false, {4, true, true, true}},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.max_connections = c.server_max;
    o.half_connection = c.half;
    o.compression = c.compress;
    ClientRequest r;
    r.max_connection = c.asked_max;
    r.half_connection = c.asked_half;
    r.use_compress = c.asked_compress;
    SessionPolicy p = decidePolicy(o, r);
    EXPECT_EQ(p.max_connection, c.want.max_connection) << c.name;
    EXPECT_EQ(p.half_connection, c.want.half_connection) << c.name;
    EXPECT_EQ(p.use_compress, c.want.use_compress) << c.name;
    EXPECT_EQ(p.use_encrypt, c.want.use_encrypt) << c.name;
  }
}

// Password logins keep the user's name, while certificate and anonymous logins use a fixed name
// whatever the client sent.
TEST(LoginCheck, TicketUserNameFollowsTheLoginKind) {
  EXPECT_EQ(ticketUsername(kAuthPassword, "alice"), "alice");
  EXPECT_EQ(ticketUsername(kAuthPlainPassword, "alice"), "alice");
  EXPECT_EQ(ticketUsername(kAuthCertificate, "CN of cert"), "certificate");
  EXPECT_EQ(ticketUsername(kAuthAnonymous, "anonymous"), "anonymous");
}

}  // namespace
}  // namespace varnel::testserver
