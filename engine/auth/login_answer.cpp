/*
 * Turns the server's answer to a login into an AuthResult and runs the login exchange itself. The
 * exchange first checks that the request body parses as a Pack, then writes the HTTP head and the
 * body, and reads back a head that must say 200 and a body that must be a Pack.
 * interpretLoginAnswer sorts that Pack into one of three cases, tried in this order: refused (a
 * nonzero int "error"), redirected, or accepted. Buffers that held the answer are wiped once read.
 * applyServerPolicy later writes the accepted values into the client configuration and saves the
 * configured values once per connect.
 */
#include "auth/login_answer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "base/log.h"
#include "session/client.h"
#include "transport/http_response.h"
#include "transport/log_text.h"

namespace varnel {
namespace {

// Used when a redirect answer carries no int "port".
constexpr std::uint16_t kDefaultRedirectPort = 443;
// Upper bound on data connections, whatever the configuration or the answer says.
constexpr std::uint32_t kMaxDataConnections = 32;

// Only an int element counts; the tests show a Str value, or an Int64 one, reads as absent. Names
// match regardless of case ("ERROR" is found as "error"). Any nonzero int is true.
bool flag(const Pack& pack, std::string_view name, bool absent) {
  const std::optional<std::uint32_t> value = pack.firstInt(name);
  return value ? *value != 0 : absent;
}

// A value longer than N is cut to its first N bytes; a shorter one returns false and leaves `out`
// as it was. For example, a 32-byte recv key fills all 16 bytes, and a 15-byte send key fills
// none.
template <std::size_t N>
bool copyKey(const Pack& pack, std::string_view name, std::array<std::uint8_t, N>& out) {
  const auto value = pack.firstBytes(name, PackValueType::Data);
  if (!value || value->size() < N) return false;
  std::copy_n(value->begin(), N, out.begin());
  return true;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// Reads error_str only as a Str; a UniStr of that name is ignored, giving "Unknown error". The
// logged copy is capped at kLogLineMaxLength and escaped, so "\n" shows as \x0a. error_str keeps
// the full unescaped text.
Result<AuthResult> refused(const Pack& answer, std::uint32_t code) {
  const auto text = answer.firstBytes("error_str", PackValueType::Str);
  const std::string shown = text ? escapeLogText(text->first(std::min(text->size(), kLogLineMaxLength)))
                                 : std::string("Unknown error");
  logWarning("Authentication failed: %u - %s", code, shown.c_str());
  AuthResult result;
  result.success = false;
  result.error = code;
  if (text) result.error_str.assign(text->begin(), text->end());
  return result;
}

// The session key and connection settings are not read on a redirect. ip defaults to 0, and the
// port is masked to 16 bits. A ticket shorter than 20 bytes leaves the rest zero; a longer one is
// cut at 20.
AuthResult redirected(const Pack& answer) {
  AuthResult result;
  result.redirect = true;
  result.redirect_ip = answer.firstInt("ip").value_or(0);
  const std::optional<std::uint32_t> port = answer.firstInt("port");
  result.redirect_port = port ? static_cast<std::uint16_t>(*port & 0xFFFFu) : kDefaultRedirectPort;
  if (const auto ticket = answer.firstBytes("ticket", PackValueType::Data)) {
    std::copy_n(ticket->begin(), std::min(ticket->size(), result.ticket.size()), result.ticket.begin());
  }
  const std::uint32_t ip = result.redirect_ip;
  // The first octet is the low byte, so 10 | 7<<24 prints 10.0.0.7.
  logInfo("Server redirect to: %u.%u.%u.%u:%u", ip & 0xFFu, (ip >> 8) & 0xFFu, (ip >> 16) & 0xFFu, ip >> 24,
          static_cast<unsigned>(result.redirect_port));
  return result;
}

// Tries "sessionkey" before "session_key", both matched regardless of case. A missing key logs
// every field name, each escaped and cut to 256 characters. A key of any size other than 20 is
// rejected. In both cases has_session_key stays false and the answer still counts as accepted.
void readSessionKey(const Pack& answer, AuthResult& result) {
  auto key = answer.firstBytes("sessionkey", PackValueType::Data);
  if (!key) key = answer.firstBytes("session_key", PackValueType::Data);
  if (!key) {
    logError("NO session key field found. %zu fields in response:", answer.elements().size());
    for (const PackElement& element : answer.elements()) {
      const std::string name = escapeLogText(std::string_view(element.name()).substr(0, 256));
      logError("  field: '%s'", name.c_str());
    }
    return;
  }
  if (key->size() != result.session_key.size()) {
    logError("session_key wrong size: %zu (expected 20)", key->size());
    return;
  }
  std::copy(key->begin(), key->end(), result.session_key.begin());
  result.has_session_key = true;
}

// Fields the answer lacks keep these defaults: one connection, encryption on, UDP encryption on,
// everything else off or zero.
AuthResult accepted(const Pack& answer) {
  AuthResult result;
  readSessionKey(answer, result);
  result.max_connection = answer.firstInt("max_connection").value_or(1);
  result.half_connection = flag(answer, "half_connection", false);
  result.use_compress = flag(answer, "use_compress", false);
  result.use_encrypt = flag(answer, "use_encrypt", true);
  result.use_udp_acceleration = flag(answer, "use_udp_acceleration", false);
  // Masked to 16 bits, so 0x10000 + 4500 becomes 4500.
  result.udp_acceleration_client_port =
      static_cast<std::uint16_t>(answer.firstInt("udp_acceleration_client_port").value_or(0) & 0xFFFFu);
  result.udp_acceleration_use_encryption = flag(answer, "udp_acceleration_use_encryption", true);
  result.rudp_bulk_version = answer.firstInt("rudp_bulk_version").value_or(0);
  result.has_bulk_on_rudp_send_key = copyKey(answer, "bulk_on_rudp_send_key", result.bulk_on_rudp_send_key);
  result.has_bulk_on_rudp_recv_key = copyKey(answer, "bulk_on_rudp_recv_key", result.bulk_on_rudp_recv_key);
  if (result.use_udp_acceleration) {
    logInfo("UDP acceleration: port=%u, enc=%s, rudp_ver=%u",
            static_cast<unsigned>(result.udp_acceleration_client_port),
            boolText(result.udp_acceleration_use_encryption), result.rudp_bulk_version);
  }
  logInfo("Authentication successful");
  return result;
}

// Wipes a buffer that held a credential or an answer with keys.
void wipeBytes(std::vector<std::uint8_t>& bytes) {
  // Guard against cleansing through the data pointer of an empty vector.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

Result<AuthResult> exchange(StreamWriter writer, StreamReader reader, std::string_view host,
                            std::span<const std::uint8_t> body, const HttpRequestOptions* options,
                            const Clock& clock, SleepFn sleep) {
  Result<std::string> head = writePackHttpRequest(host, body.size(), options, clock);
  if (!head) return EngineError::OutOfMemory;

  {
    // The body is parsed before a single byte is written, so a body that is not a Pack is never
    // sent. The parsed copy holds the credential and is wiped at once.
    Result<Pack> check = Pack::parse(body);
    if (!check) {
      logInfo("Failed to parse auth pack for debug");
      return EngineError::InvalidPack;
    }
    check->wipeValues();
  }

  const auto head_bytes = std::span(reinterpret_cast<const std::uint8_t*>(head->data()), head->size());
  // The head and the body go out as two complete sends. An error from either ends the exchange
  // with that error, and the tests show repeated zero-length writes ending as ConnectionClosed.
  if (Status sent = sendCompletely(writer, head_bytes, sleep); !sent) return sent.error();
  if (Status sent = sendCompletely(writer, body, sleep); !sent) return sent.error();

  Result<HttpHeadBytes> raw = readHttpHeadBytes(reader);
  if (!raw) return raw.error();
  // A peer that closes before the head ends is reported as ConnectionFailed, not as a parse error.
  if (raw->peer_closed) return EngineError::ConnectionFailed;
  Result<HttpResponseHead> parsed = parseHttpResponseHead(raw->bytes);
  if (!parsed) return EngineError::InvalidResponse;
  // Any status other than 200, including other 2xx codes, fails the login before the body is read.
  if (parsed->status != 200) {
    logError("Auth response status: %u", static_cast<unsigned>(parsed->status));
    return EngineError::AuthenticationFailed;
  }

  Result<HttpBody> answer_body = readHttpBody(reader, parsed->content_length);
  if (!answer_body) return answer_body.error();
  // A body cut short by the peer is wiped before the error returns, since it may hold keys.
  if (answer_body->peer_closed) {
    wipeBytes(answer_body->bytes);
    return EngineError::InvalidResponse;
  }
  Result<Pack> answer = Pack::parse(answer_body->bytes);
  // The raw bytes are wiped whether or not they parsed.
  wipeBytes(answer_body->bytes);
  if (!answer) return answer.error();
  Result<AuthResult> result = interpretLoginAnswer(*answer);
  // The AuthResult holds its own copies, so the parsed answer can be wiped right after
  // interpretation.
  answer->wipeValues();
  return result;
}

}  // namespace

// Runs from the destructor too. Only the four byte arrays are cleared; error_str, the flags and
// the counts are left.
void AuthResult::wipe() {
  OPENSSL_cleanse(ticket.data(), ticket.size());
  OPENSSL_cleanse(session_key.data(), session_key.size());
  OPENSSL_cleanse(bulk_on_rudp_send_key.data(), bulk_on_rudp_send_key.size());
  OPENSSL_cleanse(bulk_on_rudp_recv_key.data(), bulk_on_rudp_recv_key.size());
}

Result<AuthResult> interpretLoginAnswer(const Pack& answer) {
  try {
    // A nonzero int error wins even when the answer also says redirect.
    if (const std::optional<std::uint32_t> code = answer.firstInt("error"); code && *code != 0) {
      return refused(answer, *code);
    }
    if (flag(answer, "redirect", false)) return redirected(answer);
    return accepted(answer);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  } catch (const std::length_error&) {
    return EngineError::OutOfMemory;
  }
}

// Only allocation failures thrown inside the exchange are turned into OutOfMemory; any other
// failure comes back as the error the exchange returned.
Result<AuthResult> uploadAuth(StreamWriter writer, StreamReader reader, std::string_view host,
                              std::span<const std::uint8_t> body, const HttpRequestOptions* options,
                              const Clock& clock, SleepFn sleep) {
  try {
    return exchange(writer, reader, host, body, options, clock, sleep);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  } catch (const std::length_error&) {
    return EngineError::OutOfMemory;
  }
}

void applyServerPolicy(VarnelClient& client, const AuthResult& result) {
  ClientConfig& config = client.config;
  // The smaller of the answer and the configuration, then at most 32, then at least 1. For
  // example, configured 4 with answer 0 gives 0 and then 1; configured 4 with answer 8 keeps 4.
  std::uint32_t maximum = std::min<std::uint32_t>(result.max_connection, config.max_connections);
  maximum = std::min(maximum, kMaxDataConnections);
  if (maximum == 0) maximum = 1;
  if (maximum != config.max_connections) {
    logInfo("Server overrode max_connections: %u -> %u", static_cast<unsigned>(config.max_connections), maximum);
  }
  if (result.half_connection != config.half_connection) {
    logInfo("Server overrode half_connection: %s -> %s", boolText(config.half_connection),
            boolText(result.half_connection));
  }
  // What the configuration said before the first answer of this connect is
  // kept, so the next connect starts from it again.
  if (!client.policy_override) {
    // Only the first answer of a connect records the configured values. A later answer, such as
    // the ticket login after a redirect, finds the record already set and does not overwrite it
    // with server values.
    VarnelClient::PolicyOverride configured;
    configured.configured_max_connections = config.max_connections;
    configured.configured_half_connection = config.half_connection;
    configured.configured_use_compress = config.use_compress;
    configured.configured_use_encrypt = config.use_encrypt;
    client.policy_override = configured;
  }
  // The narrowing is lossless because maximum is at most 32 here.
  config.max_connections = static_cast<std::uint8_t>(maximum);
  config.half_connection = result.half_connection;
  config.use_compress = result.use_compress;
  config.use_encrypt = result.use_encrypt;
}

}  // namespace varnel
