#pragma once

// The platform's tray facility: one icon with a tooltip and a context menu,
// and the button presses and menu choices it reports. TrayService drives it;
// QtTrayFacility puts it on QSystemTrayIcon. Tests substitute a recording one.

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QMenu;

namespace app {

class TrayFacility {
 public:
  struct MenuItem {
    bool separator = false;
    QString label;
    bool enabled = true;
  };

  enum class Button { leftPressed, leftReleased, rightPressed, rightReleased };

  virtual ~TrayFacility() = default;

  // Each returns false when the facility cannot do it (no tray, no display,
  // an icon file that does not load).
  virtual bool registerListener(std::function<void(Button)> onButton,
                                std::function<void(int index)> onItemChosen) = 0;
  virtual bool setIcon(const QString& iconPath) = 0;
  virtual bool setToolTip(const QString& text) = 0;
  // Replaces the whole menu; indexes reported by onItemChosen refer to it.
  virtual bool setContextMenu(const QList<MenuItem>& items) = 0;
  virtual void popUpContextMenu() = 0;
  // Whether the icon sits in a tray now; false once the tray has gone.
  virtual bool isShown() const = 0;
};

// Puts `items` into `menu`. A menu of the same shape (the same number of
// items, separators at the same places) is updated in place, so a menu the
// user has open does not vanish under the cursor on every update; another
// shape is rebuilt. Choosing item i calls onItemChosen(i).
void applyMenuItems(QMenu& menu, const QList<TrayFacility::MenuItem>& items,
                    const std::function<void(int index)>& onItemChosen);

// The desktop's system tray. Without a widgets application, a display or a
// system tray, registerListener fails and nothing is shown.
std::unique_ptr<TrayFacility> makeSystemTrayFacility();

}  // namespace app
