#pragma once

// The desktop shell's process-wide services: the tray icon with its tooltip
// and menu (TrayService), the window commands (WindowService) and the
// crash-report facade (CrashReporting). They hold no instances; VpnService
// is the tray's one client and receives every tray action through the
// callback it gives to TrayService::init.
//
// All of it runs on the user-interface thread. Without a tray (no display,
// an offscreen platform, no system tray, a missing icon file) everything
// still works and simply shows nothing.

#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace app {

class TrayFacility;
class WindowHost;

// The state the tray menu's header shows.
enum class TrayVpnState { disconnected, connecting, connected, error, disconnecting };

// "Disconnected", "Connecting...", "Connected", "Error", "Disconnecting...".
QString trayStateLabel(TrayVpnState state);

// One entry of the tray's context menu. Only "connect", "disconnect",
// "showSettings" and "quit" items carry an action key.
struct TrayMenuEntry {
  bool separator = false;
  QString label{};
  bool enabled = true;
  QString actionKey{};

  bool operator==(const TrayMenuEntry&) const = default;
};

class TrayService {
 public:
  using ActionCallback = std::function<void(const QString& action)>;

  struct SyncArgs {
    TrayVpnState state = TrayVpnState::disconnected;
    std::optional<QString> address{};
    std::optional<QString> duration{};
    std::optional<QString> profile{};
    std::optional<QString> tooltip{};
  };

  // The answer to one host call on the tray channel.
  struct NativeCallResult {
    bool success = true;
    QString errorCode;
    QString errorMessage;
  };

  TrayService() = delete;

  // Stores the callback, then shows the icon ("app_icon.ico" in the
  // program's folder) with the menu of the disconnected state. Never fails
  // towards the caller: a tray that cannot be shown is left out.
  static void init(ActionCallback onAction);
  // Sets the tooltip when one is given and rebuilds the menu; nothing before
  // init.
  static void sync(const SyncArgs& args);

  // Whether the tray shows the icon now: init set it and the tray is still
  // there. Only then can a hidden window come back through it.
  static bool iconShown();
  // A short message at the icon while it is shown; false when none could
  // be shown.
  static bool showMessage(const QString& title, const QString& text);

  // The menu most recently built (empty before init).
  static QList<TrayMenuEntry> currentMenu();
  // Builds the menu for these values and sets it as the tray's menu.
  static void _updateContextMenu(TrayVpnState state, const std::optional<QString>& address,
                                 const std::optional<QString>& duration,
                                 const std::optional<QString>& profile);
  // One tray action: "showSettings" first brings the window to the front.
  static void _handleTrayAction(const QString& action);
  // A host call on the tray channel: "connect", "disconnect",
  // "showSettings" and "quit" go to the callback (without showing the
  // window); any other method is answered with "UNKNOWN_METHOD".
  static NativeCallResult _handleNativeCall(const QString& method);

  // The tray facility used by init; the system tray unless replaced.
  // Replacing it is for tests (and must happen before init).
  static void setFacility(std::unique_ptr<TrayFacility> facility);
  // Removes the icon and its menu and forgets the callback; later syncs do
  // nothing. The program calls it at its end, while the application object
  // that the tray's widgets need still exists.
  static void shutdown();
  // Forgets the callback, the initialised flag, the menu and the facility.
  static void resetForTesting();
};

class WindowService {
 public:
  WindowService() = delete;

  // Asks the host to bring the window to the front; failures are ignored.
  static void show();
  // Asks the host to end the program; failures are ignored.
  static void quit();
  // Whether the user can see the window now (shown, not minimised).
  static bool windowShown();

  // The host that receives the requests; the desktop's own unless replaced.
  static void setHost(std::unique_ptr<WindowHost> host);
};

// The facade over the crash reporter. No reporter is configured, so nothing
// leaves the program: both calls have no effect.
class CrashReporting {
 public:
  CrashReporting() = delete;

  static bool enabled() { return false; }
  static void reportError(const QString& error, const QString& stackTrace);
  static void breadcrumb(const QString& category, const QString& message,
                         const std::optional<QString>& level = std::nullopt,
                         const QVariantMap& data = {});
};

}  // namespace app
