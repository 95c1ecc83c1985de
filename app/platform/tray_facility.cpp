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

class QtTrayFacility final : public TrayFacility {
 public:
  ~QtTrayFacility() override {
    if (_icon) _icon->hide();
  }

  bool registerListener(std::function<void(Button)> onButton,
                        std::function<void(int)> onItemChosen) override {
    // QSystemTrayIcon needs the widgets application and a tray to sit in;
    // an offscreen or tray-less session simply has none.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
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

 private:
  std::function<void(Button)> _onButton;
  std::function<void(int)> _onItemChosen;
  std::unique_ptr<QSystemTrayIcon> _icon;
  std::unique_ptr<QMenu> _menu;
};

}  // namespace

void applyMenuItems(QMenu& menu, const QList<TrayFacility::MenuItem>& items,
                    const std::function<void(int index)>& onItemChosen) {
  const QList<QAction*> actions = menu.actions();
  bool sameShape = actions.size() == items.size();
  for (qsizetype i = 0; sameShape && i < items.size(); ++i) {
    sameShape = actions[i]->isSeparator() == items[i].separator;
  }
  if (sameShape) {
    for (qsizetype i = 0; i < items.size(); ++i) {
      if (items[i].separator) continue;
      if (actions[i]->text() != items[i].label) actions[i]->setText(items[i].label);
      actions[i]->setEnabled(items[i].enabled);
    }
    return;
  }
  menu.clear();
  for (int i = 0; i < items.size(); ++i) {
    const TrayFacility::MenuItem& item = items[i];
    if (item.separator) {
      menu.addSeparator();
      continue;
    }
    QAction* action = menu.addAction(item.label);
    action->setEnabled(item.enabled);
    // Queued: what the choice does may rebuild this menu, which must not
    // happen while the menu is still handling the choice.
    QObject::connect(action, &QAction::triggered, &menu, [onItemChosen, i] { onItemChosen(i); },
                     Qt::QueuedConnection);
  }
}

std::unique_ptr<TrayFacility> makeSystemTrayFacility() { return std::make_unique<QtTrayFacility>(); }

}  // namespace app
