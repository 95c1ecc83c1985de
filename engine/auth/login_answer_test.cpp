// The login answer: interpretation tables, the exchange against scripted
// and hostile peers, and the server policy.
#include "auth/login_answer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "session/client.h"
#include "transport/test_scripted_peer.h"
#include "varnel.h"

namespace varnel {
namespace {

using testing::ScriptedReader;
using testing::ScriptedWriter;

// Fills n bytes counting up from `first` (bytes(8) is 1..8), so a test can tell which source and
// which offset a copied byte came from.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 1) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>(first + k);
  return out;
}

// One interpretation case: how to fill the answer Pack, what to check on the result, and log lines
// that must appear. Other lines may appear as well.
struct AnswerRow {
  const char* name;
  std::function<void(Pack&)> build;
  std::function<void(const AuthResult&)> check;
  std::vector<std::string> lines;  // lines the interpretation must log
};

// Each row interprets a fresh Pack under its own log capture, so one row's lines cannot satisfy
// another row's check.
TEST(LoginAnswer, InterpretationTable) {
  const AnswerRow rows[] = {
      {"empty_pack", [](Pack&) {},
       [](const AuthResult& r) {
         EXPECT_TRUE(r.success);
         EXPECT_FALSE(r.redirect);
         EXPECT_FALSE(r.has_session_key);
         EXPECT_EQ(r.max_connection, 1u);
         EXPECT_TRUE(r.use_encrypt);
         EXPECT_TRUE(r.udp_acceleration_use_encryption);
         EXPECT_FALSE(r.use_compress);
         EXPECT_FALSE(r.half_connection);
       },
       {"NO session key field found. 0 fields in response:", "Authentication successful"}},
      {"refusal_without_text", [](Pack& p) { (void)p.addInt("error", 9); },
       [](const AuthResult& r) {
         EXPECT_FALSE(r.success);
         EXPECT_EQ(r.error, 9u);
         EXPECT_EQ(r.error_str, "");
       },
       {"Authentication failed: 9 - Unknown error"}},
      {"refusal_with_text",
       [](Pack& p) {
         (void)p.addInt("error", 7);
         (void)p.addStr("error_str", "no such user\n");
       },
       [](const AuthResult& r) { EXPECT_EQ(r.error_str, "no such user\n"); },
       {"Authentication failed: 7 - no such user\\x0a"}},
      {"error_as_str_is_no_refusal", [](Pack& p) { (void)p.addStr("error", "9"); },
       [](const AuthResult& r) { EXPECT_TRUE(r.success); }, {}},
      {"error_zero_is_no_refusal", [](Pack& p) { (void)p.addInt("ERROR", 0); },
       [](const AuthResult& r) { EXPECT_TRUE(r.success); }, {}},
      {"unistr_error_text_is_not_read",
       [](Pack& p) {
         (void)p.addInt("error", 3);
         (void)p.addUniStr("error_str", "hidden");
       },
       [](const AuthResult& r) { EXPECT_EQ(r.error_str, ""); }, {"Authentication failed: 3 - Unknown error"}},
      {"both_key_names_take_sessionkey",
       [](Pack& p) {
         (void)p.addData("session_key", bytes(20, 100));
         (void)p.addData("SessionKey", bytes(20, 1));
       },
       [](const AuthResult& r) {
         ASSERT_TRUE(r.has_session_key);
         // Byte 1 comes from "SessionKey" (first byte 1), not from "session_key" (first byte 100).
         // This shows the "sessionkey" lookup is tried first and matches regardless of case.
         EXPECT_EQ(r.session_key[0], 1);
       },
       {}},
      {"short_session_key", [](Pack& p) { (void)p.addData("session_key", bytes(16)); },
       [](const AuthResult& r) { EXPECT_FALSE(r.has_session_key); }, {"session_key wrong size: 16 (expected 20)"}},
      {"redirect_defaults",
       [](Pack& p) {
         (void)p.addInt("redirect", 1);
         (void)p.addInt("ip", 10u | (0u << 8) | (0u << 16) | (7u << 24));
         (void)p.addData("ticket", bytes(8));
         (void)p.addData("session_key", bytes(20));
       },
       [](const AuthResult& r) {
         EXPECT_TRUE(r.redirect);
         EXPECT_EQ(r.redirect_port, 443);
         // An 8-byte ticket of 1..8 fills ticket[0..7], so ticket[7] is 8 and ticket[8] onward
         // stays zero.
         EXPECT_EQ(r.ticket[7], 8);
         EXPECT_EQ(r.ticket[8], 0);
         EXPECT_EQ(r.ticket[19], 0);
         // A redirect ignores the session key even when one is present.
         EXPECT_FALSE(r.has_session_key);
         EXPECT_EQ(r.max_connection, 1u);
       },
       {"Server redirect to: 10.0.0.7:443"}},
      {"redirect_long_ticket",
       [](Pack& p) {
         (void)p.addInt("redirect", 1);
         (void)p.addInt("port", 0x15B3);
         (void)p.addData("ticket", bytes(32));
       },
       [](const AuthResult& r) {
         // 0x15B3 is 5555.
         EXPECT_EQ(r.redirect_port, 5555);
         // A 32-byte ticket of 1..32 is cut at 20 bytes, so the last byte, ticket[19], is 20.
         EXPECT_EQ(r.ticket[19], 20);
       },
       {"Server redirect to: 0.0.0.0:5555"}},
      {"udp_answer",
       [](Pack& p) {
         (void)p.addData("session_key", bytes(20));
         (void)p.addInt("use_udp_acceleration", 1);
         (void)p.addInt("udp_acceleration_client_port", 0x10000 + 4500);
         (void)p.addInt("udp_acceleration_use_encryption", 0);
         (void)p.addInt("rudp_bulk_version", 2);
         (void)p.addData("bulk_on_rudp_send_key", bytes(15));
         (void)p.addData("bulk_on_rudp_recv_key", bytes(32, 50));
       },
       [](const AuthResult& r) {
         EXPECT_TRUE(r.use_udp_acceleration);
         EXPECT_EQ(r.udp_acceleration_client_port, 4500);
         EXPECT_FALSE(r.has_bulk_on_rudp_send_key);
         ASSERT_TRUE(r.has_bulk_on_rudp_recv_key);
         // The 32-byte recv key starts at 50 and is cut to 16 bytes, so byte 15 is 65.
         EXPECT_EQ(r.bulk_on_rudp_recv_key[15], 65);
       },
       {"UDP acceleration: port=4500, enc=false, rudp_ver=2"}},
      {"int64_fills_nothing", [](Pack& p) { (void)p.addInt64("max_connection", 8); },
       [](const AuthResult& r) { EXPECT_EQ(r.max_connection, 1u); }, {}},
  };
  for (const AnswerRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    Pack pack;
    row.build(pack);
    Result<AuthResult> result = interpretLoginAnswer(pack);
    ASSERT_TRUE(result.ok());
    row.check(*result);
    for (const std::string& line : row.lines) EXPECT_TRUE(log.contains(line)) << line;
  }
}

// Checks the exact log sequence: the field count, each field name in Pack order, then the success
// line that still follows.
TEST(LoginAnswer, MissingKeyListsTheFields) {
  LogCapture log;
  Pack pack;
  (void)pack.addInt("max_connection", 2);
  (void)pack.addInt("qos", 1);
  ASSERT_TRUE(interpretLoginAnswer(pack).ok());
  const std::vector<std::string> texts = log.texts();
  const std::vector<std::string> expected = {"NO session key field found. 2 fields in response:",
                                             "  field: 'max_connection'", "  field: 'qos'",
                                             "Authentication successful"};
  EXPECT_EQ(texts, expected);
}

std::vector<std::uint8_t> answerBytes(const std::string& head_rest, const std::vector<std::uint8_t>& body) {
  // Builds a 200 reply whose Content-Length matches the body. head_rest may add header lines
  // before the blank line that ends the head.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + head_rest + "\r\n";
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A minimal valid Pack, so the parse check before sending passes.
std::vector<std::uint8_t> requestPack() {
  Pack pack;
  (void)pack.addStr("method", "login");
  return pack.serialize().value();
}

TEST(UploadAuth, SendsTheHeadAndBodyByteForByte) {
  // The clock reads 5000, which the request's Date header shows as 00:00:05 after the epoch.
  ManualClock clock(5000);
  Pack answer;
  (void)answer.addData("session_key", bytes(20));
  ScriptedReader reader(answerBytes("", answer.serialize().value()));
  ScriptedWriter writer;
  const std::vector<std::uint8_t> body = requestPack();
  // With null options, the request uses the default path and content type seen in the expected
  // text.
  Result<AuthResult> result = uploadAuth(writer.writer(), reader.reader(), "203.0.113.7", body, nullptr, clock);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->has_session_key);
  std::string expected =
      "POST /vpnsvc/vpn.cgi HTTP/1.1\r\nDate: Thu, 01 Jan 1970 00:00:05 GMT\r\nHost: 203.0.113.7\r\n"
      "Keep-Alive: timeout=15; max=19\r\nConnection: Keep-Alive\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  expected.append(body.begin(), body.end());
  EXPECT_EQ(writer.receivedText(), expected);
}

// One hostile reply and the error it must produce; `line`, when not empty, must appear in the log.
struct HostileRow {
  const char* name;
  std::vector<std::uint8_t> reply;
  EngineError error;
  const char* line;  // "" when nothing in particular
};

std::vector<std::uint8_t> textBytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(UploadAuth, HostileReplies) {
  // Drops the last body byte, so the peer closes while the body is still being read.
  std::vector<std::uint8_t> truncated_body = answerBytes("", Pack().serialize().value());
  truncated_body.pop_back();
  // A head with no blank line at all, padded to 4095 bytes of header value.
  std::string long_head = "HTTP/1.1 200 OK\r\nX: " + std::string(4095, 'a');
  const HostileRow rows[] = {
      {"closed_in_head", textBytes("HTTP/1.1 200 OK\r\nContent-Len"), EngineError::ConnectionFailed, ""},
      {"closed_at_once", {}, EngineError::ConnectionFailed, ""},
      {"head_without_blank_line", textBytes(long_head), EngineError::InvalidResponse, ""},
      {"no_header_line", textBytes("HTTP/1.1 200 OK\r\n\r\n"), EngineError::InvalidResponse, ""},
      {"forbidden", textBytes("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
       EngineError::AuthenticationFailed, "Auth response status: 403"},
      {"empty_body", textBytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), EngineError::EndOfStream, ""},
      {"truncated_body", truncated_body, EngineError::InvalidResponse, ""},
      {"oversized_body", textBytes("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n"),
       EngineError::ResponseTooLarge, ""},
      {"body_not_a_pack", answerBytes("", {0xFF, 0xFF, 0xFF, 0xFF, 0}), EngineError::InvalidPack, ""},
  };
  for (const HostileRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    ScriptedReader reader(row.reply);
    ScriptedWriter writer;
    Result<AuthResult> result = uploadAuth(writer.writer(), reader.reader(), "h", requestPack(), nullptr);
    ASSERT_FALSE(result.ok());
    // The InvalidPack row only requires a failure; its exact error is not compared.
    if (row.error != EngineError::InvalidPack) {
      EXPECT_EQ(result.error(), row.error);
    }
    // An empty `line` means the row makes no log check.
    if (*row.line != '\0') {
      EXPECT_TRUE(log.contains(row.line));
    }
  }
}

TEST(UploadAuth, ABodyThatIsNoPackIsNotSent) {
  LogCapture log;
  ScriptedReader reader({});
  ScriptedWriter writer;
  const std::vector<std::uint8_t> not_a_pack = {0, 0, 0, 1};
  Result<AuthResult> result = uploadAuth(writer.writer(), reader.reader(), "h", not_a_pack, nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), EngineError::InvalidPack);
  // Zero writer calls shows the parse check runs before the head is written.
  EXPECT_EQ(writer.calls(), 0u);
  EXPECT_TRUE(log.contains("Failed to parse auth pack for debug"));
}

