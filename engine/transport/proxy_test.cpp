/*
 * Checks the three proxy negotiations against a scripted local peer, comparing the exact request
 * bytes sent and the error each reply maps to. It then checks the connection layer's refusals,
 * time-out and stop handling. Last come end-to-end tunnels through real proxy daemons. Each table
 * case builds a fresh peer, dials it through connectViaProxy with target port 443, and compares
 * peer.received() with the expected request or outcome() with the expected error. The real-proxy
 * tests start a daemon in a temporary directory and send "ping" through the tunnel to a second
 * scripted peer that answers "pong".
 */
#include "transport/proxy_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "transport/test_log_capture.h"
#include "transport/test_peers.h"

namespace varnel {
namespace {

using testing::bytesOf;
using testing::ScriptedPeer;
using Bytes = std::vector<std::uint8_t>;

// The host is always an IP literal, since a name is refused (see ProxyHostMustBeAnIpLiteral). An
// empty user or password leaves its optional unset, matching the configuration's rule that empty
// means absent.
ProxyConfig proxyAt(std::uint16_t port, ProxyKind kind, std::string user = {}, std::string password = {}) {
  ProxyConfig p;
  p.host = "127.0.0.1";
  p.port = port;
  p.kind = kind;
  p.present = true;
  if (!user.empty()) {
    p.username = user;
  }
  if (!password.empty()) {
    p.password.emplace(password);
  }
  return p;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// What remains readable on a tunnel right after the negotiation.
std::string nextBytes(platform::SocketHandle fd, std::size_t n) {
  // Stops early when the peer closes or recv fails, so the result can be shorter than n.
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) {
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Success maps to a value-initialized EngineError, which is how the tables write an expected
// success.
EngineError outcome(const Result<platform::UniqueSocket>& r) { return r ? EngineError{} : r.error(); }

// --- SOCKS4 -----------------------------------------------------------------

TEST(Socks4Test, RequestBytes) {
  struct Case {
    const char* name;
    std::string target;
    std::string user;
    Bytes expected;
  };
  // Port 443 appears as 0x01 0xBB. Leading zeros are read as decimal: "0010.000.0255.01" becomes
  // 10, 0, 255, 1.
  const Case cases[] = {
      {"no_user_id", "10.0.0.1", "", {0x04, 0x01, 0x01, 0xBB, 10, 0, 0, 1, 0x00}},
      {"user_id_bob", "10.0.0.1", "bob", {0x04, 0x01, 0x01, 0xBB, 10, 0, 0, 1, 'b', 'o', 'b', 0x00}},
      {"leading_zeros_are_decimal", "0010.000.0255.01", "", {0x04, 0x01, 0x01, 0xBB, 10, 0, 255, 1, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({{c.expected.size(), {}, {0x00, 0x5A, 0, 0, 0, 0, 0, 0}, false}});
    auto tunnel = connectViaProxy(proxyAt(peer.port(), ProxyKind::socks4, c.user), c.target, 443, 2000);
    ASSERT_TRUE(tunnel) << errorName(tunnel.error());
    tunnel->reset();
    EXPECT_EQ(peer.received(), c.expected);
  }
}

TEST(Socks4Test, RepliesTable) {
  struct Case {
    const char* name;
    Bytes reply;
    EngineError expected;
  };
  // short_then_closed sends 3 of the 8 reply bytes, so readExact ends with EndOfStream.
  // version_not_zero fails before the code is looked at.
  const Case cases[] = {
      {"granted", {0x00, 0x5A, 0, 0, 0, 0, 0, 0}, EngineError{}},
      {"rejected_91", {0x00, 0x5B, 0, 0, 0, 0, 0, 0}, EngineError::RequestRejected},
      {"identd_92", {0x00, 0x5C, 0, 0, 0, 0, 0, 0}, EngineError::IdentdFailed},
      {"identd_93", {0x00, 0x5D, 0, 0, 0, 0, 0, 0}, EngineError::IdentdFailed},
      {"unknown_code", {0x00, 0x01, 0, 0, 0, 0, 0, 0}, EngineError::RequestRejected},
      {"version_not_zero", {0x04, 0x5A, 0, 0, 0, 0, 0, 0}, EngineError::InvalidResponse},
      {"short_then_closed", {0x00, 0x5A, 0}, EngineError::EndOfStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 9 is the size of the request with an empty user id: version, command, two port bytes, four
    // address bytes and the NUL.
    ScriptedPeer peer({{9, {}, c.reply, true}});
    EXPECT_EQ(outcome(connectViaProxy(proxyAt(peer.port(), ProxyKind::socks4), "10.0.0.1", 443, 2000)), c.expected);
  }
}

TEST(Socks4Test, MalformedTargetIsRefusedWithoutSendingAnything) {
  // Five parts, three parts, letters, 256, an over-long number, an empty part, an IPv6 literal and
  // an empty host all fail the four-part decimal parse.
  for (const char* target :
       {"10.0.0.1.7", "10.0.1", "vpn.example", "10.0.0.256", "10.0.0.99999999999", "10..0.1", "::1", ""}) {
    SCOPED_TRACE(target);
    ScriptedPeer peer({});
    EXPECT_EQ(outcome(connectViaProxy(proxyAt(peer.port(), ProxyKind::socks4), target, 443, 2000)),
              EngineError::HostUnreachable);
    // The target is checked before any stream exists, so the peer sees no bytes.
    EXPECT_TRUE(peer.received().empty());
  }
}

// --- SOCKS5 -----------------------------------------------------------------

const Bytes kSocks5Ok = {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x04, 0x00};

TEST(Socks5Test, GreetingOffersCredentialsOnlyWhenBothAreSet) {
  struct Case {
    const char* name;
    std::string user, password;
    Bytes greeting;
  };
  // Credentials are offered only when both are non-empty, so each single-credential case sends the
  // 3-byte no-authentication greeting.
  const Case cases[] = {
      {"none", "", "", {0x05, 0x01, 0x00}},
      {"user_without_password", "alice", "", {0x05, 0x01, 0x00}},
      {"password_without_user", "", "pw", {0x05, 0x01, 0x00}},
      {"both", "alice", "pw", {0x05, 0x02, 0x02, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy picks "no authentication" even when credentials were
    // offered: the CONNECT follows without a sub-negotiation.
    const Bytes request = {0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0x01, 0xBB};
    ScriptedPeer peer({{c.greeting.size(), {}, {0x05, 0x00}, false}, {request.size(), {}, kSocks5Ok, false}});
    auto tunnel =
        connectViaProxy(proxyAt(peer.port(), ProxyKind::socks5, c.user, c.password), "10.0.0.1", 443, 2000);
    ASSERT_TRUE(tunnel) << errorName(tunnel.error());
    tunnel->reset();
    EXPECT_EQ(peer.received(), concat({c.greeting, request}));
  }
}

TEST(Socks5Test, MethodChoiceTable) {
  struct Case {
    const char* name;
    bool credentials;
    Bytes choice;
    EngineError expected;
  };
  // The proxy choosing 0x02 without credentials, or GSSAPI (0x01) with them, is a method that was
  // not offered. A version-4 answer fails before the method is looked at.
  const Case cases[] = {
      {"no_acceptable_method", false, {0x05, 0xFF}, EngineError::AuthMethodRejected},
      {"wrong_version", false, {0x04, 0x00}, EngineError::UnsupportedVersion},
      {"password_method_not_offered", false, {0x05, 0x02}, EngineError::AuthMethodRejected},
      {"gssapi_not_offered", true, {0x05, 0x01}, EngineError::AuthMethodRejected},
      {"closed_before_choice", false, {0x05}, EngineError::EndOfStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The greeting is 4 bytes with credentials and 3 without.
    ScriptedPeer peer({{c.credentials ? 4u : 3u, {}, c.choice, true}});
    auto proxy = c.credentials ? proxyAt(peer.port(), ProxyKind::socks5, "alice", "pw")
                               : proxyAt(peer.port(), ProxyKind::socks5);
    EXPECT_EQ(outcome(connectViaProxy(proxy, "10.0.0.1", 443, 2000)), c.expected);
  }
}

TEST(Socks5Test, UserPasswordSubnegotiation) {
  // Version 1, length 5 with the user name, length 2 with the password.
  const Bytes auth = {0x01, 5, 'a', 'l', 'i', 'c', 'e', 2, 'p', 'w'};
  struct Case {
    const char* name;
    Bytes verdict;
    EngineError expected;
  };
  const Case cases[] = {
      {"accepted", {0x01, 0x00}, EngineError{}},
      {"refused", {0x01, 0x01}, EngineError::AuthFailed},
      {"wrong_version", {0x05, 0x00}, EngineError::UnsupportedVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer takes the 4-byte greeting, the 10-byte sub-negotiation and then the 10-byte
    // request.
    ScriptedPeer peer({{4, {}, {0x05, 0x02}, false}, {auth.size(), {}, c.verdict, false}, {10, {}, kSocks5Ok, false}});
    auto tunnel = connectViaProxy(proxyAt(peer.port(), ProxyKind::socks5, "alice", "pw"), "10.0.0.1", 443, 2000);
    EXPECT_EQ(outcome(tunnel), c.expected);
    if (tunnel) {
      tunnel->reset();
    }
    // Whatever the verdict, the sub-negotiation bytes must follow the 4-byte greeting exactly.
    const Bytes got = peer.received();
    ASSERT_GE(got.size(), 4 + auth.size());
    EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 4 + static_cast<std::ptrdiff_t>(auth.size())), auth);
  }
}

// The 256-byte name is refused after the method choice, so only the 4-byte greeting reaches the
// peer.
TEST(Socks5Test, OverlongCredentialsFailBeforeSending) {
  ScriptedPeer peer({{4, {}, {0x05, 0x02}, false}});
  EXPECT_EQ(outcome(connectViaProxy(proxyAt(peer.port(), ProxyKind::socks5, std::string(256, 'u'), "pw"),
                                    "10.0.0.1", 443, 2000)),
            EngineError::AuthFailed);
  EXPECT_EQ(peer.received().size(), 4u);
}

TEST(Socks5Test, TargetAddressForms) {
  // 13 characters whose part "001" fails the strict IPv4 parse, so the name form is expected.
  const std::string name13 = "192.168.001.1";
  struct Case {
    const char* name;
    std::string target;
    Bytes address;
  };
  const Case cases[] = {
      {"ipv4", "10.0.0.1", {0x01, 10, 0, 0, 1}},
      {"leading_zeros_go_as_name", name13, concat({{0x03, 13}, bytesOf(name13)})},
      {"ipv6", "::1", {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"name", "vpn.example", concat({{0x03, 11}, bytesOf("vpn.example")})},
      {"name_of_255", std::string(255, 'n'), concat({{0x03, 255}, Bytes(255, 'n')})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes request = concat({{0x05, 0x01, 0x00}, c.address, {0x01, 0xBB}});
    ScriptedPeer peer({{3, {}, {0x05, 0x00}, false}, {request.size(), {}, kSocks5Ok, false}});
    auto tunnel = connectViaProxy(proxyAt(peer.port(), ProxyKind::socks5), c.target, 443, 2000);
    ASSERT_TRUE(tunnel) << errorName(tunnel.error());
    tunnel->reset();
    // The 3-byte greeting comes first, then the request.
    EXPECT_EQ(peer.received(), concat({{0x05, 0x01, 0x00}, request}));
  }
}

// A 256-byte name is refused after the greeting, so only its 3 bytes arrive.
TEST(Socks5Test, NameOver255BytesIsRefused) {
  ScriptedPeer peer({{3, {}, {0x05, 0x00}, false}});
  EXPECT_EQ(outcome(connectViaProxy(proxyAt(peer.port(), ProxyKind::socks5), std::string(256, 'n'), 443, 2000)),
            EngineError::UnsupportedAddressType);
  EXPECT_EQ(peer.received().size(), 3u);
}

TEST(Socks5Test, ReplyCodesTable) {
  struct Case {
    std::uint8_t code;
    EngineError expected;
  };
  const Case cases[] = {
      {0x01, EngineError::GeneralFailure},   {0x02, EngineError::NotAllowed},
      {0x03, EngineError::NetworkUnreachable}, {0x04, EngineError::HostUnreachable},
      {0x05, EngineError::ConnectionRefused}, {0x06, EngineError::TtlExpired},
      {0x07, EngineError::CommandNotSupported}, {0x08, EngineError::AddressTypeNotSupported},
      {0x09, EngineError::RequestRejected},  {0xFF, EngineError::RequestRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // A full-length head with the case's reply code. Every non-zero code is mapped before the
    // address type is read.
    ScriptedPeer peer({{3, {}, {0x05, 0x00}, false}, {10, {}, {0x05, c.code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, true}});
    EXPECT_EQ(outcome(connectViaProxy(proxyAt(peer.port(), ProxyKind::socks5), "10.0.0.1", 443, 2000)), c.expected);
  }
}

TEST(Socks5Test, BoundAddressIsConsumedExactly) {
  struct Case {
    const char* name;
    Bytes reply;  // after the 4-byte head of a success
    EngineError expected;
  };
  const Case cases[] = {
      {"ipv4", {127, 0, 0, 1, 0x04, 0x00}, EngineError{}},
      {"empty_name", {0x00, 0x04, 0x00}, EngineError{}},
      {"name", {3, 'a', 'b', 'c', 0x04, 0x00}, EngineError{}},
      {"ipv6", Bytes(18, 0), EngineError{}},
      {"truncated", {127, 0}, EngineError::EndOfStream},
  };
  // Address types for each case in order: IPv4, name, name, IPv6 and IPv4. The truncated case
  // sends only 2 of the 6 IPv4 bytes.
  const std::uint8_t types[] = {0x01, 0x03, 0x03, 0x04, 0x01};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Bytes reply = concat({{0x05, 0x00, 0x00, types[i]}, c.reply});
    const bool ok = c.expected == EngineError{};
    if (ok) {
      // If the negotiation read even one byte too many, this byte would be gone and the check
      // below would fail.
      reply.push_back('T');  // first byte of the tunnel
    }
    ScriptedPeer peer({{3, {}, {0x05, 0x00}, false}, {10, {}, reply, !ok}});
    auto tunnel = connectViaProxy(proxyAt(peer.port(), ProxyKind::socks5), "10.0.0.1", 443, 2000);
    ASSERT_EQ(outcome(tunnel), c.expected);
    if (tunnel) {
      EXPECT_EQ(nextBytes(tunnel->get(), 1), "T");
    }
  }
}

TEST(Socks5Test, ReplyProblemsTable) {
  struct Case {
    const char* name;
    Bytes reply;
    EngineError expected;
  };
  // Address type 0x05 is none of 1, 3 or 4, so it is refused before the bound address is read.
  const Case cases[] = {
      {"wrong_version", {0x04, 0x00, 0x00, 0x01}, EngineError::UnsupportedVersion},
      {"unknown_address_type", {0x05, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 6}, EngineError::UnsupportedAddressType},
      {"closed_in_head", {0x05, 0x00}, EngineError::EndOfStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({{3, {}, {0x05, 0x00}, false}, {10, {}, c.reply, true}});
    EXPECT_EQ(outcome(connectViaProxy(proxyAt(peer.port(), ProxyKind::socks5), "10.0.0.1", 443, 2000)), c.expected);
  }
}

// --- HTTP CONNECT -----------------------------------------------------------

TEST(HttpConnectTest, RequestHeads) {
  struct Case {
    const char* name;
    std::string target;
    std::string user, password;
    std::string expected;
  };
  // The Basic value is the base64 of "alice:s3cret". A bare IPv6 target gains brackets, and an
  // already bracketed one is left alone.
  const Case cases[] = {
      {"plain", "10.0.0.1", "", "", "CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n\r\n"},
      {"user_without_password", "10.0.0.1", "alice", "",
       "CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n\r\n"},
      {"basic_credentials", "vpn.example", "alice", "s3cret",
       "CONNECT vpn.example:443 HTTP/1.1\r\nHost: vpn.example:443\r\n"
       "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n"},
      {"ipv6_in_brackets", "2001:db8::1", "", "",
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
      {"bracketed_stays", "[2001:db8::1]", "", "",
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer reads the request up to its blank line and then answers with a 200.
    ScriptedPeer peer({{0, "\r\n\r\n", bytesOf("HTTP/1.1 200 Connection established\r\n\r\n"), false}});
    auto tunnel =
        connectViaProxy(proxyAt(peer.port(), ProxyKind::http_connect, c.user, c.password), c.target, 443, 2000);
    ASSERT_TRUE(tunnel) << errorName(tunnel.error());
    tunnel->reset();
    EXPECT_EQ(peer.received(), bytesOf(c.expected));
  }
}

TEST(HttpConnectTest, RepliesTable) {
  struct Case {
    const char* name;
    std::string reply;
    EngineError expected;
  };
  // The version must match exactly and the status must be 1 to 5 digits. Only 2xx succeeds, and
  // only 407 has its own error. A reply that ends before the blank line gives ConnectionClosed.
  const Case cases[] = {
      {"ok_with_reason", "HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\n", EngineError{}},
      {"http10_without_reason", "HTTP/1.0 200\r\n\r\n", EngineError{}},
      {"runs_of_spaces", "HTTP/1.1   204   No Content\r\n\r\n", EngineError{}},
      {"http2", "HTTP/2 200 OK\r\n\r\n", EngineError::UnsupportedHttpVersion},
      {"lowercase_version", "http/1.1 200 OK\r\n\r\n", EngineError::UnsupportedHttpVersion},
      {"auth_required", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", EngineError::ProxyAuthRequired},
      {"forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", EngineError::ProxyConnectionFailed},
      {"redirect", "HTTP/1.1 302 Found\r\n\r\n", EngineError::ProxyConnectionFailed},
      {"one_part", "HTTP/1.1\r\n\r\n", EngineError::InvalidResponse},
      {"empty_status_line", "\r\n\r\n", EngineError::InvalidResponse},
      {"status_not_a_number", "HTTP/1.1 2x0 OK\r\n\r\n", EngineError::InvalidStatusCode},
      {"status_over_16_bits", "HTTP/1.1 70000 OK\r\n\r\n", EngineError::InvalidStatusCode},
      {"closed_before_blank_line", "HTTP/1.1 200 OK\r\n", EngineError::ConnectionClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({{0, "\r\n\r\n", bytesOf(c.reply), true}});
    EXPECT_EQ(outcome(connectViaProxy(proxyAt(peer.port(), ProxyKind::http_connect), "10.0.0.1", 443, 2000)),
              c.expected);
  }
}

TEST(HttpConnectTest, ReadsNothingPastTheBlankLine) {
  // The first tunnel bytes arrive in the same segment as the answer; they
  // belong to the TLS layer.
  ScriptedPeer peer({{0, "\r\n\r\n", bytesOf("HTTP/1.1 200 OK\r\n\r\n\x16\x03\x03tunnel"), false}});
  auto tunnel = connectViaProxy(proxyAt(peer.port(), ProxyKind::http_connect), "10.0.0.1", 443, 2000);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(nextBytes(tunnel->get(), 9), "\x16\x03\x03tunnel");
}

TEST(HttpConnectTest, ResponseSizeLimit) {
  struct Case {
    const char* name;
    std::size_t header_bytes;
    EngineError expected;
  };
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // The first case builds a head of 17 + 3 + n + 4 = 65536 bytes, exactly the limit. The check is
  // "greater than", so it passes, while 65536 header bytes push the head past the limit.
  const Case cases[] = {
      {"head_of_exactly_65536_bytes", 65536 - status.size() - 3 - 4, EngineError{}},
      {"head_past_65536_bytes", 65536, EngineError::ResponseTooLarge},
      {"endless_head", 200000, EngineError::ResponseTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = status + "X: " + std::string(c.header_bytes, 'a') + "\r\n\r\n";
    ScriptedPeer peer({{0, "\r\n\r\n", bytesOf(reply), false}});
    auto tunnel = connectViaProxy(proxyAt(peer.port(), ProxyKind::http_connect), "10.0.0.1", 443, 2000);
    EXPECT_EQ(outcome(tunnel), c.expected);
  }
}

TEST(HttpConnectTest, OversizedOrUnsafeRequestsAreNotSent) {
  struct Case {
    const char* name;
    std::string target;
    std::string user, password;
    EngineError expected;
  };
  // 253 name bytes plus ":443" make 257 characters, and 300 + 1 + 300 = 601 credential bytes. CR
  // LF and a space in the target are refused. Each case fails before anything is sent.
  const Case cases[] = {
      {"target_over_256", std::string(253, 'n'), "", "", EngineError::NoSpaceLeft},
      {"credentials_over_512", "10.0.0.1", std::string(300, 'u'), std::string(300, 'p'), EngineError::NoSpaceLeft},
      {"header_injection", "vpn.example\r\nX-Evil: 1", "", "", EngineError::InvalidConfiguration},
      {"space_in_target", "vpn example", "", "", EngineError::InvalidConfiguration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({});
    EXPECT_EQ(outcome(connectViaProxy(proxyAt(peer.port(), ProxyKind::http_connect, c.user, c.password), c.target,
                                      443, 2000)),
              c.expected);
    EXPECT_TRUE(peer.received().empty());
  }
}

// --- proxy connection -------------------------------------------------------

TEST(ProxyConnectionTest, ProxyHostMustBeAnIpLiteral) {
  ProxyConfig proxy = proxyAt(1080, ProxyKind::socks5);
  // A name where an IP literal is required.
  proxy.host = "localhost";
  EXPECT_EQ(outcome(connectViaProxy(proxy, "10.0.0.1", 443, 2000)), EngineError::InvalidIPAddressFormat);
}

TEST(ProxyConnectionTest, RefusedProxy) {
  testing::LogCapture log;
  // A free port with no listener, so the proxy's own connect is refused. The log capture must stay
  // empty.
  EXPECT_EQ(outcome(connectViaProxy(proxyAt(testing::pickFreePort(), ProxyKind::http_connect), "10.0.0.1", 443, 2000)),
            EngineError::ConnectionRefused);
  EXPECT_TRUE(log.lines().empty()) << "the proxy path logs nothing of its own";
}

TEST(ProxyConnectionTest, ProxyConnectHonoursTheConnectTimeout) {
  // The proxy's own connect must give up within the time given.
  std::vector<platform::UniqueSocket> accepted_by_the_stack;
  // Each accepted connection is kept open in the vector so it stays held while later attempts run.
  // The first failing attempt must be the 200 ms connect time-out.
  const int failure = testing::firstFailureAgainstFullBacklog([&](std::uint16_t port) {
    const ProxyConfig proxy = proxyAt(port, ProxyKind::http_connect);
    auto r = tcpConnectWithTimeouts(proxy.host, proxy.port, 200, kProxyIoTimeoutMs, true);
    if (!r) return static_cast<int>(r.error());
    accepted_by_the_stack.push_back(std::move(*r));
    return 0;
  });
  EXPECT_EQ(static_cast<EngineError>(failure), EngineError::ConnectionTimedOut);
}

// A proxy that accepts and never answers (for 5 s) holds each negotiation
// until the connect time-out, or until a stop is raised from another
// thread.
TEST(ProxyConnectionTest, ASilentProxyEndsAtTheTimeOutOrOnAStop) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  };
  // For each protocol kind, the first block lets the 300 ms limit expire. The second sets a
  // 30-second limit, so only the stop, raised 200 ms after the peer accepts, can end it within 4
  // seconds.
  for (ProxyKind kind : {ProxyKind::http_connect, ProxyKind::socks4, ProxyKind::socks5}) {
    SCOPED_TRACE(static_cast<int>(kind));
    {
      ScriptedPeer silent({{1 << 20, {}, {}, false}});
      const auto start = Clock::now();
      EXPECT_EQ(outcome(connectViaProxy(proxyAt(silent.port(), kind), "10.0.0.1", 443, 300)),
                EngineError::ConnectionTimedOut);
      EXPECT_GE(since(start), milliseconds(300));
      EXPECT_LT(since(start), milliseconds(4000));
    }
    {
      ScriptedPeer silent({{1 << 20, {}, {}, false}});
      AtomicFlag stop;
      std::thread stopper([&] {
        silent.accepted();
        std::this_thread::sleep_for(milliseconds(200));
        stop.set();
      });
      const auto start = Clock::now();
      EXPECT_EQ(outcome(connectViaProxy(proxyAt(silent.port(), kind), "10.0.0.1", 443, 30000, &stop)),
                EngineError::OperationCancelled);
      EXPECT_LT(since(start), milliseconds(4000));
      stopper.join();
    }
  }
}

// --- real proxies -----------------------------------------------------------

// A target behind the proxy: answers "pong" to "ping".
struct PingTarget {
  // The target waits for 4 bytes and answers "pong".
  ScriptedPeer peer{{{4, {}, bytesOf("pong"), false}}};
};

// The tunnel is closed before the target's received bytes are compared with "ping".
void expectPingThrough(Result<platform::UniqueSocket>& tunnel, PingTarget& target) {
  ASSERT_TRUE(tunnel) << errorName(tunnel.error());
  ASSERT_TRUE(platform::sendAll(tunnel->get(), bytesOf("ping")));
  EXPECT_EQ(nextBytes(tunnel->get(), 4), "pong");
  tunnel->reset();
  EXPECT_EQ(target.peer.received(), bytesOf("ping"));
}

class RealProxyTest : public ::testing::Test {
 protected:
  // Holds the daemon's working files for the test.
  testing::TempDir dir;
};

TEST_F(RealProxyTest, TinyproxyWithoutCredentials) {
  const std::uint16_t port = testing::pickFreePort();
  // A real HTTP proxy without authentication, with the target on a local port.
  auto proxy = testing::startTinyproxy(dir, port);
  ASSERT_TRUE(proxy) << "tinyproxy did not start";
  PingTarget target;
  auto tunnel = connectViaProxy(proxyAt(port, ProxyKind::http_connect), "127.0.0.1", target.peer.port(), 5000);
  expectPingThrough(tunnel, target);
}

TEST_F(RealProxyTest, TinyproxyBasicAuth) {
  const std::uint16_t port = testing::pickFreePort();
  auto proxy = testing::startTinyproxy(dir, port, "alice", "s3cret");
  ASSERT_TRUE(proxy) << "tinyproxy did not start";
  {
    PingTarget target;
    auto tunnel =
        connectViaProxy(proxyAt(port, ProxyKind::http_connect, "alice", "s3cret"), "127.0.0.1", target.peer.port(), 5000);
    expectPingThrough(tunnel, target);
  }
  // This proxy answers wrong credentials with 401, which is not 407.
  EXPECT_EQ(outcome(connectViaProxy(proxyAt(port, ProxyKind::http_connect, "alice", "wrong"), "127.0.0.1", 9, 5000)),
            EngineError::ProxyConnectionFailed);
  // Without credentials no authorization header is sent, and the proxy's 407 maps to
  // ProxyAuthRequired.
  EXPECT_EQ(outcome(connectViaProxy(proxyAt(port, ProxyKind::http_connect), "127.0.0.1", 9, 5000)),
            EngineError::ProxyAuthRequired);
}

TEST_F(RealProxyTest, DanteSocks4AndSocks5) {
  const std::uint16_t port = testing::pickFreePort();
  // A real SOCKS daemon that accepts both versions without authentication.
  auto proxy = testing::startDanted(dir, port, testing::DanteMethod::none);
  ASSERT_TRUE(proxy) << "danted did not start";
  {
    PingTarget target;
    auto tunnel = connectViaProxy(proxyAt(port, ProxyKind::socks4, "bob"), "127.0.0.1", target.peer.port(), 5000);
    expectPingThrough(tunnel, target);
  }
  {
    PingTarget target;
    auto tunnel = connectViaProxy(proxyAt(port, ProxyKind::socks5), "127.0.0.1", target.peer.port(), 5000);
    expectPingThrough(tunnel, target);
  }
  // A free port behind the proxy, so the proxy's SOCKS5 reply code 5 maps to ConnectionRefused.
  EXPECT_EQ(outcome(connectViaProxy(proxyAt(port, ProxyKind::socks5), "127.0.0.1", testing::pickFreePort(), 5000)),
            EngineError::ConnectionRefused);
}

TEST_F(RealProxyTest, DanteSocks5WithUser) {
  auto account = testing::danteTestAccount();
  // The user-name method needs a system account, and creating one needs root.
  if (!account) {
    GTEST_SKIP() << "needs root to create the proxy's test account";
  }
  const std::uint16_t port = testing::pickFreePort();
  auto proxy = testing::startDanted(dir, port, testing::DanteMethod::username);
  ASSERT_TRUE(proxy) << "danted did not start";
  {
    PingTarget target;
    auto tunnel = connectViaProxy(proxyAt(port, ProxyKind::socks5, account->user, account->password), "127.0.0.1",
                                  target.peer.port(), 5000);
    expectPingThrough(tunnel, target);
  }
  // A wrong password fails the sub-negotiation with a non-zero status. Without credentials only
  // 0x00 is offered, which this daemon does not accept.
  EXPECT_EQ(outcome(connectViaProxy(proxyAt(port, ProxyKind::socks5, account->user, "wrong"), "127.0.0.1", 9, 5000)),
            EngineError::AuthFailed);
  EXPECT_EQ(outcome(connectViaProxy(proxyAt(port, ProxyKind::socks5), "127.0.0.1", 9, 5000)),
            EngineError::AuthMethodRejected);
}

}  // namespace
}  // namespace varnel
