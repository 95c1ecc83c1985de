#include "api/cluster_probe.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>

#include "base/log.h"
#include "platform/name_lookup.h"
#include "session/client.h"
#include "session/connection_options.h"
#include "transport/tls_socket.h"

namespace varnel {
namespace {

constexpr std::size_t kAnswerBufferSize = 2048;
constexpr std::size_t kAnswerEnoughBytes = 2046;
constexpr std::size_t kAnswerMinBytes = 16;

bool endsWithBlankLine(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  return n >= 4 && bytes[n - 4] == '\r' && bytes[n - 3] == '\n' && bytes[n - 2] == '\r' && bytes[n - 1] == '\n';
}

std::optional<std::uint32_t> readUnsigned32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool lengthLineMatches(std::string_view line, std::uint32_t expected) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 15) return false;
  const std::string_view name = line.substr(0, 15);
  if (name != "Content-Length:" && name != "content-length:") return false;
  std::string_view rest = line.substr(15);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  const std::optional<std::uint32_t> value = readUnsigned32(rest);
  return value && *value == expected;
}

Status writeRequest(TlsSocket& socket, const std::string& request) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    const int rest = static_cast<int>(std::min<std::size_t>(request.size() - sent, INT_MAX));
    const int n = SSL_write(socket.ssl(), request.data() + sent, rest);
    if (n <= 0) return EngineError::BrokenPipe;
    sent += static_cast<std::size_t>(n);
  }
  return success();
}

// The one deadline of the whole probe (its lookup and every address), on
// the monotonic clock: a host name with hundreds of silent addresses must
// not hold the connect for their time-outs one after another.
class ProbeDeadline {
 public:
  ProbeDeadline(const VarnelClient& client, std::uint32_t total_ms)
      : client_(client), at_ms_(client.clock->monotonicMs() + total_ms) {}
  std::int64_t leftMs() const { return std::max<std::int64_t>(at_ms_ - client_.clock->monotonicMs(), 0); }
  std::int64_t atMs() const { return at_ms_; }

 private:
  const VarnelClient& client_;
  std::int64_t at_ms_;
};

// Reads within the answer's window and the probe's deadline; a stop
// request ends the read at once.
std::vector<std::uint8_t> readAnswerHead(VarnelClient& client, TlsSocket& socket, const ProbeDeadline& deadline) {
  std::vector<std::uint8_t> answer;
  std::array<std::uint8_t, kAnswerBufferSize> buffer{};
  const std::int64_t written_at = client.clock->monotonicMs();
  const std::int64_t window_end = std::min(written_at + kClusterProbeReadWindowMs, deadline.atMs());
  for (;;) {
    const std::size_t room = buffer.size() - answer.size();
    if (room == 0) break;
    const std::int64_t window_left = std::max<std::int64_t>(window_end - client.clock->monotonicMs(), 0);
    Result<std::size_t> n = socket.readWithin(std::span(buffer).first(room), static_cast<std::uint32_t>(window_left),
                                              &client.stop_requested);
    if (!n || *n == 0) break;
    answer.insert(answer.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    if (endsWithBlankLine(answer) || answer.size() > kAnswerEnoughBytes) break;
    if (client.clock->monotonicMs() >= window_end) break;
  }
  return answer;
}

bool probeAddress(VarnelClient& client, const std::string& host, const std::string& address,
                  const ProbeDeadline& deadline) {
  const ClientConfig& config = client.config;
  TlsOptions options;
  options.sni_host = host;
  // The TCP connect and the handshake each wait up to the time-out: half of
  // what is left for each keeps both within the probe's deadline.
  options.timeout_ms = static_cast<std::uint32_t>(
      std::min<std::int64_t>(kClusterProbeTimeoutMs, deadline.leftMs() / 2));
  if (options.timeout_ms == 0) return false;  // 0 would mean the default wait
  // The address the probe picks carries the session's additional
  // connections, its key and its UDP path: it is checked as the primary
  // connection is, certificate and name, whenever certificates are checked.
  options.verify = config.verify_certificate;
  options.skip_verify = !config.verify_certificate;
  options.tcp_nodelay = true;
  // The probe's time-out bounds its handshake too, and a stop ends it.
  options.stop = &client.stop_requested;
  // The path carries the time the address is tried, taken before the
  // connect (which may take up to its time-out).
  const std::string request = clusterProbeRequest(clusterProbePath(client.clock->nowSeconds()), address);
  Result<TlsSocket> socket = TlsSocket::connect(address, config.port, options);
  if (!socket) return false;
  bool matched = false;
  if (writeRequest(*socket, request)) {
    const std::vector<std::uint8_t> answer = readAnswerHead(client, *socket, deadline);
    matched = clusterProbeAnswerMatches(answer, config.cluster_probe_status, config.cluster_probe_content_length);
  }
  socket->close();
  return matched;
}

// The IPv4 addresses to try, in the resolver's order but the primary
// connection's own address first: every connection of a session must reach
// the server that holds the session, and with a name of several servers any
// other address may be another server, which refuses the session's
// additional connections.
std::vector<std::string> probeOrder(const std::vector<platform::SocketAddress>& addresses,
                                    std::string_view primary_address) {
  std::vector<std::string> order;
  for (const platform::SocketAddress& address : addresses) {
    if (address.family() != AF_INET) continue;
    std::string dotted = address.addressText();
    if (std::find(order.begin(), order.end(), dotted) != order.end()) continue;
    if (dotted == primary_address) {
      order.insert(order.begin(), std::move(dotted));
    } else {
      order.push_back(std::move(dotted));
    }
  }
  return order;
}

}  // namespace

