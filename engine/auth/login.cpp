/*
 * Runs the client's login on its primary socket: it uploads the signature, reads the server hello,
 * builds the login Pack of the configured kind, uploads it and applies the answer. LoginStream
 * turns the socket into the reader and writer that every step uses. All of them share one
 * deadline, set kLoginBudgetMs after authenticate starts, and the client's stop flag. The password
 * digests, the server random, the local UDP key block and the request body are cleansed once they
 * have been used. A redirect answer goes to handleRedirect with the same keys, settings and
 * deadline.
 */
#include "auth/login.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "auth/certificate_login.h"
#include "auth/sha0.h"
#include "base/log.h"
#include "dataplane/udp_accel.h"
#include "session/client.h"
#include "session/connection_options.h"
#include "session/server_address.h"
#include "transport/http_hello.h"
#include "transport/http_request.h"
#include "transport/log_text.h"

namespace varnel {
namespace {

// OPENSSL_cleanse is skipped for an empty vector, so data() is never handed over when there is
// nothing to wipe.
void wipeBytes(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The destructor wipes the digest on every way out of the scope, early returns included.
struct WipedDigest {
  Sha0Digest value{};
  ~WipedDigest() { OPENSSL_cleanse(value.data(), value.size()); }
};

// Anonymous, and any value the switch does not name, fall through to LoginAuthType::anonymous.
LoginAuthType loginTypeOf(AuthKind kind) {
  switch (kind) {
    case AuthKind::password:
      return LoginAuthType::password;
    case AuthKind::plain_password:
      return LoginAuthType::plain_password;
    case AuthKind::certificate:
      return LoginAuthType::certificate;
    case AuthKind::anonymous:
      break;
  }
  return LoginAuthType::anonymous;
}

// The login Pack of the client's own kind.
Result<std::vector<std::uint8_t>> buildFirstLoginPack(VarnelClient& client, const ServerHello& hello,
                                                      const LoginSettings& settings, const UdpAccelKeyBlock* keys,
                                                      const std::string& host_text) {
  const ClientConfig& config = client.config;
  const Credentials& credentials = config.credentials;
  const std::uint32_t server_ip = clientServerPackIpv4(client);
  if (config.auth_kind == AuthKind::certificate) {
    CertificateLoginInput input{.cert_pem = credentials.cert_pem,
                                .key_pem = credentials.key_pem.bytes(),
                                .hub = config.hub,
                                .server_random = hello.random,
                                .server_ip = server_ip,
                                .host_text = host_text,
                                .udp_acceleration = config.udp_acceleration,
                                .udp_keys = keys,
                                .settings = &settings,
                                .random = client.random};
    Result<std::vector<std::uint8_t>> pack = buildCertificateAuthPack(input);
    // Every certificate failure becomes AuthenticationFailed here. The certificate code has
    // already logged the line that says what cannot be used, except for OutOfMemory.
    if (!pack) return EngineError::AuthenticationFailed;
    return pack;
  }

  LoginPackInput input;
  input.kind = loginTypeOf(config.auth_kind);
  input.hub = config.hub;
  input.username = credentials.username;
  input.settings = &settings;
  input.udp_acceleration = config.udp_acceleration;
  input.udp_keys = keys;
  input.server_host_text = host_text;
  input.server_ip = server_ip;
  input.random = client.random;
  // Declared outside the branch so it still exists while serializeLoginPack runs, and is wiped
  // when this function returns.
  WipedDigest secure;
  if (input.kind == LoginAuthType::password) {
    // The plain hash is needed only to derive the secure password, so it is wiped when the branch
    // ends.
    WipedDigest hash;
    hash.value = hashPassword(credentials.password.view(), credentials.username);
    secure.value = computeSecurePassword(hash.value, hello.random);
    input.secure_password = secure.value;
  } else if (input.kind == LoginAuthType::plain_password) {
    // The plain-password kind sends the password text itself; the digests stay unused.
    input.password = credentials.password.view();
  }
  return serializeLoginPack(input);
}

}  // namespace

// Waits for at most the shorter of the remaining budget and the idle limit. Example: with 3000 ms
// of budget left and a 10000 ms limit, the wait is 3000 ms, and a time-out stays
// ConnectionTimedOut. With 20000 ms left, the wait is 10000 ms, and a time-out becomes BrokenPipe.
Result<std::size_t> LoginStream::read(void* context, std::span<std::uint8_t> buffer) {
  auto* self = static_cast<LoginStream*>(context);
  const std::int64_t budget_left =
      std::max<std::int64_t>(self->deadline_ms_ - self->client_.clock->monotonicMs(), 0);
  // As a blocking read with the read time-out: that long without data ends
  // the wait; so does the end of the login's budget.
  const std::int64_t idle_limit = handshakeReadTimeoutMs(self->client_.config);
  // On a tie the budget counts as ending first, so the time-out keeps its ConnectionTimedOut
  // error.
  const bool budget_ends_first = budget_left <= idle_limit;
  Result<std::size_t> n = self->socket_.readWithin(
      buffer, static_cast<std::uint32_t>(std::min(budget_left, idle_limit)), &self->client_.stop_requested);
  if (!n && n.error() == EngineError::ConnectionTimedOut && !budget_ends_first) return EngineError::BrokenPipe;
  return n;
}

Status authenticate(VarnelClient& client) {
  if (!client.primary_socket) return EngineError::ConnectionFailed;
  const ClientConfig& config = client.config;
  // One deadline for the whole login, shared by every read through the stream below.
  const std::int64_t deadline = client.clock->monotonicMs() + kLoginBudgetMs;
  const std::optional<HttpRequestOptions> options = requestOptionsOf(config.identity);
  const HttpRequestOptions* request_options = options ? &*options : nullptr;
  const std::string host_text = clientHostText(client);
  LoginStream stream(client, *client.primary_socket, deadline);

  if (Status uploaded = uploadSignature(stream.writer(), host_text, request_options); !uploaded) {
    logError("Failed to upload signature: %s", errorLabel(uploaded.error()));
    return EngineError::ProtocolError;
  }
  Result<ServerHello> hello = downloadHello(stream.reader());
  if (!hello) {
    // A stop request ends the wait; the connect reports the cancel itself.
    if (hello.error() == EngineError::OperationCancelled) return hello.error();
    logError("Failed to download hello: %s", errorLabel(hello.error()));
    return EngineError::ProtocolError;
  }

  const UdpAccelKeyBlock* keys = nullptr;
  if (config.udp_acceleration) {
    // The first 16 bytes and the rest are filled by two separate calls. The client keeps its copy,
    // and the local block is cleansed. keys points at the client's copy, so it stays valid after
    // this function returns.
    UdpAccelKeyBlock block{};
    client.random->fill(std::span(block).first(16));
    client.random->fill(std::span(block).subspan(16));
    client.udp_accel_client_keys = block;
    OPENSSL_cleanse(block.data(), block.size());
    keys = &*client.udp_accel_client_keys;
  }

  if (config.auth_kind == AuthKind::plain_password && !config.verify_certificate) {
    logWarning("Sending the password in plain form to a server whose certificate is not verified");
  }
  const LoginSettings settings = loginSettingsOf(config);
  Result<std::vector<std::uint8_t>> body = buildFirstLoginPack(client, *hello, settings, keys, host_text);
  // The server random is wiped before body is checked, so it is cleansed on the failure path too.
  OPENSSL_cleanse(hello->random.data(), hello->random.size());
  if (!body) return body.error();

  Result<AuthResult> answer = uploadAuth(stream.writer(), stream.reader(), host_text, *body, request_options);
  // The request body is wiped whether or not the upload succeeded.
  wipeBytes(*body);
  if (!answer) {
    if (answer.error() == EngineError::OperationCancelled) return answer.error();
    logError("Failed to upload auth: %s", errorLabel(answer.error()));
    return EngineError::AuthenticationFailed;
  }
  if (!answer->success) {
    logError("Authentication failed: code %u", answer->error);
    // The server's text is cut to kLogLineMaxLength and escaped before it is logged.
    const std::string text = escapeLogText(std::string_view(answer->error_str).substr(0, kLogLineMaxLength));
    logError("Error: %s", text.c_str());
    return EngineError::AuthenticationFailed;
  }
  if (answer->redirect) return handleRedirect(client, *answer, keys, settings, deadline);

  if (answer->has_session_key) client.session_key = answer->session_key;
  applyServerPolicy(client, *answer);
  // Keys that the login Pack did not offer pair with nothing on the server:
  // the plain-password login never starts the fast path.
  const bool offered = keys != nullptr && offersUdpKeys(loginTypeOf(config.auth_kind));
  if (answer->use_udp_acceleration && config.udp_acceleration && offered) startUdpAcceleration(client, *answer);
  logInfo("Authentication successful!");
  return success();
}

}  // namespace varnel
