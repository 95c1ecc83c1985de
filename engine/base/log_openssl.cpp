/*
 * Drains the calling thread's OpenSSL error queue and logs each entry at error level as "OpenSSL:
 * " followed by its text.
 */
#include <openssl/err.h>

#include "base/log.h"

namespace varnel {

void logOpenSslErrors() {
  char text[256];
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    ERR_error_string_n(code, text, sizeof text);
    logError("OpenSSL: %s", text);
  }
}

}  // namespace varnel
