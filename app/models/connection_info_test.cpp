/*
 * Tests ConnectionInfo with GoogleTest. Parameterized tables drive the three lenient readers and
 * the two record readers, and each row is named so a failure prints that name. Plain tests check
 * the defaults, the exact failure messages, the stored form's key order and copyWith. They also
 * check that a stored text survives a change and reads back to the same value. Inputs are JSON
 * texts parsed through parsed and object, so each case shows the raw JSON the code would see.
 */
#include "models/connection_info.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace app {
namespace {

// A text that does not parse records a failed expectation naming it and continues with a default
// json::Value, so a typo in a case shows up as a failure.
json::Value parsed(const char* text) {
  std::optional<json::Value> value = json::parse(QString::fromUtf8(text));
  EXPECT_TRUE(value) << text;
  return value.value_or(json::Value());
}

json::Object object(const char* text) { return parsed(text).toObject(); }

// ---- lenient readers

struct BoolCase {
  const char* name;
  const char* value;  // JSON, or nullptr for a missing key
  // Most rows pick a fallback opposite to the expected result, so a row passes only when the value
  // decided the result, not the fallback.
  bool fallback;
  bool expected;
};
// GoogleTest prints a parameter through PrintTo, so a failing row shows its name rather than raw
// bytes.
void PrintTo(const BoolCase& c, std::ostream* os) { *os << c.name; }

class BoolFromTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(BoolFromTest, Reads) {
  const BoolCase& c = GetParam();
  // The value lives for the whole test. The pointer handed on is nullptr for a missing key, as the
  // reader expects.
  const json::Value value = c.value ? parsed(c.value) : json::Value();
  EXPECT_EQ(ConnectionInfo::_boolFrom(c.value ? &value : nullptr, c.fallback), c.expected);
}

// Each instance is named after its name field, which GoogleTest requires to be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoolFromTest,
    ::testing::Values(BoolCase{"missing_default_true", nullptr, true, true},
                      BoolCase{"missing_default_false", nullptr, false, false},
                      BoolCase{"null_gives_default", "null", true, true},
                      BoolCase{"boolean_true", "true", false, true}, BoolCase{"boolean_false", "false", true, false},
                      BoolCase{"yes_with_blanks", "\" YES \"", false, true},
                      BoolCase{"text_true_mixed_case", "\"True\"", false, true},
                      BoolCase{"text_one", "\"1\"", false, true}, BoolCase{"text_no", "\"no\"", true, false},
                      BoolCase{"text_zero", "\"0\"", true, false},
                      BoolCase{"empty_text_false", "\"\"", true, false},
                      BoolCase{"blank_text_false", "\"  \"", true, false},
                      BoolCase{"maybe_gives_default", "\"maybe\"", true, true},
                      BoolCase{"number_two_true", "2", false, true},
                      BoolCase{"number_zero_point_zero_false", "0.0", true, false},
                      BoolCase{"negative_fraction_true", "-0.5", false, true},
                      BoolCase{"array_gives_default", "[]", true, true},
                      BoolCase{"object_gives_default", "{}", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct IntCase {
  const char* name;
  const char* value;
  // fallback and expected are long long so that a row can expect the smallest 64-bit value.
  long long fallback;
  long long expected;
};
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

class IntFromTest : public ::testing::TestWithParam<IntCase> {};

// Same pattern as BoolFromTest: a nullptr value stands for a missing key.
TEST_P(IntFromTest, Reads) {
  const IntCase& c = GetParam();
  const json::Value value = c.value ? parsed(c.value) : json::Value();
  EXPECT_EQ(ConnectionInfo::_intFrom(c.value ? &value : nullptr, c.fallback), c.expected);
}

// "0x" stays base 10 and fails on 'x'. "9223372036854775808" overflows on negation while its
// negative is kept. 1e30 lies beyond 2^63. Each failing row's fallback differs from any value the
// text could read as.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntFromTest,
    ::testing::Values(IntCase{"missing", nullptr, 443, 443}, IntCase{"null", "null", 443, 443},
                      IntCase{"integer", "8443", 443, 8443}, IntCase{"negative_integer", "-5", 0, -5},
                      IntCase{"fraction_text_gives_default", "\"1400.5\"", 30, 30},
                      IntCase{"number_truncated", "1400.9", 30, 1400},
                      IntCase{"negative_number_truncated_toward_zero", "-2.7", 0, -2},
                      IntCase{"hex_text_with_blanks", "\" 0x10 \"", 0, 16},
                      IntCase{"upper_hex_digits", "\"0xFF\"", 0, 255},
                      IntCase{"signed_text", "\"+42\"", 0, 42}, IntCase{"negative_text", "\"-42\"", 0, -42},
                      IntCase{"decimal_text_with_blanks", "\"\\t1400\\n\"", 0, 1400},
                      IntCase{"empty_text", "\"\"", 7, 7}, IntCase{"bare_hex_prefix", "\"0x\"", 7, 7},
                      IntCase{"inner_blank", "\"14 00\"", 7, 7}, IntCase{"words", "\"twelve\"", 7, 7},
                      IntCase{"text_beyond_64_bits", "\"9223372036854775808\"", 7, 7},
                      IntCase{"smallest_64_bit_text", "\"-9223372036854775808\"", 7,
                              std::numeric_limits<long long>::min()},
                      IntCase{"number_beyond_64_bits", "1e30", 7, 7},
                      IntCase{"boolean_gives_default", "true", 443, 443},
                      IntCase{"array_gives_default", "[1]", 443, 443}),
    [](const auto& info) { return std::string(info.param.name); });

struct StringCase {
  const char* name;
  const char* value;
  const char* expected;
};
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class StringFromTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringFromTest, Reads) {
  const StringCase& c = GetParam();
  const json::Value value = c.value ? parsed(c.value) : json::Value();
  // Compared as std::string so that a mismatch prints readable text.
  EXPECT_EQ(ConnectionInfo::_stringFrom(c.value ? &value : nullptr).toStdString(), std::string(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringFromTest,
    ::testing::Values(StringCase{"missing", nullptr, ""}, StringCase{"null", "null", ""},
                      StringCase{"text", "\"10.0.0.0/8\"", "10.0.0.0/8"}, StringCase{"integer", "42", "42"},
                      StringCase{"double", "1.5", "1.5"}, StringCase{"boolean_true", "true", "true"},
                      StringCase{"boolean_false", "false", "false"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- readers

TEST(ConnectionInfo, EmptyObjectsGiveDefaults) {
  // A read from {} equals a default value only because operator== ignores the stored record that
  // fromJson keeps.
  const ConnectionInfo defaults;
  EXPECT_EQ(ConnectionInfo::fromJson({}).valueOrNull(), defaults);
  // An empty answer and null sections both leave the connection and account objects empty.
  EXPECT_EQ(ConnectionInfo::fromApiResponse({}).valueOrNull(), defaults);
  EXPECT_EQ(ConnectionInfo::fromApiResponse(object(R"({"connection":null,"account":null})")).valueOrNull(),
            defaults);
  // The equality checks above pass only while these initial values match the fallbacks that
  // readConnectionKeys passes; these lines pin the values themselves.
  EXPECT_EQ(defaults.port, 443);
  EXPECT_EQ(defaults.mtu, 1400);
  EXPECT_EQ(defaults.timeoutSeconds, 30);
  EXPECT_TRUE(defaults.useEncrypt && defaults.rDefaultRoute && defaults.rAcceptPushedRoutes);
  EXPECT_FALSE(defaults.skipTlsVerify || defaults.useCompress || defaults.natTraversal || defaults.udpAccel ||
               defaults.qos);
  EXPECT_EQ(defaults.connectionMode, ConnectionMode::half);
  EXPECT_FALSE(defaults.expiry);
}

TEST(ConnectionInfo, BackendAnswerFillsEveryField) {
  // Every value comes in a lenient form. Port and timeout are texts ("0x3c" reads as 60), mtu
  // 1300.7 is truncated to 1300, booleans come as numbers and words, the address appears only
  // under "server", and a numeric exclude list reads as "5".
  const Result<ConnectionInfo> read = ConnectionInfo::fromApiResponse(object(R"({
    "connection": {"server": "vpn.example.test", "hostname": "vpn.example.test", "port": "8443", "hub": "VPN",
                   "skip_tls_verify": 1, "use_encrypt": "no", "use_compress": "yes", "mtu": 1300.7,
                   "connectionMode": "full", "routing": {"z": [1], "a": null}, "nat_traversal": true,
                   "udp_accel": "TRUE", "qos": 1, "timeout_seconds": "0x3c", "r_default_route": 0,
                   "r_accept_pushed_routes": "false", "r_ipv4_include": "10.0.0.0/8", "r_ipv4_exclude": 5},
    "account": {"username": "alice", "password": "pw", "expiry": "2027-01-31 00:00:00"}})"));
  // ASSERT stops the test on failure, so the dereference below never sees an empty result.
  ASSERT_TRUE(read.isSuccess()) << read.errorOrNull()->toString().toStdString();
  const ConnectionInfo info = *read.valueOrNull();
  EXPECT_EQ(info.address, QStringLiteral("vpn.example.test"));
  EXPECT_EQ(info.port, 8443);
  EXPECT_EQ(info.hub, QStringLiteral("VPN"));
  EXPECT_EQ(info.username, QStringLiteral("alice"));
  EXPECT_EQ(info.password, QStringLiteral("pw"));
  EXPECT_EQ(info.expiry, QStringLiteral("2027-01-31 00:00:00"));
  EXPECT_TRUE(info.skipTlsVerify);
  EXPECT_FALSE(info.useEncrypt);
  EXPECT_TRUE(info.useCompress);
  EXPECT_EQ(info.mtu, 1300);
  EXPECT_EQ(info.connectionMode, ConnectionMode::full);
  EXPECT_TRUE(info.natTraversal && info.udpAccel && info.qos);
  EXPECT_EQ(info.timeoutSeconds, 60);
  EXPECT_FALSE(info.rDefaultRoute || info.rAcceptPushedRoutes);
  EXPECT_EQ(info.rIpv4Include, QStringLiteral("10.0.0.0/8"));
  EXPECT_EQ(info.rIpv4Exclude, QStringLiteral("5"));
  // The routing object keeps its key order as it came, "z" before "a".
  EXPECT_EQ(json::encode(json::Value(info.routing)), QStringLiteral(R"({"z":[1],"a":null})"));
}

// One row per reader case: the input JSON, which reader to use, whether it must succeed and an
// optional check of the result.
struct ReadCase {
  const char* name;
  const char* json;
  bool backend;  // fromApiResponse, else fromJson
  bool ok;
  // Checked when ok.
  std::function<void(const ConnectionInfo&)> check;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadCaseTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadCaseTest, Reads) {
  const ReadCase& c = GetParam();
  const json::Object input = object(c.json);
  const Result<ConnectionInfo> read =
      c.backend ? ConnectionInfo::fromApiResponse(input) : ConnectionInfo::fromJson(input);
  // Prints the failure message when success was expected.
  ASSERT_EQ(read.isSuccess(), c.ok) << (read.isFailure() ? read.errorOrNull()->toString().toStdString() : "");
  if (c.ok && c.check) c.check(*read.valueOrNull());
  if (!c.ok) {
    // Every failing row must fail as a format error, not as another kind.
    EXPECT_EQ(read.errorOrNull()->kind(), Exception::Kind::format);
  }
}

// The rows set the strict members (texts, routing and the two sections), which fail on a wrong
// kind, against the lenient ones, which fall back. For example, a numeric username fails when read
// from storage but comes out empty from the backend.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCaseTest,
    ::testing::Values(
        ReadCase{"backend_server_in_place_of_address", R"({"connection":{"server":"s"}})", true, true,
                 [](const ConnectionInfo& i) { EXPECT_EQ(i.address, QStringLiteral("s")); }},
        ReadCase{"backend_address_wins_over_server", R"({"connection":{"server":"s","address":"a"}})", true, true,
                 [](const ConnectionInfo& i) { EXPECT_EQ(i.address, QStringLiteral("a")); }},
        ReadCase{"null_address_falls_back_to_server", R"({"address":null,"server":"s"})", false, true,
                 [](const ConnectionInfo& i) { EXPECT_EQ(i.address, QStringLiteral("s")); }},
        ReadCase{"mode_in_capitals_gives_half", R"({"connectionMode":"FULL"})", false, true,
                 [](const ConnectionInfo& i) { EXPECT_EQ(i.connectionMode, ConnectionMode::half); }},
        ReadCase{"mode_null_gives_half", R"({"connectionMode":null})", false, true,
                 [](const ConnectionInfo& i) { EXPECT_EQ(i.connectionMode, ConnectionMode::half); }},
        ReadCase{"mode_number_fails", R"({"connectionMode":1})", false, false, nullptr},
        ReadCase{"backend_number_username_is_empty", R"({"account":{"username":5,"password":6,"expiry":7}})",
                 true, true,
                 [](const ConnectionInfo& i) {
                   // The backend's account values are read leniently, so numbers give empty texts
                   // and an unset expiry instead of a failure.
                   EXPECT_EQ(i.username, QString());
                   EXPECT_EQ(i.password, QString());
                   EXPECT_FALSE(i.expiry);
                 }},
        ReadCase{"stored_number_username_fails", R"({"username":5})", false, false, nullptr},
        ReadCase{"stored_number_password_is_empty", R"({"password":5})", false, true,
                 [](const ConnectionInfo& i) { EXPECT_EQ(i.password, QString()); }},
        ReadCase{"stored_number_expiry_fails", R"({"expiry":5})", false, false, nullptr},
        ReadCase{"hub_number_fails", R"({"hub":5})", false, false, nullptr},
        ReadCase{"backend_hub_number_fails", R"({"connection":{"hub":5}})", true, false, nullptr},
        ReadCase{"hostname_boolean_fails", R"({"hostname":true})", false, false, nullptr},
        ReadCase{"server_number_fails", R"({"server":1})", false, false, nullptr},
        ReadCase{"routing_array_fails", R"({"routing":[]})", false, false, nullptr},
        ReadCase{"routing_null_is_empty", R"({"routing":null})", false, true,
                 [](const ConnectionInfo& i) { EXPECT_TRUE(i.routing.isEmpty()); }},
        ReadCase{"connection_of_another_kind_fails", R"({"connection":"x"})", true, false, nullptr},
        ReadCase{"account_of_another_kind_fails", R"({"account":[]})", true, false, nullptr},
        ReadCase{"unusable_numbers_give_defaults", R"({"port":"https","mtu":true,"timeout_seconds":[]})", false,
                 true,
                 [](const ConnectionInfo& i) {
                   // "https" does not parse, and a boolean or an array is not a number, so all
                   // three keep their defaults.
                   EXPECT_EQ(i.port, 443);
                   EXPECT_EQ(i.mtu, 1400);
                   EXPECT_EQ(i.timeoutSeconds, 30);
                 }},
        ReadCase{"port_beyond_int_gives_default", R"({"port":4294967296})", false, true,
                 [](const ConnectionInfo& i) { EXPECT_EQ(i.port, 443); }},
        ReadCase{"backend_numbers_out_of_range_give_defaults",
                 R"({"connection":{"port":0,"mtu":575,"timeout_seconds":0}})", true, true,
                 [](const ConnectionInfo& i) {
                   // Each value sits one below its minimum (port and timeout 1, mtu 576), so the
                   // default wins.
                   EXPECT_EQ(i.port, 443);
                   EXPECT_EQ(i.mtu, 1400);
                   EXPECT_EQ(i.timeoutSeconds, 30);
                 }},
        ReadCase{"backend_numbers_above_range_give_defaults",
                 R"({"connection":{"port":65536,"mtu":9001,"timeout_seconds":"301"}})", true, true,
                 [](const ConnectionInfo& i) {
                   // One above each maximum; "301" shows that a text is parsed before the range
                   // check.
                   EXPECT_EQ(i.port, 443);
                   EXPECT_EQ(i.mtu, 1400);
                   EXPECT_EQ(i.timeoutSeconds, 30);
                 }},
        ReadCase{"backend_numbers_at_range_edges_are_kept",
                 R"({"connection":{"port":65535,"mtu":576,"timeout_seconds":300}})", true, true,
                 [](const ConnectionInfo& i) {
                   // The bounds are inclusive.
                   EXPECT_EQ(i.port, 65535);
                   EXPECT_EQ(i.mtu, 576);
                   EXPECT_EQ(i.timeoutSeconds, 300);
                 }},
        ReadCase{"stored_negative_timeout_gives_default", R"({"port":1,"mtu":9000,"timeout_seconds":-5})", false,
                 true,
                 [](const ConnectionInfo& i) {
                   // The stored reader applies the same ranges: 1 and 9000 are edges and are kept,
                   // while -5 is below 1.
                   EXPECT_EQ(i.port, 1);
                   EXPECT_EQ(i.mtu, 9000);
                   EXPECT_EQ(i.timeoutSeconds, 30);
                 }},
        ReadCase{"backend_ignores_top_level_keys", R"({"hub":"top","connection":{}})", true, true,
                 [](const ConnectionInfo& i) { EXPECT_EQ(i.hub, QString()); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- stored form

// A failed conversion names its record and the first member of the wrong
// kind; the start-up log shows this text.
TEST(ConnectionInfo, FailureNamesTheRecordAndTheFirstWrongMember) {
  // Each row gives an input, which reader to use and the exact text of its failure.
  const struct {
    const char* json;
    bool backend;
    const char* message;
  } cases[] = {
      {R"({"username":5,"hub":5})", false, R"(FormatException: stored connection settings: "hub" is not a text)"},
      {R"({"expiry":1})", false, R"(FormatException: stored connection settings: "expiry" is not a text)"},
      {R"({"routing":[]})", false, R"(FormatException: stored connection settings: "routing" is not an object)"},
      {R"({"connection":{"hub":7}})", true, R"(FormatException: account information: "hub" is not a text)"},
      {R"({"connection":{"mtu":"x","connectionMode":2}})", true,
       R"(FormatException: account information: "connectionMode" is not a text)"},
      {R"({"account":1,"connection":{"hub":7}})", true,
       R"(FormatException: account information: "account" is not an object)"},
  };
  // The record name comes from the reader's subject, and the member named is the first wrong one
  // in reading order. hub is read before username; mtu "x" is lenient, so connectionMode is the
  // first failure; and account is checked before the connection is read.
  for (const auto& c : cases) {
    const json::Object input = object(c.json);
    const Result<ConnectionInfo> read =
        c.backend ? ConnectionInfo::fromApiResponse(input) : ConnectionInfo::fromJson(input);
    ASSERT_TRUE(read.isFailure()) << c.json;
    EXPECT_EQ(read.errorOrNull()->toString().toStdString(), c.message) << c.json;
  }
}

// Built in code with no stored record, so toJsonText encodes toJson. The keys follow the
// kStoredFields order, and the quote in the password comes out escaped.
TEST(ConnectionInfo, StoredFormHasFixedKeyOrder) {
  ConnectionInfo info;
  info.address = QStringLiteral("192.0.2.7");
  info.hostname = QStringLiteral("vpn.example.test");
  info.port = 8443;
  info.hub = QStringLiteral("VPN");
  info.username = QStringLiteral("alice");
  info.password = QStringLiteral("p\"w");
  info.expiry = QStringLiteral("2027-01-31");
  info.connectionMode = ConnectionMode::full;
  // Inserted b before a, to show that routing is written in insertion order rather than sorted.
  info.routing.insert(QStringLiteral("b"), 1);
  info.routing.insert(QStringLiteral("a"), 2);
  info.rIpv4Include = QStringLiteral("10.0.0.0/8");
  info.rIpv4Exclude = QStringLiteral("10.1.0.0/16");
  EXPECT_EQ(info.toJsonText().toStdString(),
            std::string(R"({"address":"192.0.2.7","hostname":"vpn.example.test","port":8443,"hub":"VPN",)"
                        R"("username":"alice","password":"p\"w","expiry":"2027-01-31","skip_tls_verify":false,)"
                        R"("use_encrypt":true,"use_compress":false,"mtu":1400,"connectionMode":"full",)"
                        R"("routing":{"b":1,"a":2},"nat_traversal":false,"udp_accel":false,"qos":false,)"
                        R"("timeout_seconds":30,"r_default_route":true,"r_accept_pushed_routes":true,)"
                        R"("r_ipv4_include":"10.0.0.0/8","r_ipv4_exclude":"10.1.0.0/16"})"));
  // Writing and then reading back gives an equal value.
  EXPECT_EQ(ConnectionInfo::fromJson(info.toJson()).valueOrNull(), info);
}

TEST(ConnectionInfo, OptionalKeysStayOutWhenEmpty) {
  // Every optional key is empty, so hostname, expiry and the two IPv4 lists are absent. The text
  // is already compact and in the fixed order, so writing it back must reproduce it exactly.
  const char* stored =
      R"({"address":"a","port":443,"hub":"h","username":"u","password":"p","skip_tls_verify":false,)"
      R"("use_encrypt":true,"use_compress":false,"mtu":1400,"connectionMode":"half","routing":{},)"
      R"("nat_traversal":false,"udp_accel":false,"qos":false,"timeout_seconds":30,"r_default_route":true,)"
      R"("r_accept_pushed_routes":true})";
  const Result<ConnectionInfo> read = ConnectionInfo::fromJson(object(stored));
  ASSERT_TRUE(read.isSuccess());
  EXPECT_EQ(read.valueOrNull()->hostname, QString());
  EXPECT_FALSE(read.valueOrNull()->expiry);
  EXPECT_EQ(read.valueOrNull()->toJsonText().toStdString(), std::string(stored));
}

TEST(ConnectionInfo, CopyWithChangesOnlyGivenFields) {
  ConnectionInfo info;
  info.hub = QStringLiteral("VPN");
  info.address = QStringLiteral("vpn.example.test");
  info.mtu = 1300;
  // Calling with no arguments changes nothing.
  const ConnectionInfo same = info.copyWith();
  EXPECT_EQ(same, info);
  const ConnectionInfo changed =
      info.copyWith(QStringLiteral("192.0.2.7"), QStringLiteral("vpn.example.test"), QStringLiteral("pw"), 992);
  EXPECT_EQ(changed.address, QStringLiteral("192.0.2.7"));
  EXPECT_EQ(changed.hostname, QStringLiteral("vpn.example.test"));
  EXPECT_EQ(changed.password, QStringLiteral("pw"));
  EXPECT_EQ(changed.port, 992);
  // Empty texts and 443 restore the original, since its hostname and password were empty and its
  // port was the default. This shows that an empty QString is a value, not an absent argument.
  EXPECT_EQ(changed.copyWith(info.address, QString(), QString(), 443), info);
}

// Stored settings read from a text another version, the backend or the user
// wrote: written back as that text while nothing changed, and else as the
// object read with only the changed members written anew, so members this
// version does not know, values it read leniently and the text's white
// space and escapes stay.
TEST(ConnectionInfo, AStoredTextKeepsWhatNobodyChanged) {
  // stored is the text read, change is applied to the value it gives, and written is the exact
  // text expected from toJsonText.
  struct Row {
    const char* name;
    const char* stored;
    std::function<ConnectionInfo(const ConnectionInfo&)> change;
    const char* written;
  };
  // This text mixes odd spacing, a port as text, an escape, a fractional mtu, an unknown member, a
  // repeated routing key and an exponent. Each survives only while its member is not written anew.
  const char* odd =
      R"({ "address" : "192.0.2.9", "port" : "5556", "hub":"V\u0050N","password":"p","mtu":1400.5,)"
      R"("future":{"k":[1,2.50]},"routing":{"a":1,"a":2},"timeout_seconds":1e1 })";
  // In the second row only the address text is replaced. In the third, clearing the hostname
  // removes its key, the new include list is appended at the end and the unknown "x" stays.
  const Row rows[] = {
      {"unchanged", odd, [](const ConnectionInfo& i) { return i; }, odd},
      {"a new address", odd,
       [](const ConnectionInfo& i) { return i.copyWith(QStringLiteral("192.0.2.10")); },
       R"({ "address" : "192.0.2.10", "port" : "5556", "hub":"V\u0050N","password":"p","mtu":1400.5,)"
       R"("future":{"k":[1,2.50]},"routing":{"a":1,"a":2},"timeout_seconds":1e1 })"},
      {"a member added and one taken out", R"({"address":"a","hostname":"h.example","hub":"H","x":1})",
       [](const ConnectionInfo& i) {
         // Keeps the address and clears the hostname.
         ConnectionInfo c = i.copyWith(std::nullopt, QString());
         c.rIpv4Include = QStringLiteral("10.0.0.0/8");
         return c;
       },
       R"({"address":"a","hub":"H","x":1,"r_ipv4_include":"10.0.0.0/8"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reading from text keeps that text as the stored record.
    const Result<ConnectionInfo> read = ConnectionInfo::fromJsonText(QString::fromUtf8(row.stored));
    ASSERT_TRUE(read.isSuccess()) << read.errorOrNull()->toString().toStdString();
    const ConnectionInfo changed = row.change(*read.valueOrNull());
    EXPECT_EQ(changed.toJsonText().toStdString(), std::string(row.written));
    // Reading the written text again must give a value equal to the changed one, so the kept
    // lenient text still reads as the same values.
    const Result<ConnectionInfo> back = ConnectionInfo::fromJsonText(changed.toJsonText());
    ASSERT_TRUE(back.isSuccess());
    EXPECT_EQ(*back.valueOrNull(), changed);
  }
  // A text that is not a JSON object fails with this message.
  EXPECT_EQ(ConnectionInfo::fromJsonText(QStringLiteral("[1]")).errorOrNull()->message(), "not a JSON object");
}

}  // namespace
}  // namespace app
