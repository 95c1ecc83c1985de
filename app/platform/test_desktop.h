#pragma once

// A desktop session for the tests of the program in a real window: an X
// server (Xvfb) on a free display, a window manager (fluxbox, its own tray
// and toolbar left out) and, when asked, a system tray host (trayer). The
// tests start the program on it, act as a user would (pointer, keys and the
// window manager's close and minimise, through xdotool and the protocol's
// own requests) and read what the screen shows: which windows of a process
// are mapped, which one is active, a picture of the screen.
//
// Everything it starts ends with it, the last started first. Every wait is
// for a condition and bounded.

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct xcb_connection_t;

namespace app::test {

// What the tests read of one window.
struct DesktopWindow {
  std::uint32_t id = 0;
  bool viewable = false;          // mapped, and so are all its ancestors
  bool overrideRedirect = false;  // placed by its program, not by the manager: menus, tray icons
  bool topLevel = false;          // a child of the root window (the manager frames the managed ones)
  bool tooltip = false;           // typed as a tooltip
  QRect geometry;                 // on the screen
  QString title;
};

// The program's own window: the largest of its windows that the window
// manager manages.
inline std::optional<DesktopWindow> mainWindowOf(const std::vector<DesktopWindow>& windows) {
  std::optional<DesktopWindow> main;
  for (const DesktopWindow& w : windows) {
    if (w.overrideRedirect) continue;
    if (!main || w.geometry.width() * w.geometry.height() > main->geometry.width() * main->geometry.height()) main = w;
  }
  return main;
}

// The tray icon: placed by the program, inside the tray's window.
inline std::optional<DesktopWindow> trayIconOf(const std::vector<DesktopWindow>& windows) {
  for (const DesktopWindow& w : windows) {
    if (w.viewable && w.overrideRedirect && !w.topLevel && !w.geometry.isEmpty()) return w;
  }
  return std::nullopt;
}

class DesktopSession {
 public:
  struct Options {
    bool tray = true;
    int width = 1280;
    int height = 800;
  };

  explicit DesktopSession(Options options);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Starts the X server, then the window manager, then the tray host, each
  // once the one before is up; false with error() when one does not come up.
  bool start();
  const QString& error() const { return _error; }
  // The tray host alone, as when a panel starts late or goes away: started
  // once its tray is there, stopped once it is gone.
  bool startTrayHost();
  bool stopTrayHost();
  // ":N"
  QString display() const { return QStringLiteral(":%1").arg(_displayNumber); }

  // `base` for a program shown on this session: its display, the X platform,
  // and no session bus or other display, so the tray is this session's.
  QProcessEnvironment environmentFor(QProcessEnvironment base) const;

  // The windows that the process `pid` has made (by their _NET_WM_PID), in
  // the order of the window tree.
  std::vector<DesktopWindow> windowsOf(qint64 pid) const;
  // The window the manager names active (_NET_ACTIVE_WINDOW), if any.
  std::optional<std::uint32_t> activeWindow() const;

  // Input through xdotool: a click of `button` (1 left, 3 right) at a
  // point of the screen, keys by their names ("Up", "Return"), the pointer
  // moved.
  bool click(const QPoint& at, int button);
  bool pressKeys(const QStringList& keys);
  bool movePointer(const QPoint& to);
  // Whether some client holds the keyboard grab, as an open popup menu does
  // once it takes the keys (its window can be mapped before that, and keys
  // pressed meanwhile go elsewhere). Tried by grabbing it: a grab that is
  // given is let go at once.
  bool keyboardGrabbed() const;
  // The window manager's requests, as its title bar and a user's minimise
  // send them: close (_NET_CLOSE_WINDOW), minimise (WM_CHANGE_STATE to
  // iconic).
  bool closeWindow(std::uint32_t window);
  bool minimizeWindow(std::uint32_t window);

  // The whole screen.
  QImage screenshot() const;

 private:
  bool startProcess(QProcess& process, const QString& program, const QStringList& arguments,
                    const QProcessEnvironment& environment);
  bool runTool(const QStringList& arguments);
  bool fail(const QString& why);
  std::uint32_t atom(const char* name) const;
  std::uint32_t root() const;
  bool sendToRoot(std::uint32_t window, std::uint32_t type, const std::uint32_t (&data)[5]);
  bool trayOwned() const;

  Options _options;
  QTemporaryDir _home;  // the window manager's files
  int _displayNumber = -1;
  QString _error;
  xcb_connection_t* _connection = nullptr;
  std::unique_ptr<QProcess> _server;
  std::unique_ptr<QProcess> _windowManager;
  std::unique_ptr<QProcess> _trayHost;
};

}  // namespace app::test
