// Test helper: the server side of the login exchange over an in-process TLS
// connection: read one HTTP request, answer with a Pack.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/pack.h"

namespace varnel::testing {

// One request as the peer saw it: the head up to and including the blank line, and a body of
// exactly Content-Length bytes.
struct HttpRequestSeen {
  std::string head;
  std::vector<std::uint8_t> body;
};

// Reads a request head and its Content-Length body; nothing when the client
// closed first.
inline std::optional<HttpRequestSeen> readRequest(SSL* ssl) {
  HttpRequestSeen request;
  char c = 0;
  // The head is read one byte at a time so no body byte is consumed early. A head that reaches
  // 8192 bytes without a blank line is cut there and does not fail.
  while (request.head.size() < 8192) {
    if (SSL_read(ssl, &c, 1) != 1) return std::nullopt;
    request.head.push_back(c);
    if (request.head.size() >= 4 && request.head.compare(request.head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  std::size_t length = 0;
  // The match is case-sensitive and needs exactly one space after the colon. If the header is
  // absent the body stays empty; stoul stops at the CR after the digits.
  const std::size_t at = request.head.find("Content-Length: ");
  if (at != std::string::npos) length = std::stoul(request.head.substr(at + 16));
  request.body.resize(length);
  std::size_t got = 0;
  // SSL_read may return fewer bytes than asked for, so reading loops until the body is complete. A
  // zero or negative read gives nothing.
  while (got < length) {
    const int n = SSL_read(ssl, request.body.data() + got, static_cast<int>(length - got));
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return request;
}

inline void sendRaw(SSL* ssl, const std::string& bytes) {
  std::size_t sent = 0;
  // Partial writes are continued. A failed write stops without a report, so the caller learns of a
  // closed peer only on its next read.
  while (sent < bytes.size()) {
    const int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

inline void sendPack(SSL* ssl, const Pack& pack, int status = 200) {
  // value() assumes the Pack serializes. The reason phrase is "OK" whatever status is passed.
  const std::vector<std::uint8_t> body = pack.serialize().value();
  std::string response = "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: application/octet-stream\r\n" +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  response.append(body.begin(), body.end());
  sendRaw(ssl, response);
}

inline Pack helloPack(std::uint8_t random_first) {
  Pack hello;
  (void)hello.addStr("hello", "Test Server");
  (void)hello.addInt("version", 1);
  (void)hello.addInt("build", 2);
  // The random bytes count up from random_first, so a test can predict them; for example, 0x40
  // gives 0x40..0x53. The byte wraps past 255.
  std::vector<std::uint8_t> random(20);
  for (std::size_t k = 0; k < random.size(); ++k) random[k] = static_cast<std::uint8_t>(random_first + k);
  (void)hello.addData("random", random);
  return hello;
}

// Reads the signature upload and answers with a hello.
inline std::optional<HttpRequestSeen> serveHello(SSL* ssl, std::uint8_t random_first) {
  // The hello is sent only when a request arrived. The request is returned so the test can inspect
  // the upload.
  std::optional<HttpRequestSeen> signature = readRequest(ssl);
  if (signature) sendPack(ssl, helloPack(random_first));
  return signature;
}

inline std::optional<Pack> readLoginPack(SSL* ssl) {
  std::optional<HttpRequestSeen> request = readRequest(ssl);
  if (!request) return std::nullopt;
  // A body that does not parse as a Pack is reported the same way as no request at all.
  Result<Pack> pack = Pack::parse(request->body);
  if (!pack) return std::nullopt;
  return std::move(*pack);
}

}  // namespace varnel::testing
