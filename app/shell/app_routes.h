#pragma once

// The application's route table and the tab table of the home frame.

#include <QList>
#include <QString>

#include <memory>

#include "shell/router.h"

namespace app {

struct AppTab {
  QString path;
  QString label;
  // The icon font's name of the icon (components/AppIcon.qml).
  QString icon;
};

class AppRoutes {
 public:
  AppRoutes() = delete;

  // The five tabs in order; the index is the tab index of the home frame and
  // of the tray's navigation hook.
  static const QList<AppTab>& tabs();
  // The index of the location in the tab list; 0 when it is not a tab.
  static int tabIndexFor(const QString& location);
  // The tab's path, or empty for an index out of range.
  static QString tabPath(int index);
};

// The QML type of the home frame that holds the five tab routes.
inline constexpr char kHomeShell[] = "HomeScreen";

// The route table: "/onboarding", "/startup", "/login", "/signup",
// "/history", "/settings/routing", "/qr-import/:encrypted" and the five tabs
// inside the home frame. It starts at "/startup" once onboarding is
// completed, else at "/onboarding"; while onboarding is due every location
// other than "/onboarding" redirects there.
std::unique_ptr<Router> buildRouter(bool onboardingCompleted);

}  // namespace app
