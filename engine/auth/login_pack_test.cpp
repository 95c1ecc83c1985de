// The login Pack of every kind, element by element: name, type, value and
// order, from tables written after the protocol's field lists.
#include "auth/login_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "auth/test_random.h"
#include "session/server_address.h"
#include "transport/test_hex.h"

namespace varnel {
namespace {

using testing::CountingRandom;

// One expected element: its name, type and single value. A data value of
// kAnyBytes with a length only checks the length (random bytes).
struct Expected {
  std::string name;
  PackValueType type;
  // The alternative picks the check in expectPack: uint32_t for Int, string for Str, a byte vector
  // for exact Data, and size_t for Data whose length alone is compared.
  std::variant<std::uint32_t, std::string, std::vector<std::uint8_t>, std::size_t> value;
};

// Shorthands that pair a name with the matching PackValueType and variant alternative, keeping the
// tables below one line per element.
Expected i(std::string name, std::uint32_t v) { return {std::move(name), PackValueType::Int, v}; }
Expected s(std::string name, std::string v) { return {std::move(name), PackValueType::Str, std::move(v)}; }
Expected d(std::string name, std::vector<std::uint8_t> v) { return {std::move(name), PackValueType::Data, std::move(v)}; }
// Data of this length whose bytes are random.
Expected r(std::string name, std::size_t length) { return {std::move(name), PackValueType::Data, length}; }

// 203.0.113.7 with its first part in the low byte.
constexpr std::uint32_t kServerPackValue = 203u | (0u << 8) | (113u << 16) | (7u << 24);

std::vector<std::uint8_t> zeros(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }
// seq(0xA0, 16) gives A0, A1, …, AF, the same runs the fixture writes into its inputs, so tables
// and inputs agree without sharing storage.
std::vector<std::uint8_t> seq(std::uint8_t from, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(from + k));
  return out;
}

// Compares position by position, so a right field in the wrong order fails. The size check comes
// first so a missing or extra element stops the test before either list is indexed past its end.
void expectPack(const Pack& pack, const std::vector<Expected>& expected) {
  // pencore is last and random; everything before it is compared exactly.
  ASSERT_EQ(pack.elements().size(), expected.size() + 1);
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const PackElement& e = pack.elements()[k];
    const Expected& x = expected[k];
    SCOPED_TRACE("element " + std::to_string(k) + " " + x.name);
    EXPECT_EQ(e.name(), x.name);
    EXPECT_EQ(e.type(), x.type);
    // Every login field has one value. ASSERT ends expectPack here so numberAt(0), textAt(0) or
    // bytesAt(0) never read a value that is absent.
    ASSERT_EQ(e.valueCount(), 1u);
    if (const auto* n = std::get_if<std::uint32_t>(&x.value)) EXPECT_EQ(e.numberAt(0), *n);
    if (const auto* t = std::get_if<std::string>(&x.value)) EXPECT_EQ(e.textAt(0), *t);
    if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&x.value)) {
      EXPECT_EQ(std::vector<std::uint8_t>(e.bytesAt(0).begin(), e.bytesAt(0).end()), *b);
    }
    if (const auto* len = std::get_if<std::size_t>(&x.value)) EXPECT_EQ(e.bytesAt(0).size(), *len);
  }
  const PackElement& pencore = pack.elements().back();
  EXPECT_EQ(pencore.name(), "pencore");
  EXPECT_EQ(pencore.type(), PackValueType::Data);
  ASSERT_EQ(pencore.valueCount(), 1u);
  // Only an upper bound is checked, since the padding length is drawn at random from 0 to the
  // maximum.
  EXPECT_LE(pencore.bytesAt(0).size(), 1024u);
}

// An IPv4 field is four elements: the @ipv6_bool flag, a 16-byte zero @ipv6_array and an
// @ipv6_scope_id, then the plain name with the packed value.
std::vector<Expected> ipv4Block(const std::string& name, std::uint32_t value) {
  return {i(name + "@ipv6_bool", 0), d(name + "@ipv6_array", zeros(16)), i(name + "@ipv6_scope_id", 0),
          i(name, value)};
}

struct Kind {
  const char* name;
  LoginAuthType type;
  bool udp;
};

