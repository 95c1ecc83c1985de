#include "transport/tls_socket.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "base/log.h"
#include "transport/tls_socket_bio.h"

namespace varnel {

namespace {

// One library call takes at most this many bytes.
int clampedLength(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, 1u << 30)); }

std::mutex g_trust_lock;
std::string g_trusted_roots_file;  // empty: the system's roots

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using UniqueBio = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using UniqueX509 = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using UniqueKey = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using UniqueCtx = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX, SSL_CTX_free>>;
using UniqueSsl = std::unique_ptr<SSL, OpenSslDeleter<SSL, SSL_free>>;

UniqueBio readOnlyBio(std::string_view text) {
  return UniqueBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Status loadTrustedRoots(SSL_CTX* ctx) {
  std::string file;
  {
    std::lock_guard guard(g_trust_lock);
    file = g_trusted_roots_file;
  }
  const int ok = file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                              : SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr);
  if (ok != 1) {
    logError("Failed to create SSL context");
    drainOpenSslErrors();
    return EngineError::TlsInitializationFailed;
  }
  return success();
}

// The certificate must name the server: its DNS name, or for an IP literal
// the address itself (a zone is not part of the certificate's address).
Status requireServerName(SSL* ssl, const std::string& server_name) {
  std::string address = server_name;
  if (auto percent = address.find('%'); percent != std::string::npos) {
    address.resize(percent);
  }
  int ok = 0;
  if (platform::parseIpLiteral(server_name, 0)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str());
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(ssl, server_name.c_str());
  }
  if (ok != 1) {
    logError("Failed to create SSL object");
    drainOpenSslErrors();
    return EngineError::TlsInitializationFailed;
  }
  return success();
}

Status installClientCertificate(SSL_CTX* ctx, std::string_view pem) {
  UniqueBio bio = readOnlyBio(pem);
  if (!bio) {
    logError("TLS: Failed to create BIO for client certificate");
    return EngineError::TlsInitializationFailed;
  }
  UniqueX509 cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    logError("TLS: Failed to parse client certificate PEM");
    ERR_clear_error();
    return EngineError::BadCertificate;
  }
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
    logError("TLS: Failed to set client certificate");
    drainOpenSslErrors();
    return EngineError::BadCertificate;
  }
  logInfo("TLS: Client certificate loaded");
  return success();
}

// No pass phrase callback: a key that asks for one must not make the TLS
// library prompt on the terminal.
int refusePassphrase(char*, int, int, void*) { return -1; }

Status installClientKey(SSL_CTX* ctx, std::string_view pem) {
  UniqueBio bio = readOnlyBio(pem);
  if (!bio) {
    logError("TLS: Failed to create BIO for client key");
    return EngineError::TlsInitializationFailed;
  }
  UniqueKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
  if (!key) {
    logError("TLS: Failed to parse client private key PEM");
    ERR_clear_error();
    return EngineError::BadCertificate;
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    // The library compares the key with an installed certificate itself;
    // say so rather than calling the key unusable.
    const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    logError(mismatch ? "TLS: Client certificate and private key do not match" : "TLS: Failed to set client private key");
    drainOpenSslErrors();
    return EngineError::BadCertificate;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    logError("TLS: Client certificate and private key do not match");
    drainOpenSslErrors();
    return EngineError::BadCertificate;
  }
  logInfo("TLS: Client private key loaded and verified");
  return success();
}

bool wantsIo(int ssl_error) { return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE; }

Status handshakeSteps(SSL* ssl, platform::SocketHandle fd, const platform::WaitDeadline& deadline,
                      const AtomicFlag* stop);

// The handshake runs on a non-blocking socket, so the library never waits
// by itself: every wait is a poll below, and all of them together end at
// the connect time-out, or as soon as a stop is requested.
Status handshake(SSL* ssl, platform::SocketHandle fd, std::uint32_t timeout_ms, const AtomicFlag* stop) {
  const platform::WaitDeadline deadline = platform::WaitDeadline::after(timeout_ms);
  (void)platform::setNonBlocking(fd, true);
  Status result = handshakeSteps(ssl, fd, deadline, stop);
  (void)platform::setNonBlocking(fd, false);
  return result;
}

