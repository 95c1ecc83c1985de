/*
 * Implements the tray, window and crash-report services over one TrayState, a function-local
 * static created on first use. init stores the callback, registers onButton and onItemChosen with
 * the facility, sets the icon and builds the first menu; a refusal at any step ends init there.
 * Both init and sync go through _updateContextMenu, which keeps the built entries so that a menu
 * choice, reported as an index, can be mapped back to its action key. Menu choices, button clicks
 * and host calls all end in the stored callback.
 */
#include "services/tray_service.h"

#include <QCoreApplication>
#include <QDir>

#include <utility>

#include "platform/tray_facility.h"
#include "platform/window_host.h"

namespace app {
namespace {

// initialised turns true as soon as init runs, even when the tray refuses the listener or the
// icon. That way sync still rebuilds the menu for currentMenu. listenerRegistered and iconSet
// record how far init got with the current facility.
struct TrayState {
  TrayService::ActionCallback onAction;
  bool initialised = false;
  bool listenerRegistered = false;
  bool iconSet = false;
  std::unique_ptr<TrayFacility> facility;
  QList<TrayMenuEntry> menu;
};

TrayState& tray() {
  static TrayState state;
  return state;
}

// Makes the system facility on first use, and again after setFacility(nullptr) or a reset, so
// callers always get a facility.
TrayFacility& facility() {
  TrayState& t = tray();
  if (!t.facility) t.facility = makeSystemTrayFacility();
  return *t.facility;
}

// After setHost(nullptr), the next call here makes a desktop host again. The null checks in the
// WindowService methods only matter if that host cannot be made.
std::unique_ptr<WindowHost>& windowHost() {
  static std::unique_ptr<WindowHost> host;
  if (!host) host = makeDesktopWindowHost();
  return host;
}

// The reactions of the tray listener to the facility's events.
void onButton(TrayFacility::Button button) {
  // A left release acts like the Show Settings item. A right press only opens the menu, whose
  // choices come back through onItemChosen. The two remaining events are ignored, so one click
  // acts once.
  switch (button) {
    case TrayFacility::Button::leftReleased:
      TrayService::_handleTrayAction(QStringLiteral("showSettings"));
      break;
    case TrayFacility::Button::rightPressed:
      facility().popUpContextMenu();
      break;
    case TrayFacility::Button::leftPressed:
    case TrayFacility::Button::rightReleased:
      break;
  }
}

void onItemChosen(int index) {
  const QList<TrayMenuEntry>& menu = tray().menu;
  // An index outside the last built menu is dropped, e.g. 99 against a nine-entry menu.
  if (index < 0 || index >= menu.size()) return;
  // The item is read now, while the menu is the one the user chose from; a
  // state change queued meanwhile may rebuild it before the action runs.
  const QString key = menu[index].actionKey;
  // Headers, information rows and separators carry no key, so choosing them does nothing.
  if (key.isEmpty()) return;
  // The action runs once the menu has done with the choice: what it starts
  // may rebuild the menu.
  QCoreApplication* application = QCoreApplication::instance();
  // Without an application object there is no event loop to queue on, so the action runs at once.
  if (application == nullptr) {
    TrayService::_handleTrayAction(key);
    return;
  }
  QMetaObject::invokeMethod(application, [key] { TrayService::_handleTrayAction(key); }, Qt::QueuedConnection);
}

bool isTrayMethod(const QString& method) {
  return method == u"connect" || method == u"disconnect" || method == u"showSettings" ||
         method == u"quit";
}

}  // namespace

QString trayStateLabel(TrayVpnState state) {
  switch (state) {
    case TrayVpnState::disconnected: return QStringLiteral("Disconnected");
    case TrayVpnState::connecting: return QStringLiteral("Connecting...");
    case TrayVpnState::connected: return QStringLiteral("Connected");
    case TrayVpnState::error: return QStringLiteral("Error");
    case TrayVpnState::disconnecting: return QStringLiteral("Disconnecting...");
  }
  return {};
}

// A second init replaces the callback and sets the icon again. The listener is only registered
// once per facility.
void TrayService::init(ActionCallback onAction) {
  TrayState& t = tray();
  t.onAction = std::move(onAction);
  t.initialised = true;
  // The channel handler is _handleNativeCall; the desktop has no host program
  // that calls it, so there is nothing to install.
  if (!t.listenerRegistered) {
    t.listenerRegistered = facility().registerListener(&onButton, &onItemChosen);
    // With no listener, no icon is set and no menu is built. initialised is still true, so a later
    // sync builds the menu.
    if (!t.listenerRegistered) return;
  }
  const QString iconPath =
      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("app_icon.ico"));
  t.iconSet = facility().setIcon(iconPath);
  // An icon that does not load stops here, leaving the facility without a menu until the next
  // sync.
  if (!t.iconSet) return;
  _updateContextMenu(TrayVpnState::disconnected, std::nullopt, std::nullopt, std::nullopt);
}

