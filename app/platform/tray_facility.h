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
  // an icon file that does not load). onItemChosen is called at the choice,
  // while the menu still handles it: it must not change the menu itself.
  virtual bool registerListener(std::function<void(Button)> onButton,
                                std::function<void(int index)> onItemChosen) = 0;
  virtual bool setIcon(const QString& iconPath) = 0;
  virtual bool setToolTip(const QString& text) = 0;
  // Replaces the whole menu; indexes reported by onItemChosen refer to it.
  virtual bool setContextMenu(const QList<MenuItem>& items) = 0;
  virtual void popUpContextMenu() = 0;
  // Shows a short message at the icon, as the desktop shows such messages;
  // false when it cannot.
  virtual bool showMessage(const QString& title, const QString& text) {
    (void)title;
    (void)text;
    return false;
  }
  // Whether the icon sits in a tray now; false once the tray has gone.
  virtual bool isShown() const = 0;
};

// Puts `items` into `menu`, in place: its actions are reused by position,
// and only its end grows or shrinks, so a menu the user has open stays open
// (and keeps the keyboard and pointer) through every update. Choosing item
// i calls the latest onItemChosen with i at once.
void applyMenuItems(QMenu& menu, const QList<TrayFacility::MenuItem>& items,
                    const std::function<void(int index)>& onItemChosen);

// The desktop's system tray. Without a widgets application, a display or a
// system tray, registerListener fails and nothing is shown; on X11 the icon
// is made without a tray too, and shows (isShown) once a tray is there.
std::unique_ptr<TrayFacility> makeSystemTrayFacility();

}  // namespace app
