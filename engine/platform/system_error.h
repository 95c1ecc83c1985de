// The operating system's own error of the last call that failed on this
// thread, for the few places that report it in its own words: the driver
// functions of the adapter (wintun_api.h) return nothing but a null handle
// and leave their cause here, as the platform's driver library does.
#pragma once

#include <string>

namespace varnel::platform {

// 0 when the last call left none; clearSystemError before a call makes
// sure a failure without one reads as 0.
int lastSystemError();
void clearSystemError();
// The system's text of an error number ("Device or resource busy").
std::string systemErrorText(int error);
// The caller lacks the privileges (EPERM, EACCES).
bool isPrivilegeError(int error);
// The name asked for is taken already (EBUSY, EEXIST).
bool isNameInUseError(int error);

}  // namespace varnel::platform
