// HTTP/1.1 CONNECT with optional Basic credentials.

#include <array>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "transport/proxy_stream.h"
#include "transport/proxy_tunnel.h"

namespace varnel {

namespace {

// These cap the target text, the user:password text, the whole request head and the response bytes
// kept. Responses are peeked in 4096-byte chunks.
constexpr std::size_t kMaxTargetText = 256;
constexpr std::size_t kMaxCredentialsText = 512;
constexpr std::size_t kMaxRequestHead = 2048;
constexpr std::size_t kResponseReadSize = 4096;
constexpr std::size_t kMaxResponseBytes = 65536;

// Wipes a text that held credentials before it is freed.
struct WipeTextOnExit {
  std::string& text;
  ~WipeTextOnExit() {
    if (!text.empty()) {
      OPENSSL_cleanse(text.data(), text.size());
    }
  }
};

// A host text that could end the request line or start a header.
bool unsafeInRequestLine(std::string_view host) {
  // Control bytes, space and DEL are refused. A host such as "vpn.example\r\nX-Evil: 1" would
  // otherwise add a header line. Bytes of 0x80 and above pass.
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F) {
      return true;
    }
  }
  return false;
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters per started three-byte group and then a NUL, hence the
  // extra byte. The result is cut to the returned length. Example: the 12 bytes of "alice:s3cret"
  // give 16 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Returns the index just past the first CR LF CR LF at or after from, or npos if there is none.
std::size_t findHeadEnd(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  static constexpr std::uint8_t kBlank[4] = {'\r', '\n', '\r', '\n'};
  for (std::size_t i = from; i + 4 <= bytes.size(); ++i) {
    if (std::equal(kBlank, kBlank + 4, bytes.begin() + static_cast<std::ptrdiff_t>(i))) {
      return i + 4;
    }
  }
  return std::string::npos;
}

Status checkStatusLine(std::string_view head) {
  // Only the first line is checked, split on runs of spaces: "HTTP/1.1   204   No Content" gives
  // HTTP/1.1, 204, No and Content. Header lines and the reason phrase are ignored.
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') {
      ++pos;
    }
    if (pos == line.size()) {
      break;
    }
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) {
      end = line.size();
    }
    parts.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  if (parts.size() < 2) {
    return EngineError::InvalidResponse;
  }
  // The match is exact and case-sensitive, so "HTTP/2" and "http/1.1" are refused.
  if (parts[0] != "HTTP/1.0" && parts[0] != "HTTP/1.1") {
    return EngineError::UnsupportedHttpVersion;
  }
  // At most five digits keep the sum below 100000, so it cannot overflow. "70000" passes this test
  // and fails the 16-bit check below.
  if (parts[1].empty() || parts[1].size() > 5) {
    return EngineError::InvalidStatusCode;
  }
  unsigned status = 0;
  for (char c : parts[1]) {
    if (c < '0' || c > '9') {
      return EngineError::InvalidStatusCode;
    }
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  if (status > 0xFFFF) {
    return EngineError::InvalidStatusCode;
  }
  if (status >= 200 && status <= 299) {
    return success();
  }
  // Only 407 maps to ProxyAuthRequired. Any other status outside 200–299, such as 401, 403 or 302,
  // is a plain connection failure.
  return status == 407 ? EngineError::ProxyAuthRequired : EngineError::ProxyConnectionFailed;
}

}  // namespace

Status negotiateHttpConnect(platform::SocketHandle fd, const ProxyConfig& proxy, std::string_view target_host,
                            std::uint16_t target_port, const ProxyWait& wait) {
  if (unsafeInRequestLine(target_host)) {
    return EngineError::InvalidConfiguration;
  }
  // An IPv6 literal goes in brackets, or its colons would run into the port.
  const bool bare_ipv6 = target_host.find(':') != std::string_view::npos && target_host.front() != '[';
  // The colon test runs first, so front() is never called on an empty host. A host that already
  // starts with a bracket is kept as given.
  std::string target;
  if (bare_ipv6) {
    target.append("[").append(target_host).append("]");
  } else {
    target.append(target_host);
  }
  target.append(":").append(std::to_string(target_port));
  // Example: 253 name bytes plus ":443" make 257 characters, which is over the limit.
  if (target.size() > kMaxTargetText) {
    return EngineError::NoSpaceLeft;
  }

  std::string credentials;
  std::string encoded;
  std::string head;
  // The guards hold references and are declared after the strings, so they are destroyed, and
  // wipe, on every return while the strings still exist.
  WipeTextOnExit wipe_credentials{credentials};
  WipeTextOnExit wipe_encoded{encoded};
  WipeTextOnExit wipe_head{head};
  const std::string_view username = optionalText(proxy.username);
  const std::string_view password = optionalText(proxy.password);
  // Credentials go out only when both parts are non-empty. A user name without a password sends no
  // authorization header.
  const bool with_credentials = !username.empty() && !password.empty();
  if (with_credentials) {
    credentials.append(username).append(":").append(password);
    // Example: a 300-byte name and a 300-byte password make 601 bytes with the colon, which is
    // over 512.
    if (credentials.size() > kMaxCredentialsText) {
      return EngineError::NoSpaceLeft;
    }
    encoded = base64(credentials);
  }
  head.append("CONNECT ").append(target).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(target).append("\r\n");
  if (with_credentials) {
    head.append("Proxy-Authorization: Basic ").append(encoded).append("\r\n");
  }
  head.append("\r\n");
  if (head.size() > kMaxRequestHead) {
    return EngineError::NoSpaceLeft;
  }

  // The stream's deadline starts here and covers the send and every read below.
  ProxyStream stream(fd, wait);
  if (Status s = stream.send(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size())); !s) {
    return s;
  }

  // Peek first and take only up to the blank line: whatever follows it
  // belongs to the tunnel and must stay in the socket for the TLS layer.
  std::vector<std::uint8_t> response;
  std::array<std::uint8_t, kResponseReadSize> chunk{};
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    auto peeked = stream.readSome(chunk, /*peek=*/true);
    if (!peeked) {
      return peeked.error();
    }
    if (*peeked == 0) {
      return EngineError::ConnectionClosed;
    }
    const std::size_t before = response.size();
    response.insert(response.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*peeked));
    // Searching from three bytes back finds a blank line split across two peeks, such as "\r\n\r"
    // at the end of one and "\n" at the start of the next.
    head_end = findHeadEnd(response, before >= 3 ? before - 3 : 0);
    // Only bytes up to the blank line are taken. The vector is trimmed to match, and readExact
    // then removes exactly those bytes from the socket.
    const std::size_t take = head_end == std::string::npos ? *peeked : head_end - before;
    response.resize(before + take);
    if (Status s = stream.readExact(std::span(response).subspan(before, take), EngineError::ConnectionClosed); !s) {
      return s;
    }
    // Checked after each chunk, so a head of exactly 65536 bytes passes and one byte more fails.
    if (response.size() > kMaxResponseBytes) {
      return EngineError::ResponseTooLarge;
    }
  }
  // The whole head is passed, but only its first line is inspected.
  return checkStatusLine(std::string_view(reinterpret_cast<const char*>(response.data()), response.size()));
}

}  // namespace varnel