// The client-information block of a kind, after the protocol's table.
std::vector<Expected> clientInfo(LoginAuthType type, bool udp) {
  const bool plain = type == LoginAuthType::plain_password;
  std::vector<Expected> out = {s("client_str", "Varnel VPN Client"), i("client_ver", 444), i("client_build", 9807),
                               i("protocol", 0)};
  // Only the certificate login leaves out the hello, version, build and client_id group.
  if (type != LoginAuthType::certificate) {
    out.insert(out.end(), {s("hello", "Varnel VPN Client"), i("version", 444), i("build", 9807), i("client_id", 0)});
  }
  // support_udp_recovery is 0 for plain password even with UDP. rudp_bulk_max_version is 0 without
  // UDP, 1 for plain password and 2 otherwise. unique_id is all zeros for plain password, random
  // for the rest.
  out.insert(out.end(), {i("max_connection", 4), i("use_encrypt", 1), i("use_compress", 0), i("half_connection", 1),
                         i("require_bridge_routing_mode", 0), i("require_monitor_mode", 0), i("qos", 1),
                         i("support_bulk_on_rudp", udp), i("support_hmac_on_bulk_of_rudp", udp),
                         i("support_udp_recovery", plain ? 0 : udp),
                         plain ? d("unique_id", zeros(20)) : r("unique_id", 20),
                         i("rudp_bulk_max_version", !udp ? 0 : plain ? 1 : 2)});
  // The key block follows only when UDP is on and the kind is not plain password. Its halves are
  // the fixture's 0xA0 and 0xB0 runs.
  if (udp && !plain) {
    out.insert(out.end(), {i("use_udp_acceleration", 1), d("bulk_on_rudp_send_key", seq(0xA0, 16)),
                           d("bulk_on_rudp_recv_key", seq(0xB0, 16))});
  }
  return out;
}

std::vector<Expected> nodeInfo(LoginAuthType type) {
  const bool plain = type == LoginAuthType::plain_password;
  const bool server = type != LoginAuthType::password;
  std::vector<Expected> out = {s("ClientProductName", "Varnel VPN Client"), s("ServerProductName", ""),
                               s("ClientOsName", "Windows"), s("ClientOsVer", "10.0"), s("ClientOsProductId", ""),
                               s("ClientHostname", "tolv-client"),
                               s("ServerHostname", server ? "203.0.113.7" : ""), s("ProxyHostname", "")};
  // UniqueId is absent for certificate, zeros for plain password and random otherwise.
  if (type != LoginAuthType::certificate) out.push_back(plain ? d("UniqueId", zeros(20)) : r("UniqueId", 20));
  out.insert(out.end(), {i("ClientProductVer", 444), i("ClientProductBuild", 9807), i("ServerProductVer", 0),
                         i("ServerProductBuild", 0)});
  for (auto& e : ipv4Block("ClientIpAddress", 0)) out.push_back(e);
  out.insert(out.end(), {d("ClientIpAddress6", zeros(16)), i("ClientPort", 0)});
  for (auto& e : ipv4Block("ServerIpAddress", server ? kServerPackValue : 0)) out.push_back(e);
  out.insert(out.end(), {d("ServerIpAddress6", zeros(16)), i("ServerPort2", 0)});
  for (auto& e : ipv4Block("ProxyIpAddress", 0)) out.push_back(e);
  out.insert(out.end(), {d("ProxyIpAddress6", zeros(16)), i("ProxyPort", 0), i("V_IsWindows", 0), i("V_IsNT", 0),
                         i("V_IsServer", 0), i("V_IsBeta", 0), i("V_VerMajor", 14), i("V_VerMinor", 0),
                         i("V_Build", 0), i("V_ServicePack", 0), s("V_Title", "Windows 10")});
  return out;
}

std::vector<Expected> head(LoginAuthType type) {
  std::vector<Expected> out = {s("method", "login"), s("hubname", "HUB")};
  switch (type) {
    // Anonymous sends the fixed name "anonymous" and no credential element. Each other kind
    // follows authtype with its own credential field.
    case LoginAuthType::anonymous:
      out.insert(out.end(), {s("username", "anonymous"), i("authtype", 0)});
      break;
    case LoginAuthType::password:
      out.insert(out.end(), {s("username", "Bob"), i("authtype", 1), d("secure_password", seq(0x50, 20))});
      break;
    case LoginAuthType::plain_password:
      out.insert(out.end(), {s("username", "Bob"), i("authtype", 2), s("password", "Pa ss")});
      break;
    case LoginAuthType::certificate:
      out.insert(out.end(), {s("username", "Bob"), i("authtype", 3), d("cert", seq(0x30, 5)), d("sign", seq(0x40, 7))});
      break;
    case LoginAuthType::ticket:
      out.insert(out.end(), {s("username", "Bob"), i("authtype", 99), d("ticket", seq(0x60, 20))});
      break;
  }
  return out;
}