Status handshakeSteps(SSL* ssl, platform::SocketHandle fd, const platform::WaitDeadline& deadline,
                      const AtomicFlag* stop) {
  for (int attempt = 1;; ++attempt) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl);
    const int saved_errno = errno;
    if (rc == 1) {
      return success();
    }
    const int code = SSL_get_error(ssl, rc);
    if (!wantsIo(code)) {
      logError("TLS handshake failed: SSL error %d (ret=%d, errno=%d)", code, rc, saved_errno);
      drainOpenSslErrors();
      // The library says only that the check failed; its verdict says why
      // (a certificate expired, issued for another name, or by no
      // authority this host trusts), and is the handshake's last line.
      const long verdict = SSL_get_verify_result(ssl);
      if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0 && verdict != X509_V_OK) {
        logError("The server's certificate was refused: %s", X509_verify_cert_error_string(verdict));
      }
      return EngineError::HandshakeFailed;
    }
    if (attempt >= kTlsHandshakeMaxAttempts) {
      logError("TLS handshake failed: exceeded max retries");
      return EngineError::HandshakeFailed;
    }
    const bool reading = code == SSL_ERROR_WANT_READ;
    const platform::PollResult ready = platform::pollSocketUnlessStopped(
        fd, reading ? platform::kPollReadable : platform::kPollWritable, deadline.leftMs(), stop);
    if (ready.outcome == platform::PollOutcome::cancelled) {
      // The host's own stop, not a failure of the server: the caller ends
      // as cancelled without a line of its own.
      return EngineError::OperationCancelled;
    }
    if (ready.outcome != platform::PollOutcome::ready) {
      logError(reading ? "TLS handshake failed: timeout waiting for read"
                       : "TLS handshake failed: timeout waiting for write");
      return EngineError::HandshakeFailed;
    }
  }
}

// What the socket keeps of the caller's options: nothing borrowed, no
// credentials.
TlsOptions retainedOptions(const TlsOptions& options) {
  TlsOptions kept;
  kept.proxy.host = options.proxy.host;
  kept.proxy.port = options.proxy.port;
  kept.proxy.kind = options.proxy.kind;
  kept.proxy.present = options.proxy.present;
  kept.dial_callback = options.dial_callback;
  kept.timeout_ms = options.timeout_ms;
  kept.verify = options.verify;
  kept.skip_verify = options.skip_verify;
  kept.tcp_nodelay = options.tcp_nodelay;
  return kept;
}

}  // namespace

void drainOpenSslErrors() { logOpenSslErrors(); }

void setTrustedRootsFileForTesting(std::string path) {
  std::lock_guard guard(g_trust_lock);
  g_trusted_roots_file = std::move(path);
}

TlsSocket::TlsSocket(TlsSocket&& other) noexcept { *this = std::move(other); }

TlsSocket& TlsSocket::operator=(TlsSocket&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, platform::kInvalidSocket);
    ssl_ctx_ = std::exchange(other.ssl_ctx_, nullptr);
    ssl_ = std::exchange(other.ssl_, nullptr);
    options_ = std::move(other.options_);
    host_ = std::move(other.host_);
    write_blocked_ = std::exchange(other.write_blocked_, 0);
    write_dropped_ = std::exchange(other.write_dropped_, 0);
    bytes_dropped_ = std::exchange(other.bytes_dropped_, 0);
    pending_write_ = std::move(other.pending_write_);
    pending_offset_ = std::exchange(other.pending_offset_, 0);
    read_buf_ = std::move(other.read_buf_);
    buffered_ = std::exchange(other.buffered_, 0);
    read_starved_ = std::exchange(other.read_starved_, false);
    read_pos_ = std::exchange(other.read_pos_, 0);
    open_ = std::exchange(other.open_, false);
    needs_pollout_ = std::exchange(other.needs_pollout_, false);
    loss_ = std::exchange(other.loss_, Loss{});
    other.pending_write_.clear();
    other.read_buf_.clear();
  }
  return *this;
}

