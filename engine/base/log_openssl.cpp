#include <openssl/err.h>

#include "base/log.h"

namespace varnel {

void logOpenSslErrors(LogLevel level) {
  char text[256];
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    ERR_error_string_n(code, text, sizeof text);
    logf(level, "OpenSSL: %s", text);
  }
}

}  // namespace varnel
