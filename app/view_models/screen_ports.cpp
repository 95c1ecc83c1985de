/*
 * Provides the one shared ScreenServices, built on first call and kept for the whole process.
 */
#include "view_models/screen_ports.h"

namespace app {

ScreenServices& ScreenServices::current() {
  static ScreenServices services;
  return services;
}

}  // namespace app