void TrayService::sync(const SyncArgs& args) {
  if (!tray().initialised) return;
  // Without a tooltip in the arguments, the previous tooltip stays.
  if (args.tooltip) facility().setToolTip(*args.tooltip);
  _updateContextMenu(args.state, args.address, args.duration, args.profile);
}

bool TrayService::iconShown() {
  const TrayState& t = tray();
  // Checking facility first means a reset since init reads as not shown, instead of creating a new
  // facility.
  return t.initialised && t.iconSet && t.facility && t.facility->isShown();
}

bool TrayService::showMessage(const QString& title, const QString& text) {
  return iconShown() && facility().showMessage(title, text);
}

QList<TrayMenuEntry> TrayService::currentMenu() { return tray().menu; }

void TrayService::_updateContextMenu(TrayVpnState state, const std::optional<QString>& address,
                                     const std::optional<QString>& duration,
                                     const std::optional<QString>& profile) {
  QList<TrayMenuEntry> menu;
  menu.append({.label = QStringLiteral("KelvraVPN — ") + trayStateLabel(state)});
  // Rows appear in the order profile, address, duration, each only when given. For example,
  // connected with a profile and an address gives header, profile, address, separator, Disconnect,
  // Show Settings, separator, Quit.
  for (const std::optional<QString>* row : {&profile, &address, &duration}) {
    if (*row) menu.append({.label = **row});
  }
  menu.append({.separator = true, .enabled = false});
  // Only the connected state offers Disconnect. Connecting, error and disconnecting still offer
  // Connect.
  if (state == TrayVpnState::connected) {
    menu.append({.label = QStringLiteral("Disconnect"), .actionKey = QStringLiteral("disconnect")});
  } else {
    menu.append({.label = QStringLiteral("Connect"), .actionKey = QStringLiteral("connect")});
  }
  menu.append({.label = QStringLiteral("Show Settings"), .actionKey = QStringLiteral("showSettings")});
  menu.append({.separator = true, .enabled = false});
  menu.append({.label = QStringLiteral("Quit"), .actionKey = QStringLiteral("quit")});
  // The menu is stored before the facility is told, so a choice reported against the new items
  // maps to the matching entry. The facility receives labels and flags, never keys.
  tray().menu = menu;

  QList<TrayFacility::MenuItem> items;
  items.reserve(menu.size());
  for (const TrayMenuEntry& entry : menu) {
    items.append({.separator = entry.separator, .label = entry.label, .enabled = entry.enabled});
  }
  facility().setContextMenu(items);
}

void TrayService::_handleTrayAction(const QString& action) {
  // The window is shown before the callback runs, whatever the host returns.
  if (action == u"showSettings") WindowService::show();
  // A copy: the callback may re-initialise the tray.
  const ActionCallback callback = tray().onAction;
  if (callback) callback(action);
}

TrayService::NativeCallResult TrayService::_handleNativeCall(const QString& method) {
  if (!isTrayMethod(method)) {
    return {.success = false,
            .errorCode = QStringLiteral("UNKNOWN_METHOD"),
            .errorMessage = QStringLiteral("Unhandled tray method: ") + method};
  }
  const ActionCallback callback = tray().onAction;
  if (callback) callback(method);
  return {};
}

// Clearing both flags makes the next init register the listener and set the icon on the new
// facility.
void TrayService::setFacility(std::unique_ptr<TrayFacility> replacement) {
  TrayState& t = tray();
  t.facility = std::move(replacement);
  t.listenerRegistered = false;
  t.iconSet = false;
}

void TrayService::shutdown() { resetForTesting(); }

void TrayService::resetForTesting() {
  TrayState& t = tray();
  t.onAction = {};
  t.initialised = false;
  t.listenerRegistered = false;
  t.iconSet = false;
  t.facility.reset();
  t.menu.clear();
}

void WindowService::show() {
  if (std::unique_ptr<WindowHost>& host = windowHost()) host->show();
}

void WindowService::quit() {
  if (std::unique_ptr<WindowHost>& host = windowHost()) host->quit();
}

bool WindowService::windowShown() {
  const std::unique_ptr<WindowHost>& host = windowHost();
  // With no host, the window counts as shown.
  return !host || host->windowShown();
}

void WindowService::setHost(std::unique_ptr<WindowHost> host) { windowHost() = std::move(host); }

void CrashReporting::reportError(const QString&, const QString&) {}

void CrashReporting::breadcrumb(const QString&, const QString&, const std::optional<QString>&,
                                const QVariantMap&) {}

}  // namespace app