Result<TlsSocket> TlsSocket::connect(std::string_view host, std::uint16_t port, const TlsOptions& options,
                                     const DialEnvironment& environment) {
  OPENSSL_init_ssl(0, nullptr);

  auto dialed = dialTcp(host, port, options, environment);
  if (!dialed) {
    return dialed.error();
  }
  platform::UniqueSocket socket = std::move(dialed->socket);
  if (!dialed->from_host_callback && options.tcp_nodelay) {
    if (const auto failure = platform::setTcpNoDelay(socket.get())) {
      logWarning("Failed to set TCP_NODELAY: %.*s", static_cast<int>(failure->size()), failure->data());
    }
  }
  platform::requestImmediateAcks(socket.get());
  // A zero timeout would leave the socket's blocking reads without any
  // bound, and a silent server could then hold the connect (and the client
  // lock) forever; it gets the same 30 s as the TCP connect instead. The
  // handshake as a whole is bounded by it too.
  const std::uint32_t io_timeout_ms = options.timeout_ms != 0 ? options.timeout_ms : kDefaultConnectTimeoutMs;
  (void)platform::setReceiveTimeout(socket.get(), io_timeout_ms);
  (void)platform::setSendTimeout(socket.get(), io_timeout_ms);

  TlsSocket out;
  try {
    out.host_.assign(host);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }

  UniqueCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    logError("Failed to create SSL context");
    return EngineError::TlsInitializationFailed;
  }
  // Nothing older than TLS 1.2 is spoken, whatever the library allows.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // The data loop retries a parked tail from another buffer, and a write
  // may take part of what it was given.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  const bool verify = options.verify && !options.skip_verify;
  if (verify) {
    if (Status s = loadTrustedRoots(ctx.get()); !s) {
      return s.error();
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (!options.client_cert_pem.empty()) {
    if (Status s = installClientCertificate(ctx.get(), options.client_cert_pem); !s) {
      return s.error();
    }
  }
  if (!options.client_key_pem.empty()) {
    if (Status s = installClientKey(ctx.get(), options.client_key_pem); !s) {
      return s.error();
    }
  }

  UniqueSsl ssl(SSL_new(ctx.get()));
  if (!ssl) {
    logError("Failed to create SSL object");
    return EngineError::TlsInitializationFailed;
  }
  std::string server_name;
  try {
    server_name.assign(options.sni_host.empty() ? host : options.sni_host);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
  // Sent for IP literals too: some servers pick their certificate by it.
  SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
  if (verify) {
    if (Status s = requireServerName(ssl.get(), server_name); !s) {
      return s.error();
    }
  }

  BIO* bio = newNoSignalSocketBio(socket.get());
  if (bio == nullptr) {
    logError("Failed to set SSL fd");
    return EngineError::TlsInitializationFailed;
  }
  SSL_set_bio(ssl.get(), bio, bio);

  if (Status s = handshake(ssl.get(), socket.get(), io_timeout_ms, options.stop); !s) {
    return s.error();
  }
  if (const char* version = SSL_get_version(ssl.get()); version != nullptr) {
    logInfo("TLS connected with %s", version);
  }

  try {
    out.read_buf_.resize(kTlsReadBufferSize);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
  out.options_ = retainedOptions(options);
  out.socket_ = socket.release();
  out.ssl_ctx_ = ctx.release();
  out.ssl_ = ssl.release();
  out.open_ = true;
  return out;
}

std::size_t TlsSocket::handOut(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffered_, buffer.size());
  std::copy_n(read_buf_.begin() + static_cast<std::ptrdiff_t>(read_pos_), n, buffer.begin());
  read_pos_ += n;
  buffered_ -= n;
  return n;
}

Result<std::size_t> TlsSocket::read(std::span<std::uint8_t> buffer) {
  if (!open_ || ssl_ == nullptr) {
    return EngineError::BrokenPipe;
  }
  if (buffered_ > 0) {
    return handOut(buffer);
  }
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_read(ssl_, read_buf_.data(), static_cast<int>(read_buf_.size()));
  const int saved_errno = errno;
  read_starved_ = rc <= 0;
  if (rc > 0) {
    read_pos_ = 0;
    buffered_ = static_cast<std::size_t>(rc);
    return handOut(buffer);
  }
  const int code = SSL_get_error(ssl_, rc);
  if (wantsIo(code)) {
    return EngineError::WouldBlock;
  }
  noteLoss(code, saved_errno);
  if (code == SSL_ERROR_ZERO_RETURN) {
    open_ = false;
    return std::size_t{0};
  }
  logError("TlsSocket.read: SSL_get_error=%d ret=%d errno=%d", code, rc, saved_errno);
  drainOpenSslErrors();
  open_ = false;
  return EngineError::BrokenPipe;
}

Result<std::size_t> TlsSocket::write(std::span<const std::uint8_t> bytes) {
  if (!open_ || ssl_ == nullptr) {
    return EngineError::BrokenPipe;
  }
  if (bytes.empty()) {
    return std::size_t{0};
  }
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_write(ssl_, bytes.data(), clampedLength(bytes.size()));
  if (rc > 0) {
    return static_cast<std::size_t>(rc);
  }
  const int saved_errno = errno;
  const int code = SSL_get_error(ssl_, rc);
  if (wantsIo(code)) {
    return EngineError::WouldBlock;
  }
  noteLoss(code, saved_errno);
  ERR_clear_error();
  open_ = false;
  return EngineError::BrokenPipe;
}

Result<std::size_t> TlsSocket::writeAll(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return std::size_t{0};
  }
  if (needs_pollout_) {
    // The tail parked earlier has to go first or the stream would be torn;
    // these bytes cannot be taken, and the caller must not count them sent.
    ++write_dropped_;
    bytes_dropped_ += bytes.size();
    return EngineError::WouldBlock;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!open_ || ssl_ == nullptr) {
      return EngineError::BrokenPipe;
    }
    ERR_clear_error();
    errno = 0;
    const std::span<const std::uint8_t> tail = bytes.subspan(done);
    const int rc = SSL_write(ssl_, tail.data(), clampedLength(tail.size()));
    if (rc > 0) {
      done += static_cast<std::size_t>(rc);
      continue;
    }
    const int saved_errno = errno;
    const int code = SSL_get_error(ssl_, rc);
    if (wantsIo(code)) {
      try {
        pending_write_.assign(tail.begin(), tail.end());
      } catch (const std::bad_alloc&) {
        // Without room for the tail the stream cannot stay whole.
        open_ = false;
        return EngineError::OutOfMemory;
      }
      pending_offset_ = 0;
      ++write_blocked_;
      needs_pollout_ = true;
      break;
    }
    noteLoss(code, saved_errno);
    ERR_clear_error();
    open_ = false;
    return EngineError::BrokenPipe;
  }
  return bytes.size();
}

