#pragma once

// What the window channel asks of the program's host: bring the window to
// the front, or end the program. On the desktop the program is its own host;
// tests substitute a recording one.

#include <functional>
#include <memory>

class QWindow;

namespace app {

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Each returns false when the host cannot do it.
  virtual bool show() = 0;
  virtual bool quit() = 0;
  // Whether the user can see the window now (shown and not minimised); a
  // host without one of its own answers true.
  virtual bool windowShown() const { return true; }
};

// The host of the program's own window. show() brings that window, and no
// other (the tray's menu stays as it is), to the front: shown, out of its
// minimised state, raised and activated; without a window it fails. quit()
// ends the event loop.
//
// While `hideOnClose` answers true (a tray icon to come back through),
// closing the window only hides it and the program goes on; otherwise, and
// once quit() was asked, closing it ends the program as usual. A window
// hidden that way comes back by itself once `hideOnClose` answers false
// (the tray went away, and with it the only way back to the window); it is
// asked twice a second while the window is hidden.
std::unique_ptr<WindowHost> makeDesktopWindowHost(QWindow* window = nullptr,
                                                  std::function<bool()> hideOnClose = {});

}  // namespace app