class LoginPackTest : public ::testing::Test {
 protected:
  // Each call rewrites settings_, keys_ and the credential buffers. The returned input holds spans
  // and pointers into these members, so they outlive the build. Edits to settings_ after this
  // call, as the identity and padding tests make, still reach the Pack through in.settings.
  LoginPackInput input(LoginAuthType type, bool udp) {
    settings_.max_connections = 4;
    settings_.half_connection = true;
    keys_ = {};
    for (std::size_t k = 0; k < 16; ++k) {
      keys_[k] = static_cast<std::uint8_t>(0xA0 + k);
      keys_[16 + k] = static_cast<std::uint8_t>(0xB0 + k);
    }
    secure_ = seq(0x50, 20);
    cert_ = seq(0x30, 5);
    sign_ = seq(0x40, 7);
    ticket_ = seq(0x60, 20);
    LoginPackInput in;
    in.kind = type;
    in.hub = "HUB";
    in.username = "Bob";
    in.secure_password = secure_;
    in.password = "Pa ss";
    in.cert_der = cert_;
    in.signature = sign_;
    in.ticket = ticket_;
    in.settings = &settings_;
    in.udp_acceleration = udp;
    // Without UDP the key pointer is null, so no key block can be built.
    in.udp_keys = udp ? &keys_ : nullptr;
    in.server_host_text = "203.0.113.7";
    // The parsed address is packed first part low, the same value the expectations call
    // kServerPackValue.
    in.server_ip = packIpv4Value(*parseStrictIpv4("203.0.113.7"));
    in.random = &random_;
    return in;
  }
  LoginSettings settings_;
  UdpAccelKeyBlock keys_{};
  std::vector<std::uint8_t> secure_, cert_, sign_, ticket_;
  CountingRandom random_;
};

TEST_F(LoginPackTest, EveryKindFieldForField) {
  const Kind kinds[] = {
      {"anonymous", LoginAuthType::anonymous, false},      {"anonymous_udp", LoginAuthType::anonymous, true},
      {"password", LoginAuthType::password, false},        {"password_udp", LoginAuthType::password, true},
      {"plain", LoginAuthType::plain_password, false},     {"plain_udp", LoginAuthType::plain_password, true},
      {"certificate", LoginAuthType::certificate, false},  {"certificate_udp", LoginAuthType::certificate, true},
      {"ticket", LoginAuthType::ticket, true},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    Result<Pack> pack = buildLoginPack(input(kind.type, kind.udp));
    ASSERT_TRUE(pack.ok());
    // The ticket login sends the password kind's blocks, with the
    // connected server's address in the node information.
    const LoginAuthType blocks = kind.type == LoginAuthType::ticket ? LoginAuthType::password : kind.type;
    std::vector<Expected> expected = head(kind.type);
    for (auto& e : clientInfo(blocks, kind.udp)) expected.push_back(e);
    // Anonymous logins carry no node-information block at all; the head and client block go
    // straight to pencore.
    if (kind.type != LoginAuthType::anonymous) {
      // The plain-password node table already has the server address filled in, which a ticket
      // login also sends. Only its zero UniqueId has to become the random one below.
      std::vector<Expected> node = nodeInfo(kind.type == LoginAuthType::ticket ? LoginAuthType::plain_password
                                                                               : kind.type);
      if (kind.type == LoginAuthType::ticket) {
        // Random UniqueId as the password kind has it.
        for (auto& e : node) {
          if (e.name == "UniqueId") e = r("UniqueId", 20);
        }
      }
      for (auto& e : node) expected.push_back(e);
    }
    expectPack(*pack, expected);
  }
}

TEST_F(LoginPackTest, ServerAddressOnTheWireIsReversed) {
  Result<std::vector<std::uint8_t>> bytes = serializeLoginPack(input(LoginAuthType::plain_password, false));
  ASSERT_TRUE(bytes.ok());
  Result<Pack> back = Pack::parse(*bytes);
  ASSERT_TRUE(back.ok());
  // Parsing returns the in-memory value unchanged, with 203 in the low byte.
  EXPECT_EQ(back->firstInt("ServerIpAddress"), kServerPackValue);
  // Written big-endian: d, c, b, a.
  const std::vector<std::uint8_t> wire = {7, 113, 0, 203};
  // The serializer writes the 32-bit value big-endian, so the four bytes appear highest first: 7,
  // 113, 0, 203.
  EXPECT_NE(std::search(bytes->begin(), bytes->end(), wire.begin(), wire.end()), bytes->end());
}

