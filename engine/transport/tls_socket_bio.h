#ifndef VARNEL_TRANSPORT_TLS_SOCKET_BIO_H
#define VARNEL_TRANSPORT_TLS_SOCKET_BIO_H

// The TLS library's I/O over a socket descriptor, sending with
// MSG_NOSIGNAL: a peer that went away turns into an error value, never into
// a SIGPIPE that would end the host process.

#include <openssl/bio.h>

#include "platform/socket_posix.h"

namespace varnel {

// A BIO over fd that does not close it; null when it cannot be made.
BIO* newNoSignalSocketBio(platform::SocketHandle fd);

}  // namespace varnel

#endif
