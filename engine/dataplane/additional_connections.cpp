// establishConnections: the pool of a session with more than one data
// connection. Each additional connection repeats the start of the login
// (signature, hello) and then asks to join the session with its key; the
// server's answer gives the direction the connection carries.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/log.h"
#include "dataplane/connection_manager.h"
#include "platform/socket_posix.h"
#include "session/client.h"
#include "session/connection_options.h"
#include "transport/http_hello.h"
#include "transport/http_request.h"
#include "transport/http_response.h"
#include "transport/pack.h"
#include "transport/stream_io.h"

namespace varnel {
namespace {

// Answers to an additional connect are a few elements; anything larger is
// not an answer.
constexpr std::uint64_t kMaxAnswerBody = 65536;

// One read of an additional connection's exchange: it waits for data at
// most the read time-out and never past the end of the phase, and a stop
// request ends it. Running out of time ends it with BrokenPipe.
Result<std::size_t> readSome(VarnelClient& client, TlsSocket& tls, std::span<std::uint8_t> buffer,
                             std::int64_t phase_deadline_ms) {
  const std::int64_t phase_left = std::max<std::int64_t>(phase_deadline_ms - client.clock->monotonicMs(), 0);
  const std::int64_t wait = std::min<std::int64_t>(phase_left, handshakeReadTimeoutMs(client.config));
  Result<std::size_t> n = tls.readWithin(buffer, static_cast<std::uint32_t>(wait), &client.stop_requested);
  if (!n && n.error() == EngineError::ConnectionTimedOut) return EngineError::BrokenPipe;
  return n;
}

// The reads of one additional connection, all within the phase's end.
struct JoinStream {
  VarnelClient& client;
  TlsSocket& tls;
  std::int64_t phase_deadline_ms;

  static Result<std::size_t> read(void* context, std::span<std::uint8_t> buffer) {
    auto* self = static_cast<JoinStream*>(context);
    return readSome(self->client, self->tls, buffer, self->phase_deadline_ms);
  }
  StreamReader reader() { return {this, &JoinStream::read}; }
};

// Reads into `buffer` until it is full; 0 bytes from the peer ends it with
// `on_close`.
Status readExactly(JoinStream& stream, std::span<std::uint8_t> buffer, EngineError on_close) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    Result<std::size_t> n = JoinStream::read(&stream, buffer.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return on_close;
    got += *n;
  }
  return success();
}

bool headEnded(const std::vector<std::uint8_t>& head) {
  std::size_t n = head.size();
  return n >= 4 && head[n - 4] == '\r' && head[n - 3] == '\n' && head[n - 2] == '\r' && head[n - 1] == '\n';
}

// The response head: three bytes at once, then one byte at a time, until the
// blank line or kHttpHeadMaxBytes.
Result<HttpResponseHead> readAnswerHead(JoinStream& stream) {
  std::vector<std::uint8_t> head(3);
  if (Status first = readExactly(stream, head, EngineError::ConnectionFailed); !first) return first.error();
  while (!headEnded(head) && head.size() < kHttpHeadMaxBytes) {
    std::uint8_t byte = 0;
    if (Status next = readExactly(stream, std::span(&byte, 1), EngineError::ConnectionFailed); !next) {
      return next.error();
    }
    head.push_back(byte);
  }
  return parseHttpResponseHead(head);
}

// The outcome of one additional connection's exchange.
struct JoinAnswer {
  std::uint16_t status = 0;
  std::uint32_t error = 0;
  std::uint32_t direction = 0;
};

Result<JoinAnswer> joinSession(JoinStream& stream, std::string_view host_text) {
  VarnelClient& client = stream.client;
  Pack request;
  if (Status s = request.addStr("method", "additional_connect"); !s) return s.error();
  if (Status s = request.addData("session_key", *client.session_key); !s) return s.error();
  Result<std::vector<std::uint8_t>> bytes = request.serialize();
  if (!bytes) return bytes.error();
  if (Status sent = sendPackOverHttp(stream.tls.handshakeWriter(), host_text, *bytes, *client.clock); !sent) {
    return sent.error();
  }
  Result<HttpResponseHead> head = readAnswerHead(stream);
  if (!head) return head.error();
  JoinAnswer answer;
  answer.status = head->status;
  if (head->status != 200) return answer;
  if (head->content_length > kMaxAnswerBody) return EngineError::ResponseTooLarge;
  std::vector<std::uint8_t> body(head->content_length);
  if (Status read = readExactly(stream, body, EngineError::InvalidResponse); !read) return read.error();
  Result<Pack> pack = Pack::parse(body);
  if (!pack) return pack.error();
  answer.error = pack->firstInt("error").value_or(0);
  answer.direction = pack->firstInt("direction").value_or(0);
  return answer;
}

std::string formatHostText(const IpAddress& address, bool bracket_ipv6) {
  char text[INET6_ADDRSTRLEN] = {};
  int family = address.isIpv4() ? AF_INET : AF_INET6;
  if (inet_ntop(family, address.bytes.data(), text, sizeof(text)) == nullptr) return {};
  if (address.isIpv4() || !bracket_ipv6) return text;
  return std::string("[") + text + "]";
}

// The Host text of the requests: an IPv6 server in brackets, as in a URL.
std::string requestHostText(const VarnelClient& client) {
  if (!client.effective_server_address) return client.config.server_address;
  return formatHostText(client.effective_server_address->address, true);
}

// What the dial is given: the bare address, which the resolver takes.
std::string dialHostText(const VarnelClient& client) {
  if (!client.effective_server_address) return client.config.server_address;
  return formatHostText(client.effective_server_address->address, false);
}

std::uint16_t serverPort(const VarnelClient& client) {
  return client.dial_port != 0 ? client.dial_port : client.config.port;
}

HttpRequestOptions requestOptions(const ClientConfig& config) {
  HttpRequestOptions options;
  if (config.identity) {
    options.pack_request_path = config.identity->pack_request_path;
    options.pack_content_type = config.identity->pack_content_type;
    options.signature_request_path = config.identity->signature_request_path;
    options.signature_content_type = config.identity->signature_content_type;
    options.signature_body = config.identity->signature_body;
  }
  return options;
}

// A stop request ends the connection's waits: the host's own doing, not a
// failure of the connection, so nothing is logged for it.
bool isCancel(EngineError error) { return error == EngineError::OperationCancelled; }

void openOne(VarnelClient& client, ConnectionManager& pool, unsigned number, TlsOptions options,
             const HttpRequestOptions& request_options, const std::string& dial_host, const std::string& host_text,
             std::int64_t phase_deadline_ms) {
  // The connect's own waits end with the phase as well.
  const std::int64_t phase_left = phase_deadline_ms - client.clock->monotonicMs();
  options.timeout_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(phase_left, 1, options.timeout_ms));
  Result<TlsSocket> tls = TlsSocket::connect(dial_host, serverPort(client), options);
  if (!tls && isCancel(tls.error())) return;
  if (!tls) {
    logWarning("Additional connection %u TLS failed: %s", number, errorLabel(tls.error()));
    return;
  }
  TlsSocket& socket = tls.value();
  if (Status sig = uploadSignature(socket.handshakeWriter(), host_text, &request_options); !sig) {
    logWarning("Additional connection %u signature failed: %s", number, errorLabel(sig.error()));
    return;  // the socket closes with `tls`
  }
  JoinStream stream{client, socket, phase_deadline_ms};
  if (Result<ServerHello> hello = downloadHello(stream.reader()); !hello) {
    if (isCancel(hello.error())) return;
    logWarning("Additional connection %u hello failed: %s", number, errorLabel(hello.error()));
    return;
  }
  Result<JoinAnswer> answer = joinSession(stream, host_text);
  if (!answer) {
    if (isCancel(answer.error())) return;
    logWarning("Additional connection %u handshake failed: %s", number, errorLabel(answer.error()));
    return;
  }
  if (answer->status != 200) {
    logError("Additional connect response status: %u", static_cast<unsigned>(answer->status));
    logWarning("Additional connection %u rejected: error_code=0", number);
    return;
  }
  if (answer->error != 0) {
    logError("Additional connect failed: error=%u", answer->error);
    logWarning("Additional connection %u rejected: error_code=%u", number, answer->error);
    return;
  }
  logInfo("Additional connect accepted: direction=%u", answer->direction);
  Result<std::size_t> added = pool.addConnection(std::move(socket), directionFromWire(answer->direction), false);
  if (!added) logWarning("Additional connection %u add failed: %s", number, errorLabel(added.error()));
}

}  // namespace

