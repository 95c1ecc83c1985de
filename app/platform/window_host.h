#pragma once

// What the window channel asks of the program's host: bring the window to
// the front, or end the program. On the desktop the program is its own host;
// tests substitute a recording one.

#include <memory>

namespace app {

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Each returns false when the host cannot do it.
  virtual bool show() = 0;
  virtual bool quit() = 0;
};

// Shows, raises and activates every top-level window; quits the event loop.
std::unique_ptr<WindowHost> makeDesktopWindowHost();

}  // namespace app
