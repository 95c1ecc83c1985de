// A small client for the server's own tests, made of the engine's TLS,
// HTTP framing and Pack pieces: enough of the handshake to log in, join a
// session and move blocks, with each step's result visible to the test.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "auth/sha0.h"
#include "base/result.h"
#include "dataplane/block_codec.h"
#include "platform/random_source.h"
#include "transport/http_hello.h"
#include "transport/http_request.h"
#include "transport/http_response.h"
#include "transport/pack.h"
#include "transport/tls_socket.h"

namespace varnel::testserver {

class TestClient {
 public:
  Status connect(std::uint16_t port, std::string_view cert_pem = {}, std::string_view key_pem = {}) {
    TlsOptions options;
    options.client_cert_pem = cert_pem;
    options.client_key_pem = key_pem;
    options.skip_verify = true;
    options.timeout_ms = 5000;
    auto tls = TlsSocket::connect("127.0.0.1", port, options);
    if (!tls.ok()) return tls.error();
    tls_ = std::move(*tls);
    return success();
  }

  // Signature upload and hello.
  Result<ServerHello> hello() {
    if (auto up = uploadSignature(tls_.handshakeWriter(), "127.0.0.1", nullptr); !up.ok()) return up.error();
    return downloadHello(tls_.handshakeReader());
  }

  // Posts a Pack and reads the answer Pack.
  Result<Pack> exchange(const Pack& request) {
    auto body = request.serialize();
    if (!body.ok()) return body.error();
    if (auto sent = sendPackOverHttp(tls_.handshakeWriter(), "127.0.0.1", *body); !sent.ok()) return sent.error();
    auto head_bytes = readHttpHeadBytes(tls_.handshakeReader());
    if (!head_bytes.ok()) return head_bytes.error();
    if (head_bytes->peer_closed) return EngineError::ConnectionFailed;
    auto head = parseHttpResponseHead(head_bytes->bytes);
    if (!head.ok()) return head.error();
    last_status_ = head->status;
    if (head->status != 200) return EngineError::ServerError;
    auto answer = readHttpBody(tls_.handshakeReader(), head->content_length);
    if (!answer.ok()) return answer.error();
    if (answer->peer_closed) return EngineError::InvalidResponse;
    return Pack::parse(answer->bytes);
  }

  // The cluster probe's GET for `path`; the answer's head.
  Result<HttpResponseHead> probe(std::string_view path) {
    std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto wrote = tls_.writeAll(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    if (!wrote.ok()) return wrote.error();
    auto head = readHttpHeadBytes(tls_.handshakeReader());
    if (!head.ok()) return head.error();
    return parseHttpResponseHead(head->bytes);
  }

  static Pack loginPack(std::string_view hub, std::string_view user, std::uint32_t authtype) {
    Pack p;
    (void)p.addStr("method", "login");
    (void)p.addStr("hubname", hub);
    (void)p.addStr("username", user);
    (void)p.addInt("authtype", authtype);
    return p;
  }

  static Pack passwordLoginPack(std::string_view hub, std::string_view user, std::string_view password,
                                const ServerHello& hello) {
    Pack p = loginPack(hub, user, 1);
    (void)p.addData("secure_password", computeSecurePassword(hashPassword(password, user), hello.random));
    return p;
  }

  Result<Pack> passwordLogin(std::string_view hub, std::string_view user, std::string_view password,
                             const ServerHello& hello, std::uint32_t max_connection = 1) {
    Pack p = passwordLoginPack(hub, user, password, hello);
    (void)p.addInt("max_connection", max_connection);
    return exchange(p);
  }

  Result<Pack> additionalConnect(std::span<const std::uint8_t> session_key) {
    Pack p;
    (void)p.addStr("method", "additional_connect");
    (void)p.addData("session_key", session_key);
    return exchange(p);
  }

  // From here on the connection carries the block stream.
  void startBlocks(bool compress) {
    codec_.reset(&TlsSocket::readInto, &TlsSocket::writeAllInto, &tls_);
    codec_.compress = compress;
    codec_.initCompression();
  }
  Status sendFrame(std::span<const std::uint8_t> frame) { return sendBlocks(codec_, frame); }
  Status sendKeepAlive() { return varnel::sendKeepAlive(codec_, systemRandom()); }

  // The next frame for which `wanted` holds (any frame without it), within
  // timeout_ms; nothing at the deadline or when the stream ends.
  std::optional<std::vector<std::uint8_t>> receiveFrame(
      int timeout_ms, const std::function<bool(std::span<const std::uint8_t>)>& wanted = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<ReceivedFrame> frames(kMaxBlocksPerMessage);
    for (;;) {
      while (!held_.empty()) {
        std::vector<std::uint8_t> f = std::move(held_.front());
        held_.erase(held_.begin());
        if (!wanted || wanted(f)) return f;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (tls_.buffered() == 0 && SSL_pending(tls_.ssl()) == 0) {
        pollfd p{tls_.socket(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      }
      auto got = receiveBlocks(codec_, frames, in_);
      if (!got.ok()) {
        if (got.error() == EngineError::WouldBlock) continue;
        rejections_.push_back(got.error());
        // A rejected message is skipped by the codec; anything else ends the stream.
        if (got.error() == EngineError::TooManyBlocks || got.error() == EngineError::PacketTooLarge ||
            got.error() == EngineError::InvalidPacket || got.error() == EngineError::BufferTooSmall) {
          continue;
        }
        closed_ = true;
        return std::nullopt;
      }
      for (std::size_t i = 0; i < *got; ++i) held_.emplace_back(frames[i].data, frames[i].data + frames[i].length);
    }
  }
  // Reads and drops frames for up to timeout_ms; true when the stream ended.
  bool streamEndsWithin(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_ && std::chrono::steady_clock::now() < deadline) (void)receiveFrame(50);
    return closed_;
  }
  // Errors receiveBlocks reported, in order (the stream's end included).
  const std::vector<EngineError>& streamErrors() const { return rejections_; }
  const BlockCodec& codec() const { return codec_; }
  BlockCodec& codec() { return codec_; }

  // True when nothing at all arrives on the connection for `ms`.
  bool quietFor(int ms) {
    if (tls_.buffered() > 0 || SSL_pending(tls_.ssl()) > 0) return false;
    pollfd p{tls_.socket(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  TlsSocket& tls() { return tls_; }
  std::uint16_t lastStatus() const { return last_status_; }

 private:
  TlsSocket tls_;
  std::uint16_t last_status_ = 0;
  BlockCodec codec_;
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(256 * 1024);
  std::vector<std::vector<std::uint8_t>> held_;
  bool closed_ = false;
  std::vector<EngineError> rejections_;
};

}  // namespace varnel::testserver
