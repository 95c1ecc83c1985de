// The redirect of a first login: the acknowledgement on the first
// connection, the connection to the target (or, once, back to the first
// server), and the ticket login there.
#include <openssl/crypto.h>

#include "auth/login.h"
#include "base/log.h"
#include "platform/sleep.h"
#include "session/client.h"
#include "session/connection_options.h"
#include "session/server_address.h"
#include "transport/http_hello.h"
#include "transport/http_request.h"

namespace varnel {
namespace {

// Milliseconds left between sending the acknowledgement and closing the first connection.
constexpr std::uint32_t kRedirectAckPauseMs = 100;

// The four octets of a Pack IPv4 value, first octet in the low byte.
struct Octets {
  unsigned a, b, c, d;
};
// Splits a Pack IPv4 value for the log lines, e.g. kServerPackValue gives a=203, b=0, c=113, d=7.
Octets octetsOf(std::uint32_t value) {
  return {value & 0xFFu, (value >> 8) & 0xFFu, (value >> 16) & 0xFFu, value >> 24};
}

// Inverse of packIpv4Value: the low byte becomes the first dotted part.
IpAddress addressOfPackValue(std::uint32_t value) {
  IpAddress address;
  address.bytes[0] = static_cast<std::uint8_t>(value);
  address.bytes[1] = static_cast<std::uint8_t>(value >> 8);
  address.bytes[2] = static_cast<std::uint8_t>(value >> 16);
  address.bytes[3] = static_cast<std::uint8_t>(value >> 24);
  return address;
}

// The username the ticket login sends: the configured name for both password kinds, "certificate"
// for a certificate login and "anonymous" otherwise.
std::string_view ticketUserName(const ClientConfig& config) {
  switch (config.auth_kind) {
    case AuthKind::password:
    case AuthKind::plain_password:
      return config.credentials.username;
    case AuthKind::certificate:
      return "certificate";
    case AuthKind::anonymous:
      break;
  }
  return "anonymous";
}

bool cancelled(const VarnelClient& client) { return client.stop_requested.isSet(); }

}  // namespace

// The order is fixed: acknowledge on the first connection, close it, connect to the target (one
// retry), then upload the signature, download hello and send the ticket login. Only success leaves
// a new primary_socket with session key and policy applied. Cancellation is returned as is at each
// step.
Status handleRedirect(VarnelClient& client, const AuthResult& target, const UdpAccelKeyBlock* keys,
                      const LoginSettings& settings, std::int64_t deadline_ms) {
  const ClientConfig& config = client.config;
  // An element-free Pack serves as the acknowledgement of the redirect.
  Result<std::vector<std::uint8_t>> empty = Pack().serialize();
  if (!empty) {
    logError("Failed to serialize empty pack");
    return EngineError::ProtocolError;
  }
  if (!client.primary_socket) return EngineError::ConnectionFailed;

  const std::string first_host = clientHostText(client);
  // The acknowledgement goes over the first connection, so it must be sent before that socket is
  // closed and reset below.
  if (Status ack = sendPackOverHttp(client.primary_socket->handshakeWriter(), first_host, *empty); !ack) {
    logError("Failed to send redirect ack");
    return EngineError::ProtocolError;
  }
  sleepMs(kRedirectAckPauseMs);
  client.primary_socket->close();
  client.primary_socket.reset();
  if (cancelled(client)) return EngineError::OperationCancelled;

  // The second attempt goes back to the first server when it was an IPv4
  // one, on the redirect's port.
  const IpAddress redirect_address = addressOfPackValue(target.redirect_ip);
  // Both slots start as the redirect target. The second becomes the first server only when that
  // was IPv4; otherwise the target is simply tried twice.
  IpAddress attempts[2] = {redirect_address, redirect_address};
  if (client.server_socket_address && client.server_socket_address->address.isIpv4()) {
    attempts[1] = client.server_socket_address->address;
  }
  const Octets to = octetsOf(target.redirect_ip);
  // The TLS name stays the configured hostname, or else the configured server address, not the
  // numeric redirect target.
  const std::string_view sni =
      config.hostname ? std::string_view(*config.hostname) : std::string_view(config.server_address);
  const TlsOptions options = serverTlsOptions(config, sni, &client.stop_requested);
  std::optional<TlsSocket> connected;
  IpAddress connected_address;
  EngineError last_error = EngineError::ConnectionFailed;
  for (int i = 0; i < 2 && !connected; ++i) {
    if (i == 1 && cancelled(client)) return EngineError::OperationCancelled;
    const std::string host = formatSocketAddress(attempts[i]);
    if (i == 1 && attempts[1].bytes != redirect_address.bytes) {
      logInfo("Redirect server unreachable, trying original server: %s:%u", host.c_str(),
              static_cast<unsigned>(target.redirect_port));
    }
    Result<TlsSocket> socket = TlsSocket::connect(host, target.redirect_port, options);
    // Cancellation ends the redirect at once. Other failures are kept so the last one can choose
    // the log message after both attempts.
    if (!socket && socket.error() == EngineError::OperationCancelled) return socket.error();
    if (!socket) {
      logWarning("Failed to connect to %s:%u: %s", host.c_str(), static_cast<unsigned>(target.redirect_port),
                 errorLabel(socket.error()));
      last_error = socket.error();
      continue;
    }
    connected = std::move(*socket);
    connected_address = attempts[i];
  }
  if (!connected) {
    if (last_error == EngineError::AddressNotAvailable) {
      logError(
          "Redirect target %u.%u.%u.%u:%u is UNREACHABLE (AddressNotAvailable). This is usually a transient "
          "infrastructure issue \xE2\x80\x94 the VPN server's data backend is offline or unreachable from this "
          "network. Wait a few minutes and retry. If it persists, the backend may be down for maintenance.",
          to.a, to.b, to.c, to.d, static_cast<unsigned>(target.redirect_port));
    } else {
      logError("Failed to connect to any redirect server (last error: %s)", errorLabel(last_error));
    }
    return EngineError::ConnectionFailed;
  }
  client.primary_socket = std::move(*connected);

  // Compared by address bytes, so a fallback to a server that is the redirect target itself does
  // not count as fallback.
  const bool on_fallback = connected_address.bytes != redirect_address.bytes;
  if (on_fallback) {
    logWarning(
        "Redirect target %u.%u.%u.%u:%u was unreachable; connected to original server instead. Ticket auth that "
        "follows is likely to fail because the ticket is bound to the redirect target. If ticket auth fails with "
        "code 9, the redirect target's backend is down \xE2\x80\x94 not a credentials issue.",
        to.a, to.b, to.c, to.d, static_cast<unsigned>(target.redirect_port));
  }
  // The endpoint actually reached, and the redirect's port, replace the first server's for later
  // use by the client.
  recordServerAddress(client, IpEndpoint{connected_address, target.redirect_port});
  client.dial_port = target.redirect_port;
  if (cancelled(client)) return EngineError::OperationCancelled;

  const std::string host = formatSocketAddress(connected_address);
  const std::optional<HttpRequestOptions> request = requestOptionsOf(config.identity);
  const HttpRequestOptions* request_options = request ? &*request : nullptr;
  LoginStream stream(client, *client.primary_socket, deadline_ms);
  if (Status uploaded = uploadSignature(stream.writer(), host, request_options); !uploaded) {
    logError("Failed to upload signature to redirect server: %s", errorLabel(uploaded.error()));
    return EngineError::AuthenticationFailed;
  }
  Result<ServerHello> hello = downloadHello(stream.reader());
  if (!hello) {
    if (hello.error() == EngineError::OperationCancelled) return hello.error();
    logError("Failed to download hello from redirect server: %s", errorLabel(hello.error()));
    return EngineError::AuthenticationFailed;
  }
  // The ticket login uses nothing from hello's random, so it is wiped right away.
  OPENSSL_cleanse(hello->random.data(), hello->random.size());

  LoginPackInput input;
  input.kind = LoginAuthType::ticket;
  input.hub = config.hub;
  input.username = ticketUserName(config);
  input.ticket = target.ticket;
  input.settings = &settings;
  input.udp_acceleration = config.udp_acceleration;
  input.udp_keys = keys;
  input.server_host_text = host;
  input.server_ip = packIpv4Value(connected_address);
  input.random = client.random;
  Result<std::vector<std::uint8_t>> body = serializeLoginPack(input);
  if (!body) return EngineError::OutOfMemory;

  Result<AuthResult> answer = uploadAuth(stream.writer(), stream.reader(), host, *body, request_options);
  // Wiped after the upload because the body carries the ticket, whether or not the upload
  // succeeded.
  OPENSSL_cleanse(body->data(), body->size());
  if (!answer) {
    if (answer.error() == EngineError::OperationCancelled) return answer.error();
    logError("Failed to upload ticket auth: %s", errorLabel(answer.error()));
    return EngineError::AuthenticationFailed;
  }
  if (!answer->success) {
    // On the fallback connection a rejected ticket is reported as ConnectionFailed, not
    // AuthenticationFailed, as the log message below explains.
    if (!on_fallback) {
      logError("Ticket authentication failed: code %u", answer->error);
      return EngineError::AuthenticationFailed;
    }
    logError(
        "Ticket auth failed (code %u) on FALLBACK connection \xE2\x80\x94 the redirect target was unreachable and "
        "the original server doesn't accept the ticket. This is an infrastructure issue, not a credentials issue. "
        "Retry after the redirect target's backend recovers.",
        answer->error);
    return EngineError::ConnectionFailed;
  }
  // A server that redirects the ticket login too gives no session here;
  // following it could go on without end, and taking it as accepted would
  // report a session that does not exist.
  if (answer->redirect) {
    logError("Ticket login answered with a second redirect; not followed");
    return EngineError::AuthenticationFailed;
  }
  // Without a session key the client keeps whatever session_key it already held.
  if (answer->has_session_key) {
    client.session_key = answer->session_key;
  } else {
    logWarning("Ticket auth succeeded but no session_key in response \xE2\x80\x94 session will be unencrypted");
  }
  applyServerPolicy(client, *answer);
  return success();
}

}  // namespace varnel
