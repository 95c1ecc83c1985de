/*
 * Turns what ended a data session into a sentence for the user, tagged with the server's endpoint
 * when one is known. The loss text prefers the TLS socket's recorded loss over the block codec's
 * state, and recordSessionEnd keeps only the first text a session gets.
 */
#include "dataplane/session_end.h"

#include <arpa/inet.h>

#include <cerrno>

#include "dataplane/block_codec.h"
#include "platform/system_error.h"
#include "session/client.h"
#include "transport/tls_socket.h"

namespace varnel {
namespace {

std::string withServer(std::string text, std::string_view server) {
  if (server.empty()) return text;
  text += " (";
  text += server;
  text += ")";
  return text;
}

// Truncates to whole seconds and clamps negatives: 15999 gives "15 s", -5 gives "0 s".
std::string wholeSeconds(std::int64_t ms) { return std::to_string(ms < 0 ? 0 : ms / 1000) + " s"; }

}  // namespace

std::string serverEndpointText(const VarnelClient& client) {
  // Without a resolved address, or when inet_ntop cannot format it, the configured server address
  // is shown as it is.
  if (!client.server_socket_address) return client.config.server_address;
  const IpEndpoint& server = *client.server_socket_address;
  char text[INET6_ADDRSTRLEN] = {};
  const int family = server.address.isIpv4() ? AF_INET : AF_INET6;
  if (::inet_ntop(family, server.address.bytes.data(), text, sizeof text) == nullptr) return client.config.server_address;
  // IPv6 goes in brackets so the port's colon stays apart from the address's own colons.
  return (family == AF_INET ? std::string(text) : "[" + std::string(text) + "]") + ":" + std::to_string(server.port);
}

std::string connectionLossText(const TlsSocket& tls, const BlockCodec& codec, std::string_view server) {
  const TlsSocket::Loss& loss = tls.loss();
  switch (loss.kind) {
    case TlsSocket::Loss::Kind::closed:
      return withServer("The server closed the connection", server);
    case TlsSocket::Loss::Kind::system:
      switch (loss.system_error) {
        case ECONNRESET:
          return withServer("The connection to the server was reset", server);
        // A broken pipe reads to the user like a close by the server.
        case EPIPE:
          return withServer("The server closed the connection", server);
        case ETIMEDOUT:
          return withServer("The connection to the server timed out", server);
        default:
          return withServer("The connection to the server failed: " + platform::systemErrorText(loss.system_error),
                            server);
      }
    case TlsSocket::Loss::Kind::library:
      return withServer("The TLS connection to the server failed: " + loss.library_reason, server);
    case TlsSocket::Loss::Kind::none:
      break;
  }
  // Reached only when the socket recorded no loss; a block stream the codec marked broken is then
  // the cause.
  if (codec.recv_state == BlockRecvState::broken) {
    return withServer("The server sent a tunnel message that cannot be read", server);
  }
  return withServer("The connection to the server was lost", server);
}

std::string silenceText(std::int64_t limit_ms, std::string_view server) {
  return withServer("Nothing received from the server for " + wholeSeconds(limit_ms), server);
}

std::string stallText(std::int64_t limit_ms, std::string_view server) {
  return withServer("Nothing could be sent to the server for " + wholeSeconds(limit_ms), server);
}

void recordSessionEnd(VarnelClient& client, std::string reason) {
  if (client.session_end_reason.empty()) client.session_end_reason = std::move(reason);
}

}  // namespace varnel