std::string clusterProbePath(std::int64_t unix_seconds) {
  std::time_t seconds = static_cast<std::time_t>(std::max<std::int64_t>(unix_seconds, 0));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char path[64];
  std::snprintf(path, sizeof(path), "/api/VPN/dt%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return path;
}

std::string clusterProbeRequest(std::string_view path, std::string_view address) {
  std::string request;
  request.append("GET ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(address).append("\r\n");
  request.append("User-Agent: VarnelTolv/0.1\r\n");
  request.append("Accept: */*\r\n");
  request.append("Connection: close\r\n");
  request.append("\r\n");
  return request;
}

bool clusterProbeAnswerMatches(std::span<const std::uint8_t> answer, std::uint16_t status,
                               std::uint32_t content_length) {
  if (answer.size() < kAnswerMinBytes) return false;
  const std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
  if (text.substr(0, 8) != "HTTP/1.0" && text.substr(0, 8) != "HTTP/1.1") return false;
  char expected_status[5];
  std::snprintf(expected_status, sizeof(expected_status), " %03u", static_cast<unsigned>(status % 1000));
  if (text.substr(8, 4) != expected_status) return false;
  std::string_view rest = text;
  for (;;) {
    const std::size_t end = rest.find('\n');
    if (lengthLineMatches(rest.substr(0, end), content_length)) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

std::uint32_t clusterProbeDeadlineMs(const ClientConfig& config) { return connectTimeoutMs(config); }

void clusterProbe(VarnelClient& client, const TcpResolver& resolver) {
  const ClientConfig& config = client.config;
  const std::string host = config.hostname ? *config.hostname : config.server_address;
  if (parseStrictIpv4(host) || parseIpv6(host)) return;
  const ProbeDeadline deadline(client, clusterProbeDeadlineMs(config));
  // The lookup's time-out is the probe's, within its deadline, and a stop
  // ends it; a lookup left behind finishes on its own and touches nothing
  // of the client.
  const auto lookup_ms = static_cast<std::uint32_t>(std::min<std::int64_t>(kClusterProbeTimeoutMs, deadline.leftMs()));
  Result<std::vector<platform::SocketAddress>> addresses =
      resolver ? resolver(host, config.port)
               : platform::resolveTcpWithin(host, config.port, lookup_ms, &client.stop_requested);
  if (!addresses) return;
  const std::optional<IpAddress> primary = parseStrictIpv4(config.server_address);
  const std::string primary_text = primary ? config.server_address : std::string();
  for (const std::string& dotted : probeOrder(*addresses, primary_text)) {
    if (client.stop_requested.isSet() || deadline.leftMs() == 0) return;
    if (!probeAddress(client, host, dotted, deadline)) continue;
    std::optional<IpAddress> parsed = parseStrictIpv4(dotted);
    if (!parsed) continue;
    recordServerAddress(client, IpEndpoint{*parsed, config.port});
    logInfo("Cluster probe OK: %s:%u", dotted.c_str(), static_cast<unsigned>(config.port));
    return;
  }
}

}  // namespace varnel
