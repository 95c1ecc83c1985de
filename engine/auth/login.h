// The login phase of a connect: signature upload and hello on the primary
// connection, the login Pack of the client's kind, the answer, and what an
// accepted answer or a redirect leads to.
#pragma once

#include <cstdint>

#include "auth/login_answer.h"
#include "auth/login_pack.h"
#include "base/result.h"
#include "transport/tls_socket.h"

struct VarnelClient;

namespace varnel {

// The longest a whole login (a redirect and its ticket login included) may
// take; every read also watches the stop flag.
inline constexpr std::int64_t kLoginBudgetMs = 120000;

// Runs with the client lock held while the state is authenticating.
Status authenticate(VarnelClient& client);

// Acknowledges the redirect, connects to the target (once more to the first
// server when that fails), and logs in with the ticket.
Status handleRedirect(VarnelClient& client, const AuthResult& target, const UdpAccelKeyBlock* keys,
                      const LoginSettings& settings, std::int64_t deadline_ms);

// The handshake reader and writer of one login connection. Reads give up
// with OperationCancelled once a stop is requested and with
// ConnectionTimedOut at the deadline, so the client lock is never held
// across a wait without end.
class LoginStream {
 public:
  LoginStream(VarnelClient& client, TlsSocket& socket, std::int64_t deadline_ms)
      : client_(client), socket_(socket), deadline_ms_(deadline_ms) {}
  StreamWriter writer() { return socket_.handshakeWriter(); }
  StreamReader reader() { return {this, &LoginStream::read}; }

 private:
  static Result<std::size_t> read(void* context, std::span<std::uint8_t> buffer);
  VarnelClient& client_;
  TlsSocket& socket_;
  std::int64_t deadline_ms_;
};

}  // namespace varnel
