/*
 * Sets up the server side of TLS on OpenSSL: `ServerTlsContext::create` builds one `SSL_CTX` with
 * its certificate, and each accepted socket gets a `TlsStream` whose `SSL` is made from that
 * context. `step` is the only place `SSL_read` and `SSL_write` are called. It turns library
 * results into a byte count, 0 for a closed peer, `WouldBlock` or `BrokenPipe`, and records
 * whether the library next needs `POLLOUT` and whether reads have emptied the socket. The blocking
 * forms (`accept`, `readSome`, `writeAll`) retry the non-blocking ones, waiting in `waitFor` until
 * one deadline per call. Pushed-back bytes are served before any TLS data.
 */
#include "tls_stream.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace varnel::testserver {
namespace {

// Only the oldest queued error is reported. The whole queue is then cleared so a later call does
// not pick up entries left over from this failure.
std::string openSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Returns false only when the file cannot be opened; the whole content is read as raw bytes.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// A P-256 key and a self-signed certificate valid for a year, named
// `common_name`, made fresh at every start.
bool makeSelfSigned(SSL_CTX* ctx, const std::string& common_name, std::string& cert_pem, std::string& error) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return error = "cannot make a key: " + openSslError(), false;
  X509* cert = X509_new();
  bool ok = cert != nullptr;
  if (ok) {
    // The value 2 selects X.509 version 3, because the field counts from zero.
    X509_set_version(cert, 2);
    unsigned char serial[8];
    // A random 64-bit serial; if the random bytes or the conversion fail, `ok` stays false and the
    // certificate is not used.
    ok = RAND_bytes(serial, sizeof(serial)) == 1;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    ok = ok && bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    // Starting validity an hour back lets a client whose clock runs slightly behind still accept
    // the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    // Issuer set to the subject, and signing with the certificate's own key below, is what makes
    // it self-signed.
    X509_set_issuer_name(cert, name);
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  // Any earlier failure short-circuits here, so a half-built certificate is never installed in the
  // context.
  ok = ok && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  if (ok) {
    // The PEM text is copied out of a memory BIO into `cert_pem`, which `certificatePem()` later
    // hands out.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    cert_pem.assign(data, static_cast<std::size_t>(length));
    BIO_free(bio);
  } else {
    error = "cannot make the certificate: " + openSslError();
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

// Only differences between two values are meaningful; the steady clock's zero point is
// unspecified.
std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each failure returns null with `error` set; dropping the `unique_ptr` then frees whatever
// context was already made.
std::unique_ptr<ServerTlsContext> ServerTlsContext::create(const TlsContextSettings& settings, std::string& error) {
  std::unique_ptr<ServerTlsContext> context(new ServerTlsContext());
  context->ctx_ = SSL_CTX_new(TLS_server_method());
  if (context->ctx_ == nullptr) {
    error = "cannot create the TLS context: " + openSslError();
    return nullptr;
  }
  SSL_CTX* ctx = context->ctx_;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial writes let `SSL_write` report fewer bytes, which `writeAll` loops over. A moving
  // buffer lets a retried write come from a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read from the socket takes as many records as have arrived, not a
  // record header and then its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 128 * 1024);
  // No session tickets: nobody resumes, and a stalled connection then sends
  // nothing at all after the handshake.
  SSL_CTX_set_num_tickets(ctx, 0);
  // With no certificate file, `key_file` is ignored and a new key and certificate are generated on
  // each call.
  if (settings.cert_file.empty()) {
    if (!makeSelfSigned(ctx, settings.common_name, context->cert_pem_, error)) return nullptr;
  } else {
    // The file is read once for `certificatePem()` and again by OpenSSL below.
    // `SSL_CTX_check_private_key` then rejects a key that does not match the certificate.
    if (!readFile(settings.cert_file, context->cert_pem_)) {
      error = "cannot read certificate file '" + settings.cert_file + "'";
      return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      error = "cannot use certificate '" + settings.cert_file + "' with key '" + settings.key_file +
              "': " + openSslError();
      return nullptr;
    }
  }
  if (!settings.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, settings.client_ca_file.c_str(), nullptr) != 1) {
      error = "cannot read client CA file '" + settings.client_ca_file + "': " + openSslError();
      return nullptr;
    }
    // With a CA file, a client without a certificate that verifies against it fails the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    // Certificates are asked for so a certificate login's TLS client
    // certificate can be seen, but never required.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }
  return context;
}

ServerTlsContext::~ServerTlsContext() { SSL_CTX_free(ctx_); }

// `fd_` owns the descriptor from here on. If `SSL_new` fails, `ssl_` stays null, and `accept` then
// reports a handshake failure while `step` reports `BrokenPipe`.
TlsStream::TlsStream(SSL_CTX* ctx, int fd) : fd_(fd), last_active_ms_(steadyMs()) {
  ssl_ = SSL_new(ctx);
  if (ssl_ != nullptr) SSL_set_fd(ssl_, fd_.get());
}

// `SSL_free` leaves the descriptor open; `fd_`'s own destructor closes it after this body runs.
TlsStream::~TlsStream() {
  if (ssl_ != nullptr) {
    // A quiet close: no close_notify wait, the peer may be gone.
    SSL_set_quiet_shutdown(ssl_, 1);
    SSL_free(ssl_);
  }
}

void TlsStream::closeNotify() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
}

// Lingering with a zero timeout takes effect when `fd_` is finally closed, which then sends a
// reset instead of a FIN.
void TlsStream::closeWithReset() {
  if (!fd_.valid()) return;
  const linger abortive{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
}

// Shutting down both directions makes a `poll` on this descriptor in another thread return, and
// its next read see end of stream.
void TlsStream::shutdownSocket() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

// `SSL_get1_peer_certificate` adds a reference, so the caller must `X509_free` the result.
X509* TlsStream::peerCertificate() const { return ssl_ ? SSL_get1_peer_certificate(ssl_) : nullptr; }

// Order matters: unread pushed-back bytes, then decrypted bytes, then raw records the library
// holds. A poll loop can rely on this to call `tryRead` without waiting on the socket.
bool TlsStream::hasBuffered() const {
  if (pushed_offset_ < pushed_back_.size()) return true;
  if (ssl_ == nullptr) return false;
  // Records read ahead are not counted by SSL_pending; until a read has
  // asked for more from the socket, whatever the library holds may be
  // whole records. After that it is at most part of one.
  return SSL_pending(ssl_) > 0 || (!read_drained_ && SSL_has_pending(ssl_) == 1);
}

// Once every pushed byte has been handed out, the buffer restarts from empty so it does not grow.
// Otherwise new bytes queue after the unread ones.
void TlsStream::pushBack(std::span<const std::uint8_t> bytes) {
  if (pushed_offset_ >= pushed_back_.size()) {
    pushed_back_.clear();
    pushed_offset_ = 0;
  }
  pushed_back_.insert(pushed_back_.end(), bytes.begin(), bytes.end());
}

// One call of `SSL_read` or `SSL_write`. The queue is cleared first so `SSL_get_error` judges only
// this call.
Result<std::size_t> TlsStream::step(bool reading, std::uint8_t* data, std::size_t length) {
  if (ssl_ == nullptr) return EngineError::BrokenPipe;
  ERR_clear_error();
  // The library takes an `int` length, so each call moves at most 1 MiB; a 3 MiB write takes at
  // least three calls.
  const int chunk = static_cast<int>(std::min<std::size_t>(length, 1 << 20));
  const int n = reading ? SSL_read(ssl_, data, chunk) : SSL_write(ssl_, data, chunk);
  if (n > 0) {
    wants_write_ = false;
    if (reading) read_drained_ = false;
    return static_cast<std::size_t>(n);
  }
  switch (SSL_get_error(ssl_, n)) {
    // A write can also want a read, for example for a key update; `wants_write_` false tells the
    // caller to wait for `POLLIN`.
    case SSL_ERROR_WANT_READ:
      wants_write_ = false;
      if (reading) read_drained_ = true;
      return EngineError::WouldBlock;
    case SSL_ERROR_WANT_WRITE:
      wants_write_ = true;
      return EngineError::WouldBlock;
    // The peer's `close_notify`: an orderly end, reported as zero bytes.
    case SSL_ERROR_ZERO_RETURN:
      return std::size_t{0};
    default:
      ERR_clear_error();
      // A reset or an abrupt end counts as the peer closing for a reader.
      if (reading) return std::size_t{0};
      return EngineError::BrokenPipe;
  }
}

// Pushed-back bytes are returned without touching TLS, even when fewer than the buffer holds. With
// 10 pushed and a 4-byte buffer, this returns 4 and leaves the offset at 4.
Result<std::size_t> TlsStream::tryRead(std::span<std::uint8_t> buffer) {
  if (pushed_offset_ < pushed_back_.size()) {
    std::size_t n = std::min(buffer.size(), pushed_back_.size() - pushed_offset_);
    std::memcpy(buffer.data(), pushed_back_.data() + pushed_offset_, n);
    pushed_offset_ += n;
    return n;
  }
  // An empty buffer never reaches `SSL_read`, whose zero result would otherwise read as the peer
  // closing.
  if (buffer.empty()) return EngineError::WouldBlock;
  return step(true, buffer.data(), buffer.size());
}

Result<std::size_t> TlsStream::tryWrite(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::size_t{0};
  // `step` takes a mutable pointer for both directions, but the write path only reads from it.
  return step(false, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}

namespace {

// Waits for the socket; false at the deadline or on a hang-up with nothing
// left to read.
bool waitFor(int fd, bool want_write, std::int64_t deadline) {
  // Polls in slices of at most one second and recomputes what is left, so a wait never outlasts
  // the deadline by a slice. Any event, an error or hang-up flag included, returns true, and the
  // next SSL call then reports what happened.
  for (;;) {
    const std::int64_t left = deadline - steadyMs();
    if (left <= 0) return false;
    pollfd p{fd, static_cast<short>(want_write ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Status TlsStream::accept(std::uint32_t timeout_ms) {
  if (ssl_ == nullptr) return EngineError::SslHandshakeFailed;
  // One deadline covers the whole handshake, however many round trips it takes.
  const std::int64_t deadline = steadyMs() + timeout_ms;
  for (;;) {
    ERR_clear_error();
    int r = SSL_accept(ssl_);
    if (r == 1) {
      last_active_ms_.store(steadyMs(), std::memory_order_relaxed);
      return success();
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(fd_.get(), e == SSL_ERROR_WANT_WRITE, deadline)) return EngineError::Timeout;
      // Each step of progress refreshes the activity time, so a watcher sees a slow handshake as
      // alive.
      last_active_ms_.store(steadyMs(), std::memory_order_relaxed);
      continue;
    }
    ERR_clear_error();
    return EngineError::SslHandshakeFailed;
  }
}

Result<std::size_t> TlsStream::readSome(std::span<std::uint8_t> buffer, std::uint32_t timeout_ms) {
  const std::int64_t deadline = steadyMs() + timeout_ms;
  for (;;) {
    auto r = tryRead(buffer);
    if (r.ok() && *r > 0) last_active_ms_.store(steadyMs(), std::memory_order_relaxed);
    // A byte count, 0 for a closed peer, and any error other than `WouldBlock` all go straight
    // back; pushed-back bytes therefore never wait.
    if (r.ok() || r.error() != EngineError::WouldBlock) return r;
    if (!waitFor(fd_.get(), wants_write_, deadline)) return EngineError::Timeout;
  }
}

Status TlsStream::writeAll(std::span<const std::uint8_t> bytes, std::uint32_t timeout_ms) {
  const std::int64_t deadline = steadyMs() + timeout_ms;
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto r = tryWrite(bytes.subspan(done));
    if (r.ok()) {
      // Zero from a non-empty write means the peer closed the session; treating it as broken also
      // stops the loop from spinning.
      if (*r == 0) return EngineError::BrokenPipe;
      done += *r;
      last_active_ms_.store(steadyMs(), std::memory_order_relaxed);
      continue;
    }
    if (r.error() != EngineError::WouldBlock) return r.error();
    // The deadline covers the whole span, not each piece; waiting follows the direction the
    // library asked for in `step`.
    if (!waitFor(fd_.get(), wants_write_, deadline)) return EngineError::Timeout;
  }
  return success();
}

}  // namespace varnel::testserver