TEST_F(LoginPackTest, IdentityFieldsReplaceTheirDefaultsOneByOne) {
  LoginPackInput in = input(LoginAuthType::password, false);
  // Set after input() returns; it still applies because in.settings points at settings_.
  settings_.identity = ClientIdentity{};
  settings_.identity->client_ver = 500;
  Result<Pack> pack = buildLoginPack(in);
  ASSERT_TRUE(pack.ok());
  // One identity field moves both client_ver and ClientProductVer. client_build and client_str
  // keep their defaults because the identity leaves them unset.
  EXPECT_EQ(pack->firstInt("client_ver"), 500u);
  EXPECT_EQ(pack->firstInt("ClientProductVer"), 500u);
  EXPECT_EQ(pack->firstInt("client_build"), 9807u);
  auto str = pack->firstBytes("client_str", PackValueType::Str);
  ASSERT_TRUE(str.has_value());
  EXPECT_EQ(std::string(str->begin(), str->end()), "Varnel VPN Client");
}

TEST_F(LoginPackTest, RandomFieldsDifferBetweenPacks) {
  // Both builds draw from the fixture's one random_ source, the second after the first.
  Result<Pack> first = buildLoginPack(input(LoginAuthType::password, false));
  Result<Pack> second = buildLoginPack(input(LoginAuthType::password, false));
  ASSERT_TRUE(first.ok() && second.ok());
  for (const char* name : {"unique_id", "UniqueId"}) {
    SCOPED_TRACE(name);
    auto a = *first->firstBytes(name, PackValueType::Data);
    auto b = *second->firstBytes(name, PackValueType::Data);
    EXPECT_FALSE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
  }
  // unique_id and UniqueId are drawn separately.
  auto a = *first->firstBytes("unique_id", PackValueType::Data);
  auto b = *first->firstBytes("UniqueId", PackValueType::Data);
  EXPECT_FALSE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
}

// A source that always gives the same word, to pin the padding length.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::uint8_t byte) : byte_(byte) {}
  // Every byte equals byte_, so each 64-bit word drawn is that byte repeated eight times.
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), byte_); }

 private:
  std::uint8_t byte_;
};

TEST_F(LoginPackTest, PaddingLengthCoversZeroToTheMaximum) {
  struct Row {
    const char* name;
    std::uint8_t byte;
    std::uint64_t max;
    std::size_t length;
  };
  // The draw is the word modulo max + 1 (below the rejection limit).
  const Row rows[] = {
      {"zero", 0x00, 1024, 0},
      {"max_zero", 0x5A, 0, 0},
      {"small_max", 0x01, 2, static_cast<std::size_t>(0x0101010101010101ull % 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FixedRandom random(row.byte);
    LoginPackInput in = input(LoginAuthType::anonymous, false);
    settings_.identity = ClientIdentity{};
    settings_.identity->pencore_max = row.max;
    // The fixed source replaces the counting one only after input() has filled in the rest.
    in.random = &random;
    Result<Pack> pack = buildLoginPack(in);
    ASSERT_TRUE(pack.ok());
    EXPECT_EQ(pack->elements().back().bytesAt(0).size(), row.length);
  }
}

TEST(FormatSocketAddress, Forms) {
  // A default IpAddress formats as IPv4 from its first four bytes.
  IpAddress v4;
  v4.bytes[0] = 203;
  v4.bytes[1] = 0;
  v4.bytes[2] = 113;
  v4.bytes[3] = 7;
  EXPECT_EQ(formatSocketAddress(v4), "203.0.113.7");
  IpAddress v6;
  v6.family = IpAddress::Family::ipv6;
  // IPv6 text is always eight four-digit groups, with no :: shortening, even for the all-zero
  // address.
  EXPECT_EQ(formatSocketAddress(v6), "0000:0000:0000:0000:0000:0000:0000:0000");
  v6 = *parseIpv6("2001:db8::1");
  EXPECT_EQ(formatSocketAddress(v6), "2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(packIpv4Value(v4), 203u | (0u << 8) | (113u << 16) | (7u << 24));
  // An IPv6 address packs to 0, the same value the password kind sends.
  EXPECT_EQ(packIpv4Value(v6), 0u);
}

}  // namespace
}  // namespace varnel
