// The server's side of TLS: one context for the listener (its certificate
// made at start or read from files) and one stream per accepted connection.
// Streams are non-blocking underneath; the handshake helpers wait with poll
// up to a deadline, and the data phase drives them from its own poll loop.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace varnel::testserver {

struct TlsContextSettings {
  std::string cert_file;  // empty: a self-signed certificate is made
  std::string key_file;
  std::string client_ca_file;  // non-empty: client certificates are required
  std::string common_name = "varnel-test-server";
};

class ServerTlsContext {
 public:
  // The error text says what failed (for the start-up message).
  static std::unique_ptr<ServerTlsContext> create(const TlsContextSettings& settings, std::string& error);
  ~ServerTlsContext();
  ServerTlsContext(const ServerTlsContext&) = delete;
  ServerTlsContext& operator=(const ServerTlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }
  const std::string& certificatePem() const { return cert_pem_; }

 private:
  ServerTlsContext() = default;
  SSL_CTX* ctx_ = nullptr;
  std::string cert_pem_;
};

class TlsStream {
 public:
  // Takes ownership of the accepted descriptor.
  TlsStream(SSL_CTX* ctx, int fd);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Completes the server handshake within timeout_ms.
  Status accept(std::uint32_t timeout_ms);

  // Waits up to timeout_ms for some bytes: the count, 0 when the peer
  // closed, Timeout, or BrokenPipe. Bytes pushed back come first.
  Result<std::size_t> readSome(std::span<std::uint8_t> buffer, std::uint32_t timeout_ms);
  // Writes all of bytes within timeout_ms: Timeout or BrokenPipe otherwise.
  Status writeAll(std::span<const std::uint8_t> bytes, std::uint32_t timeout_ms);
  // Bytes read past a request head, handed out before the socket is read.
  void pushBack(std::span<const std::uint8_t> bytes);

  // Non-blocking forms for the data phase: WouldBlock when the socket is not
  // ready (wantsWrite() then says whether the library waits for POLLOUT).
  Result<std::size_t> tryRead(std::span<std::uint8_t> buffer);
  Result<std::size_t> tryWrite(std::span<const std::uint8_t> bytes);
  bool wantsWrite() const { return wants_write_; }
  bool hasBuffered() const;

  int fd() const { return fd_.get(); }
  // The peer's certificate when it sent one (owned by the caller), or null.
  X509* peerCertificate() const;
  // Sends the TLS close_notify (once; the peer's answer is not awaited).
  void closeNotify();
  // Makes the close of the descriptor a TCP reset instead of an orderly end.
  void closeWithReset();
  // Wakes a thread blocked on this stream from another thread: the socket is
  // shut down, so every wait ends.
  void shutdownSocket();
  // When the handshake forms (accept, readSome, writeAll) last moved bytes,
  // or the stream was made; callable from any thread.
  std::int64_t lastActiveMs() const { return last_active_ms_.load(std::memory_order_relaxed); }

 private:
  Result<std::size_t> step(bool reading, std::uint8_t* data, std::size_t length);

  SSL* ssl_ = nullptr;
  platform::UniqueFd fd_;
  bool wants_write_ = false;
  // The last read ended wanting bytes from the socket.
  bool read_drained_ = false;
  std::vector<std::uint8_t> pushed_back_;
  std::size_t pushed_offset_ = 0;
  std::atomic<std::int64_t> last_active_ms_;
};

// Milliseconds on the steady clock, for the server's own deadlines.
std::int64_t steadyMs();

}  // namespace varnel::testserver
