#ifndef VARNEL_TRANSPORT_TLS_SOCKET_H
#define VARNEL_TRANSPORT_TLS_SOCKET_H

// The engine's one kind of connection to a server: a TLS client over one TCP
// socket, with a 64 KiB read buffer that serves many small reads from one
// library read, and a parked remainder for writes that would block the
// data loop.

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/socket_posix.h"
#include "transport/dial.h"
#include "transport/stream_io.h"
#include "transport/tls_options.h"

namespace varnel {

inline constexpr std::size_t kTlsReadBufferSize = 65536;
inline constexpr int kTlsHandshakeMaxAttempts = 100;
inline constexpr std::uint32_t kTlsIoWaitMs = 30000;

// Logs and empties the calling thread's OpenSSL error queue.
void drainOpenSslErrors();

// Verification normally trusts the system's root certificates; tests point
// it at their own CA file instead. An empty path restores the system roots.
void setTrustedRootsFileForTesting(std::string path);

class TlsSocket {
 public:
  // Why the connection stopped working, as the system or the library said
  // at the read or write that found it first.
  struct Loss {
    enum class Kind : std::uint8_t {
      none,
      closed,   // the peer closed it: a TLS close, or the end of the TCP stream
      system,   // a socket error (system_error: its errno)
      library,  // the TLS library refused the stream (library_reason)
    };
    Kind kind = Kind::none;
    int system_error = 0;
    std::string library_reason;
  };

  TlsSocket() = default;
  TlsSocket(TlsSocket&& other) noexcept;
  TlsSocket& operator=(TlsSocket&& other) noexcept;
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  ~TlsSocket() { close(); }

  // Dials host:port (the dial order of dial.h) and completes the TLS
  // handshake. Nothing is left open on failure.
  static Result<TlsSocket> connect(std::string_view host, std::uint16_t port, const TlsOptions& options,
                                   const DialEnvironment& environment = {});

  // Bytes placed in buffer, 0 when the peer closed the TLS connection,
  // WouldBlock, or BrokenPipe.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // One TLS write: the bytes the library took, WouldBlock or BrokenPipe.
  Result<std::size_t> write(std::span<const std::uint8_t> bytes);
  // Writes everything or parks the unwritten tail and reports all of it as
  // written. While a tail is parked, nothing is written and WouldBlock says
  // so (the bytes are dropped and counted in writeDropped()).
  Result<std::size_t> writeAll(std::span<const std::uint8_t> bytes);
  // Like read, waiting up to 30 s at a time for data.
  Result<std::size_t> readBlocking(std::span<std::uint8_t> buffer);
  // Like read, but never blocking inside the library (records without data,
  // such as session tickets, must not hold it): waits at most wait_ms for
  // data and ends at once when `stop` is raised. ConnectionTimedOut when
  // nothing came in time, OperationCancelled on a stop, BrokenPipe when the
  // wait failed.
  Result<std::size_t> readWithin(std::span<std::uint8_t> buffer, std::uint32_t wait_ms, const AtomicFlag* stop);
  // The data loop's flush of a parked tail: true when nothing is parked any
  // more, false when some stays parked, BrokenPipe on a hard failure (the
  // tail is then discarded).
  Result<bool> flushPendingWrite();
  void close();
  // Lets the library take as much from the socket as its record buffer
  // holds in one read (a whole record, and the start of the next), instead
  // of each record's header and body apart. A larger buffer would take more
  // records at once, but the library fills it only as traffic comes, so the
  // process would grow in the middle of a session. Only for a reader that
  // asks holdsUnreadData() before it waits for the socket.
  void enableReadAhead();
  // Room for a parked tail of up to bytes, taken now so that parking later
  // allocates nothing.
  void reserveParkedWrite(std::size_t bytes);
  // Received data that reads can hand out without the socket becoming
  // readable again: bytes buffered here, decrypted bytes in the library, or
  // records it has read ahead.
  bool holdsUnreadData() const;

  // Handshake I/O (TlsSocket::write, TlsSocket::readBlocking) and the
  // block codec's reader and writer (readInto, writeAll).
  StreamWriter handshakeWriter() { return {this, &writeThunk}; }
  StreamReader handshakeReader() { return {this, &readBlockingThunk}; }
  static Result<std::size_t> readInto(void* context, std::span<std::uint8_t> buffer);
  static Result<std::size_t> writeAllInto(void* context, std::span<const std::uint8_t> bytes);

  platform::SocketHandle socket() const { return socket_; }
  SSL* ssl() const { return ssl_; }
  bool isOpen() const { return open_; }
  std::size_t buffered() const { return buffered_; }
  bool needsPollout() const { return needs_pollout_; }
  std::span<const std::uint8_t> pendingWrite() const {
    return std::span(pending_write_).subspan(pending_offset_);
  }
  std::uint64_t writeBlocked() const { return write_blocked_; }
  // Every byte the library has handed the socket so far, records and all:
  // with the socket's own count of what it holds unsent, where the oldest
  // unsent byte stands in the stream.
  std::uint64_t bytesToSocket() const;
  std::uint64_t writeDropped() const { return write_dropped_; }
  std::uint64_t bytesDropped() const { return bytes_dropped_; }
  const std::string& host() const { return host_; }
  const Loss& loss() const { return loss_; }
  // The options the connection was made with, without their texts and
  // proxy credentials.
  const TlsOptions& options() const { return options_; }

 private:
  static Result<std::size_t> writeThunk(void* context, std::span<const std::uint8_t> bytes);
  static Result<std::size_t> readBlockingThunk(void* context, std::span<std::uint8_t> buffer);
  std::size_t handOut(std::span<std::uint8_t> buffer);
  void clearPending();
  // Records the first loss: the library's error code of the failed call and
  // the errno it left. Before the library's error queue is emptied.
  void noteLoss(int code, int saved_errno);

  platform::SocketHandle socket_ = platform::kInvalidSocket;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  TlsOptions options_;
  std::string host_;
  std::uint64_t write_blocked_ = 0;
  std::uint64_t write_dropped_ = 0;
  std::uint64_t bytes_dropped_ = 0;
  std::vector<std::uint8_t> pending_write_;
  std::size_t pending_offset_ = 0;
  std::vector<std::uint8_t> read_buf_;
  std::size_t buffered_ = 0;
  std::size_t read_pos_ = 0;
  // The last library read wanted more bytes: what it holds is no whole record.
  bool read_starved_ = false;
  bool open_ = false;
  bool needs_pollout_ = false;
  Loss loss_;
};

}  // namespace varnel

#endif
