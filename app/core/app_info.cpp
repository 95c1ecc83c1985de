#include "core/app_info.h"

namespace app {

QString applicationName() { return QStringLiteral("KelvraVPN"); }

}  // namespace app
