// Why the data loop ended a session, in words a user can read. The loop
// records the first cause it finds on the client (session_end_reason); the
// data-loop thread's teardown logs it as the session's last error line,
// right before the session goes to disconnected, and the application shows
// that line as the reason the session was lost.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct VarnelClient;

namespace varnel {

class TlsSocket;
struct BlockCodec;

// The server the session reached: "192.0.2.1:443", "[2001:db8::1]:443".
std::string serverEndpointText(const VarnelClient& client);

// A connection to the server that stopped carrying the tunnel, told from
// what its socket and its block stream recorded: closed by the server,
// reset, timed out, refused by the TLS library, a stream beyond repair.
std::string connectionLossText(const TlsSocket& tls, const BlockCodec& codec, std::string_view server);
// Nothing came from the server for the time that ends a session.
std::string silenceText(std::int64_t limit_ms, std::string_view server);
// What was sent could not leave for the time that ends a session.
std::string stallText(std::int64_t limit_ms, std::string_view server);

// Keeps the first reason of a session; later ones are what followed from it.
void recordSessionEnd(VarnelClient& client, std::string reason);

}  // namespace varnel
