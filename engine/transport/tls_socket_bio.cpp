/*
 * Gives OpenSSL a socket BIO whose every send uses MSG_NOSIGNAL, so a peer that has gone away
 * comes back as an error value. One BIO_METHOD is built on first use and shared by every BIO. Each
 * BIO keeps its descriptor in the data pointer and records the end of the stream in its flags, so
 * it needs no allocation of its own. A retryable errno sets the BIO's retry flags, which OpenSSL
 * then reports as want-read or want-write rather than as a hard failure.
 */
#include "transport/tls_socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace varnel {

namespace {

// The descriptor travels in the BIO's data pointer and the end of the
// stream in its flags, so a BIO needs no state of its own to allocate.
int fdOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// EINTR also counts as retryable, so an interrupted call reaches the TLS layer as "try again" and
// not as a broken connection.
bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bioWrite(BIO* bio, const char* data, int length) {
  // Cleared first, so a retry flag left by an earlier call can never make this call's hard error
  // look retryable.
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(fdOf(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && retryable(errno)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(fdOf(bio), data, static_cast<std::size_t>(length), 0);
  if (n == 0) {
    // A zero-byte recv is the end of the TCP stream; BIO_CTRL_EOF below reports this flag.
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  } else if (n < 0 && retryable(errno)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

int bioPuts(BIO* bio, const char* text) {
  return bioWrite(bio, text, static_cast<int>(std::char_traits<char>::length(text)));
}

// Answers only flush, EOF and descriptor queries; every other command gets 0. Flush succeeds at
// once because send keeps no buffer here.
long bioCtrl(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD:
      if (pointer != nullptr) {
        *static_cast<int*>(pointer) = fdOf(bio);
      }
      return fdOf(bio);
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  // Holds -1 until newNoSignalSocketBio stores the real descriptor; no destroy hook is set, so
  // freeing the BIO leaves the descriptor open.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)));
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* noSignalMethod() {
  // A function-local static, so it is built only once; if BIO_meth_new fails it stays null, and
  // every later call returns null too.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "varnel socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_puts(m, bioPuts);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

}  // namespace

BIO* newNoSignalSocketBio(platform::SocketHandle fd) {
  BIO_METHOD* method = noSignalMethod();
  if (method == nullptr) {
    return nullptr;
  }
  BIO* bio = BIO_new(method);
  if (bio != nullptr) {
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  }
  return bio;
}

}  // namespace varnel