// The sleep function does nothing, so the retries run without waiting. 101 scripted zero writes
// are the first attempt plus a hundred retries.
TEST(UploadAuth, ZeroWritesGiveUpAfterAHundredRetries) {
  ScriptedReader reader({});
  ScriptedWriter writer;
  writer.scriptZeros(101);
  Result<AuthResult> result =
      uploadAuth(writer.writer(), reader.reader(), "h", requestPack(), nullptr, systemClock(), [](std::uint32_t) {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), EngineError::ConnectionClosed);
  EXPECT_EQ(writer.calls(), 101u);
}

// Configured and answered values for one policy case, the max_connections expected afterwards, and
// the exact log lines.
struct PolicyRow {
  const char* name;
  std::uint8_t configured_max;
  std::uint32_t answered_max;
  bool configured_half;
  bool answered_half;
  std::uint8_t max_after;
  std::vector<std::string> lines;
};

TEST(ServerPolicy, Table) {
  const PolicyRow rows[] = {
      {"zero_gives_one", 4, 0, false, false, 1, {"Server overrode max_connections: 4 -> 1"}},
      {"larger_answer_keeps_config", 4, 8, false, false, 4, {}},
      {"smaller_answer_wins", 8, 2, false, false, 2, {"Server overrode max_connections: 8 -> 2"}},
      {"at_most_32", 32, 100, false, false, 32, {}},
      {"half_connection", 1, 1, false, true, 1, {"Server overrode half_connection: false -> true"}},
  };
  for (const PolicyRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    VarnelClient* client = varnel_create_anonymous("192.0.2.1", 443, "HUB");
    client->config.max_connections = row.configured_max;
    client->config.half_connection = row.configured_half;
    // use_compress starts on and the answer turns it off, so restoring must bring it back on.
    client->config.use_compress = true;
    AuthResult result;
    result.max_connection = row.answered_max;
    result.half_connection = row.answered_half;
    result.use_compress = false;
    result.use_encrypt = false;
    applyServerPolicy(*client, result);
    EXPECT_EQ(client->config.max_connections, row.max_after);
    EXPECT_EQ(client->config.half_connection, row.answered_half);
    EXPECT_FALSE(client->config.use_compress);
    EXPECT_FALSE(client->config.use_encrypt);
    EXPECT_EQ(log.texts(), row.lines);
    // The next connect starts from the configuration again.
    restoreConfiguredPolicy(*client);
    EXPECT_EQ(client->config.max_connections, row.configured_max);
    EXPECT_TRUE(client->config.use_compress);
    EXPECT_TRUE(client->config.use_encrypt);
    varnel_destroy(client);
  }
}