Result<std::size_t> TlsSocket::readBlocking(std::span<std::uint8_t> buffer) {
  for (;;) {
    auto n = read(buffer);
    if (n || n.error() != EngineError::WouldBlock) {
      return n;
    }
    const platform::PollResult ready = platform::pollSocket(socket_, platform::kPollReadable, kTlsIoWaitMs);
    if (ready.outcome != platform::PollOutcome::ready) {
      return EngineError::BrokenPipe;
    }
  }
}

Result<std::size_t> TlsSocket::readWithin(std::span<std::uint8_t> buffer, std::uint32_t wait_ms,
                                          const AtomicFlag* stop) {
  const platform::WaitDeadline deadline = platform::WaitDeadline::after(wait_ms);
  for (;;) {
    const bool toggle = open_ && buffered_ == 0;
    if (toggle) (void)platform::setNonBlocking(socket_, true);
    Result<std::size_t> n = read(buffer);
    if (toggle) (void)platform::setNonBlocking(socket_, false);
    if (n || n.error() != EngineError::WouldBlock) {
      return n;
    }
    const platform::PollResult ready =
        platform::pollSocketUnlessStopped(socket_, platform::kPollReadable, deadline.leftMs(), stop);
    switch (ready.outcome) {
      case platform::PollOutcome::ready:
        break;
      case platform::PollOutcome::cancelled:
        return EngineError::OperationCancelled;
      case platform::PollOutcome::timed_out:
        return EngineError::ConnectionTimedOut;
      case platform::PollOutcome::failed:
        return EngineError::BrokenPipe;
    }
  }
}

std::uint64_t TlsSocket::bytesToSocket() const {
  if (ssl_ == nullptr) return 0;
  BIO* out = SSL_get_wbio(ssl_);
  return out != nullptr ? BIO_number_written(out) : 0;
}

void TlsSocket::noteLoss(int code, int saved_errno) {
  if (loss_.kind != Loss::Kind::none) return;
  if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && saved_errno == 0)) {
    loss_.kind = Loss::Kind::closed;
    return;
  }
  if (code == SSL_ERROR_SYSCALL) {
    loss_.kind = Loss::Kind::system;
    loss_.system_error = saved_errno;
    return;
  }
  // The end of the TCP stream without a TLS close is the library's error,
  // yet the peer only closed the connection.
  const unsigned long error = ERR_peek_error();
  if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    loss_.kind = Loss::Kind::closed;
    return;
  }
  loss_.kind = Loss::Kind::library;
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  try {
    loss_.library_reason = reason != nullptr ? reason : "SSL error " + std::to_string(code);
  } catch (const std::bad_alloc&) {
    loss_.library_reason.clear();
  }
}

