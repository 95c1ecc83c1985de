#include "transport/tls_socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>

namespace varnel {

namespace {

struct BioState {
  int fd = -1;
  bool eof = false;
};

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bioWrite(BIO* bio, const char* data, int length) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(state->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && retryable(errno)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int length) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(state->fd, data, static_cast<std::size_t>(length), 0);
  if (n == 0) {
    state->eof = true;
  } else if (n < 0 && retryable(errno)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

int bioPuts(BIO* bio, const char* text) {
  return bioWrite(bio, text, static_cast<int>(std::char_traits<char>::length(text)));
}

long bioCtrl(BIO* bio, int command, long, void* pointer) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return state->eof ? 1 : 0;
    case BIO_C_GET_FD:
      if (pointer != nullptr) {
        *static_cast<int*>(pointer) = state->fd;
      }
      return state->fd;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_data(bio, new (std::nothrow) BioState{});
  BIO_set_init(bio, BIO_get_data(bio) != nullptr ? 1 : 0);
  return BIO_get_data(bio) != nullptr ? 1 : 0;
}

int bioDestroy(BIO* bio) {
  delete static_cast<BioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* noSignalMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "varnel socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_puts(m, bioPuts);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
      BIO_meth_set_destroy(m, bioDestroy);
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
  if (bio == nullptr) {
    return nullptr;
  }
  static_cast<BioState*>(BIO_get_data(bio))->fd = fd;
  return bio;
}

}  // namespace varnel
