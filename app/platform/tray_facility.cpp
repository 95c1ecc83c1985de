#include "platform/tray_facility.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace app {
namespace {

// How long a message stays at the icon.
constexpr int kMessageMs = 10000;

class QtTrayFacility final : public TrayFacility {
 public:
  ~QtTrayFacility() override {
    if (_icon) _icon->hide();
  }

  bool registerListener(std::function<void(Button)> onButton,
                        std::function<void(int)> onItemChosen) override {
    // QSystemTrayIcon needs the widgets application and a tray to sit in;
    // an offscreen or tray-less session simply has none. On X11 the icon
    // docks into a tray that comes later (a panel that starts after the
    // program, or starts again), so there it is made without one.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
    if (!QSystemTrayIcon::isSystemTrayAvailable() && QGuiApplication::platformName() != u"xcb") return false;
    _onButton = std::move(onButton);
    _onItemChosen = std::move(onItemChosen);
    _icon = std::make_unique<QSystemTrayIcon>();
    _menu = std::make_unique<QMenu>();
    QObject::connect(_icon.get(), &QSystemTrayIcon::activated, _icon.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (!_onButton) return;
                       // The toolkit reports whole clicks: a left click as
                       // Trigger (on release), a right click as Context.
                       if (reason == QSystemTrayIcon::Trigger) {
                         _onButton(Button::leftPressed);
                         _onButton(Button::leftReleased);
                       } else if (reason == QSystemTrayIcon::Context) {
                         _onButton(Button::rightPressed);
                         _onButton(Button::rightReleased);
                       }
                     });
    return true;
  }

  bool setIcon(const QString& iconPath) override {
    if (!_icon || !QFileInfo(iconPath).isFile()) return false;
    QIcon icon(iconPath);
    if (icon.isNull() || icon.availableSizes().isEmpty()) return false;
    _icon->setIcon(icon);
    _icon->show();
    return true;
  }

  bool setToolTip(const QString& text) override {
    if (!_icon) return false;
    _icon->setToolTip(text);
    return true;
  }

  bool setContextMenu(const QList<MenuItem>& items) override {
    if (!_menu) return false;
    applyMenuItems(*_menu, items, [this](int index) {
      if (_onItemChosen) _onItemChosen(index);
    });
    return true;
  }

  void popUpContextMenu() override {
    if (_menu) _menu->popup(QCursor::pos());
  }

  bool isShown() const override {
    return _icon && _icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
  }

  bool showMessage(const QString& title, const QString& text) override {
    if (!isShown() || !QSystemTrayIcon::supportsMessages()) return false;
    _icon->showMessage(title, text, QSystemTrayIcon::Warning, kMessageMs);
    return true;
  }

 private:
  std::function<void(Button)> _onButton;
  std::function<void(int)> _onItemChosen;
  std::unique_ptr<QSystemTrayIcon> _icon;
  std::unique_ptr<QMenu> _menu;
};

// Holds the menu's latest choice callback, which its actions call.
class ChoiceRelay final : public QObject {
 public:
  using QObject::QObject;
  std::function<void(int)> onItemChosen;
};

}  // namespace

void applyMenuItems(QMenu& menu, const QList<TrayFacility::MenuItem>& items,
                    const std::function<void(int index)>& onItemChosen) {
  // The menu's own actions are reused by position, and only its end grows
  // or shrinks: a shown menu that loses all its actions, even for a moment,
  // is unmapped, and the pointer and keyboard grabs of the open menu go with
  // it (it then stays on the screen, deaf to Escape and to clicks elsewhere).
  if (items.isEmpty()) {
    menu.clear();
    return;
  }
  ChoiceRelay* relay = nullptr;
  for (QObject* child : menu.children()) {
    if (auto* found = dynamic_cast<ChoiceRelay*>(child)) relay = found;
  }
  if (relay == nullptr) relay = new ChoiceRelay(&menu);
  relay->onItemChosen = onItemChosen;
  QList<QAction*> actions = menu.actions();
  for (int i = static_cast<int>(actions.size()); i < items.size(); ++i) {
    QAction* action = menu.addAction(QString());
    QObject::connect(action, &QAction::triggered, relay, [relay, i] {
      // A copy: the call may apply new items, and a new callback with them.
      const std::function<void(int)> chosen = relay->onItemChosen;
      if (chosen) chosen(i);
    });
    actions.append(action);
  }
  while (actions.size() > items.size()) {
    QAction* extra = actions.takeLast();
    menu.removeAction(extra);
    // Later: it may be the action whose choice is being handled.
    extra->deleteLater();
  }
  for (qsizetype i = 0; i < items.size(); ++i) {
    QAction* action = actions[i];
    const TrayFacility::MenuItem& item = items[i];
    if (action->isSeparator() != item.separator) action->setSeparator(item.separator);
    const QString label = item.separator ? QString() : item.label;
    if (action->text() != label) action->setText(label);
    if (action->isEnabled() != item.enabled) action->setEnabled(item.enabled);
  }
}

std::unique_ptr<TrayFacility> makeSystemTrayFacility() { return std::make_unique<QtTrayFacility>(); }

}  // namespace app
