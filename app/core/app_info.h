#pragma once

#include <QString>

namespace app {

// The program's name as the desktop and the platform folders know it.
QString applicationName();

}  // namespace app