void TlsSocket::clearPending() {
  // Emptied, not released: the data loop parks tails again and again, and
  // a buffer kept (and reserved before traffic) never makes the process
  // grow. close() releases it.
  pending_write_.clear();
  pending_offset_ = 0;
  needs_pollout_ = false;
}

void TlsSocket::reserveParkedWrite(std::size_t bytes) {
  if (needs_pollout_ || pending_write_.capacity() >= bytes) return;
  try {
    // Filled once so that its pages are the process's from now on.
    pending_write_.assign(bytes, 0);
    pending_write_.clear();
  } catch (const std::bad_alloc&) {
    pending_write_.clear();  // a tail that comes later is allocated then
  }
}

Result<bool> TlsSocket::flushPendingWrite() {
  if (!needs_pollout_) {
    return true;
  }
  if (!open_ || ssl_ == nullptr) {
    clearPending();
    return EngineError::BrokenPipe;
  }
  while (pending_offset_ < pending_write_.size()) {
    ERR_clear_error();
    errno = 0;
    const std::span<const std::uint8_t> rest = pendingWrite();
    const int rc = SSL_write(ssl_, rest.data(), clampedLength(rest.size()));
    if (rc > 0) {
      pending_offset_ += static_cast<std::size_t>(rc);
      continue;
    }
    const int saved_errno = errno;
    const int code = SSL_get_error(ssl_, rc);
    if (wantsIo(code)) {
      return false;
    }
    noteLoss(code, saved_errno);
    ERR_clear_error();
    open_ = false;
    clearPending();
    return EngineError::BrokenPipe;
  }
  clearPending();
  return true;
}

void TlsSocket::close() {
  // Everything is released also when the connection already ended, which
  // leaves open_ false but the TLS objects and the descriptor still held.
  if (open_ || ssl_ != nullptr) {
    if (ssl_ != nullptr) {
      if (open_) {
        // One shutdown call; the peer's answer is not awaited.
        SSL_shutdown(ssl_);
      }
      ERR_clear_error();
      SSL_free(ssl_);
    }
    if (ssl_ctx_ != nullptr) {
      SSL_CTX_free(ssl_ctx_);
    }
    open_ = false;
    ssl_ = nullptr;
    ssl_ctx_ = nullptr;
  }
  platform::closeSocket(std::exchange(socket_, platform::kInvalidSocket));
  host_.clear();
  host_.shrink_to_fit();
  read_buf_.clear();
  read_buf_.shrink_to_fit();
  buffered_ = 0;
  read_pos_ = 0;
  clearPending();
  pending_write_.shrink_to_fit();
}

void TlsSocket::enableReadAhead() {
  if (ssl_ != nullptr) SSL_set_read_ahead(ssl_, 1);
}

bool TlsSocket::holdsUnreadData() const {
  if (buffered_ > 0) return true;
  if (ssl_ == nullptr) return false;
  if (SSL_pending(ssl_) > 0) return true;
  // Bytes read ahead may be whole records the socket will not poll readable
  // for again; after a read that wanted more they are only the start of one.
  return !read_starved_ && SSL_has_pending(ssl_) == 1;
}

Result<std::size_t> TlsSocket::readInto(void* context, std::span<std::uint8_t> buffer) {
  return static_cast<TlsSocket*>(context)->read(buffer);
}

Result<std::size_t> TlsSocket::writeAllInto(void* context, std::span<const std::uint8_t> bytes) {
  return static_cast<TlsSocket*>(context)->writeAll(bytes);
}

Result<std::size_t> TlsSocket::writeThunk(void* context, std::span<const std::uint8_t> bytes) {
  return static_cast<TlsSocket*>(context)->write(bytes);
}

Result<std::size_t> TlsSocket::readBlockingThunk(void* context, std::span<std::uint8_t> buffer) {
  return static_cast<TlsSocket*>(context)->readBlocking(buffer);
}

}  // namespace varnel
