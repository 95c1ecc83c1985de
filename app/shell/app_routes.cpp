/*
 * Builds the application's navigation: a fixed table of five home tabs with lookups between tab
 * index and path, and a router that knows every screen. buildRouter registers the standalone
 * screens, then the QR import route with a parameter, then one route per tab inside the home
 * frame, taking each tab's path from tabPath. The completion flag chosen at build time sets both
 * the first location and a redirect rule that sends everything to onboarding until it is done.
 */
#include "shell/app_routes.h"

namespace app {

const QList<AppTab>& AppRoutes::tabs() {
  // A function-local static is built on the first call and shared by every later caller; C++ makes
  // that first construction thread-safe.
  static const QList<AppTab> table{
      {QStringLiteral("/home/connection"), QStringLiteral("Connect"), QStringLiteral("power_settings_new")},
      {QStringLiteral("/home/log"), QStringLiteral("Log"), QStringLiteral("description")},
      {QStringLiteral("/home/account"), QStringLiteral("Account"), QStringLiteral("person")},
      {QStringLiteral("/home/settings"), QStringLiteral("Settings"), QStringLiteral("settings")},
      {QStringLiteral("/home/about"), QStringLiteral("About"), QStringLiteral("info")},
  };
  return table;
}

int AppRoutes::tabIndexFor(const QString& location) {
  const QList<AppTab>& table = tabs();
  for (qsizetype i = 0; i < table.size(); ++i) {
    // The comparison is exact, so a location with a query such as "/home/log?x" is not a tab.
    if (table[i].path == location) return static_cast<int>(i);
  }
  // Any non-tab location falls back to the first tab, e.g. "/login" gives 0, the Connect tab.
  return 0;
}

QString AppRoutes::tabPath(int index) {
  const QList<AppTab>& table = tabs();
  // Out-of-range indices give an empty string, e.g. tabPath(5) or tabPath(-1).
  return index >= 0 && index < table.size() ? table[index].path : QString();
}

std::unique_ptr<Router> buildRouter(bool onboardingCompleted) {
  RouteTable routes;
  routes.add({QStringLiteral("/onboarding"), QStringLiteral("OnboardingScreen")});
  routes.add({QStringLiteral("/startup"), QStringLiteral("ApiSetupScreen")});
  routes.add({QStringLiteral("/login"), QStringLiteral("LoginScreen")});
  routes.add({QStringLiteral("/signup"), QStringLiteral("SignupScreen")});
  routes.add({QStringLiteral("/history"), QStringLiteral("HistoryScreen")});
  routes.add({QStringLiteral("/settings/routing"), QStringLiteral("RoutingScreen")});
  // A backend page handed to the browser; the extra value holds its url and title.
  routes.add({QStringLiteral("/webview"), QStringLiteral("WebViewScreen")});
  // This route has no shell. Its last value names the `:encrypted` segment as the parameter the
  // router's log hides.
  routes.add({QStringLiteral("/qr-import/:encrypted"), QStringLiteral("QrImportHandler"), {},
              QStringLiteral("encrypted")});
  const QStringList tabScreens{QStringLiteral("ConnectionScreen"), QStringLiteral("LogScreen"),
                               QStringLiteral("AccountScreen"), QStringLiteral("SettingsScreen"),
                               QStringLiteral("AboutScreen")};
  for (qsizetype i = 0; i < tabScreens.size(); ++i) {
    // Route paths come from tabPath(i), so the order of tabScreens must match the order of tabs().
    // kHomeShell places these screens inside the home frame.
    routes.add({AppRoutes::tabPath(static_cast<int>(i)), tabScreens[i], QString::fromLatin1(kHomeShell)});
  }

  RedirectRule redirect = [onboardingCompleted](const QString& location) -> std::optional<QString> {
    // The flag is captured by value, so this router keeps redirecting even after onboarding
    // completes. When the flag is false, "/login" redirects to "/onboarding", and the next pass
    // returns nullopt, which ends the chain.
    if (onboardingCompleted || location == u"/onboarding") return std::nullopt;
    return QStringLiteral("/onboarding");
  };
  return std::make_unique<Router>(std::move(routes),
                                  onboardingCompleted ? QStringLiteral("/startup")
                                                      : QStringLiteral("/onboarding"),
                                  std::move(redirect));
}

}  // namespace app
