// A small client for the server's own tests, made of the engine's TLS,
// HTTP framing and Pack pieces: enough of the handshake to log in, join a
// session and move blocks, with each step's result visible to the test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/sha0.h"
#include "base/result.h"
#include "transport/http_hello.h"
#include "transport/http_request.h"
#include "transport/http_response.h"
#include "transport/pack.h"
#include "transport/tls_socket.h"

namespace varnel::testserver {

class TestClient {
 public:
  Status connect(std::uint16_t port) {
    TlsOptions options;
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

  static Pack loginPack(std::string_view hub, std::string_view user, std::uint32_t authtype) {
    Pack p;
    (void)p.addStr("method", "login");
    (void)p.addStr("hubname", hub);
    (void)p.addStr("username", user);
    (void)p.addInt("authtype", authtype);
    return p;
  }

  Result<Pack> passwordLogin(std::string_view hub, std::string_view user, std::string_view password,
                             const ServerHello& hello, std::uint32_t max_connection = 1) {
    Pack p = loginPack(hub, user, 1);
    (void)p.addData("secure_password", computeSecurePassword(hashPassword(password, user), hello.random));
    (void)p.addInt("max_connection", max_connection);
    return exchange(p);
  }

  TlsSocket& tls() { return tls_; }
  std::uint16_t lastStatus() const { return last_status_; }

 private:
  TlsSocket tls_;
  std::uint16_t last_status_ = 0;
};

}  // namespace varnel::testserver
