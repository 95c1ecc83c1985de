#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace varnel::platform {

int lastSystemError() { return errno; }

void clearSystemError() { errno = 0; }

std::string systemErrorText(int error) {
  char buffer[256] = {};
  // The GNU form returns the text, which need not be in the buffer.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(error);
}

bool isPrivilegeError(int error) { return error == EPERM || error == EACCES; }

bool isNameInUseError(int error) { return error == EBUSY || error == EEXIST; }

}  // namespace varnel::platform