// The host's setters after a connect decide the next one, also when they
// store the very value the server had applied; what no setter touched goes
// back to the configuration.
TEST(ServerPolicy, ASetterAfterTheAnswerKeepsItsValueWhateverItEquals) {
  // A setter to call after the answer, and the values expected once the configured policy is
  // restored.
  struct Row {
    const char* name;
    void (*set)(VarnelClient*);
    std::uint8_t max;
    bool half, compress, encrypt;
  };
  // Configured 4 / off / off / on; the server forces 2 / on / on / off.
  const Row rows[] = {
      {"none", [](VarnelClient*) {}, 4, false, false, true},
      {"max_connections", [](VarnelClient* c) { varnel_set_max_connections(c, 2); }, 2, false, false, true},
      {"max_connections_out_of_range_stores_nothing", [](VarnelClient* c) { varnel_set_max_connections(c, 0); }, 4,
       false, false, true},
      {"half_connection", [](VarnelClient* c) { varnel_set_half_connection(c, true); }, 4, true, false, true},
      {"compression", [](VarnelClient* c) { varnel_set_compression(c, true); }, 4, false, true, true},
      {"encryption", [](VarnelClient* c) { varnel_set_encryption(c, false); }, 4, false, false, false},
      {"all", [](VarnelClient* c) {
         varnel_set_max_connections(c, 2);
         varnel_set_half_connection(c, true);
         varnel_set_compression(c, true);
         varnel_set_encryption(c, false);
       }, 2, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    VarnelClient* client = varnel_create_anonymous("192.0.2.1", 443, "HUB");
    // The configured starting values are 4 connections, half connection off, compression off and
    // encryption on.
    varnel_set_max_connections(client, 4);
    AuthResult result;
    result.max_connection = 2;
    result.half_connection = true;
    result.use_compress = true;
    result.use_encrypt = false;
    applyServerPolicy(*client, result);
    row.set(client);
    // Whatever a setter stored survives the restore, even when it equals the server's value, as in
    // the 2-connection row. The other settings return to their configured values.
    restoreConfiguredPolicy(*client);
    EXPECT_EQ(client->config.max_connections, row.max);
    EXPECT_EQ(client->config.half_connection, row.half);
    EXPECT_EQ(client->config.use_compress, row.compress);
    EXPECT_EQ(client->config.use_encrypt, row.encrypt);
    // Once restored, the record is gone: a later setter changes only the
    // configuration.
    EXPECT_FALSE(client->policy_override.has_value());
    varnel_destroy(client);
  }
}

}  // namespace
}  // namespace varnel
