// The cluster probe: before the primary connection, each IPv4 address of the
// configured host name is asked over TLS for the service's reachability
// resource; the first that answers in the expected form becomes the server
// address recorded for the session. The primary connection's own address is
// asked first when the name has it, certificates are checked as the
// primary connection's are, and the whole probe ends at one deadline. It
// never fails a connect.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "session/client_config.h"
#include "transport/dial.h"

struct VarnelClient;

namespace varnel {

inline constexpr std::uint32_t kClusterProbeTimeoutMs = 3000;
inline constexpr std::int64_t kClusterProbeReadWindowMs = 3001;

// "/api/VPN/dt" and the UTC time as fourteen digits (1970 for earlier times).
std::string clusterProbePath(std::int64_t unix_seconds);
std::string clusterProbeRequest(std::string_view path, std::string_view address);

// Whether an answer head has the expected status and Content-Length.
bool clusterProbeAnswerMatches(std::span<const std::uint8_t> answer, std::uint16_t status,
                               std::uint32_t content_length);

// The deadline of the whole probe, its lookup and every address together:
// the connect time-out (30 s when 0). Each address still has its own 3 s.
std::uint32_t clusterProbeDeadlineMs(const ClientConfig& config);

// `resolver` empty: the system resolver (the DNS cache is not used).
void clusterProbe(VarnelClient& client, const TcpResolver& resolver = {});

}  // namespace varnel
