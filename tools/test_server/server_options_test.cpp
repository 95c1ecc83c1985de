/*
 * Tests parseServerOptions through its public result: defaults with no arguments, accounts with
 * policy and misbehaviour values, each misbehaviour form with its frame count, a set of bad
 * command lines that must each fail with a message, and accounts files with comments and CRLF line
 * ends. misbehaviourAt is used to read back the scripted faults.
 */
#include "server_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace varnel::testserver {
namespace {

TEST(ServerOptions, DefaultsNeedNoOptions) {
  ParsedOptions p = parseServerOptions({});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->port, 443);
  EXPECT_EQ(p.options->hub, "VPN");
}

TEST(ServerOptions, ReadsAccountsPolicyAndMisbehaviour) {
  // "alice:pa:ss" checks the split at the first colon, and two session misbehaviours check which
  // one misbehaviourAt returns.
  ParsedOptions p = parseServerOptions({"--port", "0", "--user", "alice:pa:ss", "--max-connections", "4",
                                        "--half-connection", "on", "--misbehave", "login:refuse=7",
                                        "--misbehave", "session:go_silent=3", "--misbehave", "session:close=5"});
  ASSERT_TRUE(p.options) << p.error;
  ASSERT_EQ(p.options->accounts.size(), 1u);
  EXPECT_EQ(p.options->accounts[0].name, "alice");
  EXPECT_EQ(p.options->accounts[0].password, "pa:ss");
  EXPECT_EQ(p.options->max_connections, 4u);
  EXPECT_EQ(p.options->half_connection, Choice::on);
  const Misbehaviour* login = p.options->misbehaviourAt(Step::login);
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->action, Action::refuse);
  EXPECT_EQ(login->code, 7u);
  const Misbehaviour* session = p.options->misbehaviourAt(Step::session);
  ASSERT_NE(session, nullptr);
  // misbehaviourAt returns the first session entry, go_silent=3, so after is 3 and not close's 5.
  EXPECT_EQ(session->after, 3u);
}

TEST(ServerOptions, ReadsTheFaultsOfTheEngineProof) {
  struct Row {
    const char* text;
    Step step;
    Action action;
    std::uint32_t after;
  };
  // The last row checks the default: a flood without a count sends 10000 frames.
  const Row rows[] = {
      {"hello:reset", Step::hello, Action::reset, 0},        {"login:truncate", Step::login, Action::truncate, 0},
      {"session:reset=4", Step::session, Action::reset, 4},  {"session:truncate=2", Step::session, Action::truncate, 2},
      {"session:park=12", Step::session, Action::park, 12},  {"session:flood=300", Step::session, Action::flood, 300},
      {"session:flood", Step::session, Action::flood, 10000},
  };
  for (const Row& row : rows) {
    ParsedOptions p = parseServerOptions({"--misbehave", row.text});
    ASSERT_TRUE(p.options) << row.text << ": " << p.error;
    const Misbehaviour* m = p.options->misbehaviourAt(row.step);
    ASSERT_NE(m, nullptr) << row.text;
    EXPECT_EQ(m->action, row.action) << row.text;
    EXPECT_EQ(m->after, row.after) << row.text;
  }
}

TEST(ServerOptions, RefusesBadLinesWithAMessage) {
  // Each line breaks a different rule, either of range, form, step, argument or option pairing.
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "70000"},
      {"--port"},
      {"--max-connections", "33"},
      {"--user", "nocolon"},
      {"--misbehave", "login:go_silent"},
      {"--misbehave", "session:refuse=3"},
      {"--misbehave", "session:no_random"},
      {"--misbehave", "nowhere:close"},
      {"--misbehave", "login:refuse"},
      {"--misbehave", "login:flood"},
      {"--misbehave", "hello:park"},
      {"--misbehave", "session:flood=0"},
      {"--redirect", "10.0.0.1:5555"},
      {"--cert", "a.pem"},
      {"--listen", "not-an-address"},
      {"--renewal-address", "10.0.0"},
      {"--renewal-router", "10.0.0"},
      {"--frobnicate", "1"},
      {"stray"},
  };
  for (const auto& args : bad) {
    ParsedOptions p = parseServerOptions(args);
    // args[0] only labels the failure; each line must leave options empty and explain why.
    EXPECT_FALSE(p.options) << args[0];
    EXPECT_FALSE(p.error.empty()) << args[0];
  }
}

}  // namespace
}  // namespace varnel::testserver

#include <cstdio>
#include <fstream>

namespace varnel::testserver {
namespace {

TEST(ServerOptions, AccountsFileLinesAddToTheAccounts) {
  char path[] = "/tmp/varnel-accounts-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Holds a comment, a CRLF line, a blank line and a password with colons; with alice from --user
  // first, the result is alice, bob and carol.
  std::ofstream(path) << "# accounts\r\nbob:builder\r\n\ncarol:c:o:l\n";
  ParsedOptions p = parseServerOptions({"--user", "alice:a", "--accounts-file", path});
  ASSERT_TRUE(p.options) << p.error;
  ASSERT_EQ(p.options->accounts.size(), 3u);
  EXPECT_EQ(p.options->accounts[1].name, "bob");
  EXPECT_EQ(p.options->accounts[1].password, "builder");
  EXPECT_EQ(p.options->accounts[2].password, "c:o:l");
  // A single colon-less line makes the whole parse fail.
  std::ofstream(path) << "no-colon-here\n";
  EXPECT_FALSE(parseServerOptions({"--accounts-file", path}).options);
  std::remove(path);
  // Once removed, the file cannot be opened, which is also an error.
  EXPECT_FALSE(parseServerOptions({"--accounts-file", path}).options) << "a missing file is an error";
}

}  // namespace
}  // namespace varnel::testserver