void establishConnections(VarnelClient& client) {
  ClientConfig& config = client.config;
  if (config.max_connections < 2) return;
  if (config.half_connection && !config.ip_version) {
    config.ip_version = 4;
    logInfo("Half-connection mode: defaulting to IPv4-only (set ip_version in config to use dual-stack)");
  }
  if (!client.session_key) {
    logWarning("No session key available, skipping additional connections");
    return;
  }
  ConnectionManager& pool = *client.connection_manager;
  pool.reset();
  pool.max_connections = config.max_connections;
  pool.half_connection = config.half_connection;
  pool.compress = config.use_compress;
  pool.live = true;
  if (!client.primary_socket || !client.primary_socket->isOpen()) {
    logWarning("No primary socket, skipping additional connections");
    pool.reset();
    return;
  }
  ConnectionDirection primary_direction =
      config.half_connection ? ConnectionDirection::client_to_server : ConnectionDirection::bidirectional;
  Result<std::size_t> primary = pool.addConnection(std::move(*client.primary_socket), primary_direction, true);
  client.primary_socket.reset();
  if (!primary) {
    logError("Failed to add primary connection to manager: %s", errorLabel(primary.error()));
    pool.reset();
    return;
  }

  const std::string_view sni =
      config.hostname ? std::string_view(*config.hostname) : std::string_view(config.server_address);
  TlsOptions options = serverTlsOptions(config, sni, &client.stop_requested);
  options.timeout_ms = connectTimeoutMs(config);
  HttpRequestOptions request_options = requestOptions(config);
  std::string host_text = requestHostText(client);
  std::string dial_host = dialHostText(client);

  // The connections are opened one after another, all of them within one
  // connect time-out: servers that stall cannot hold the connect for that
  // long once per connection.
  const std::int64_t phase_deadline_ms = client.clock->monotonicMs() + options.timeout_ms;
  for (unsigned number = 1; number < config.max_connections; ++number) {
    if (client.stop_requested.isSet() || client.clock->monotonicMs() >= phase_deadline_ms) break;
    openOne(client, pool, number, options, request_options, dial_host, host_text, phase_deadline_ms);
  }
  if (pool.half_connection) keepOneReceiving(pool);
  logInfo("Established %u/%u TCP connections (half_connection=%s)", static_cast<unsigned>(pool.count),
          static_cast<unsigned>(pool.max_connections), pool.half_connection ? "true" : "false");
}

}  // namespace varnel
