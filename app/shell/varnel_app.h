#pragma once

// The root application object: the onboarding gate, the router, the
// long-lived objects the screens reach, and the deep links.
//
// It passes through loading (the preference "onboarding_completed" not read
// yet) -> onboarding (the preference not set) -> main, or loading -> main.
// Only in main do the router and the long-lived objects exist; each is made
// the first time the frame or a screen asks for it and lives to the end of
// the run. Screens reach it as the QML singleton `App` of Varnel.Core.

#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

#include "components/text_fonts.h"
#include "shell/router.h"
#include "view_models/theme_provider.h"

namespace app {

class AppLocalizations;
class PreferenceStore;
class ProgramServices;

class VarnelApp : public QObject {
  Q_OBJECT
  Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(app::Router* router READ router NOTIFY routerChanged)
  Q_PROPERTY(app::ThemeProvider* theme READ theme NOTIFY phaseChanged)
  // The palettes of the frames before the main one, which follow the
  // system's light or dark setting.
  Q_PROPERTY(app::ThemePalette* lightPalette READ lightPalette CONSTANT)
  Q_PROPERTY(app::ThemePalette* darkPalette READ darkPalette CONSTANT)
  Q_PROPERTY(bool systemDark READ systemDark CONSTANT)
  // The five tabs: maps with "path", "label" and "icon".
  Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
  // The language of the frame shown: "en" in the loading and onboarding
  // frames; in the main frame the one the default locale resolves to among
  // the supported "en" and "ja".
  Q_PROPERTY(QString language READ language NOTIFY phaseChanged)
  // The families of the screens' texts (TextFonts), for the QML theme.
  Q_PROPERTY(QString textFamily READ textFamily CONSTANT)
  Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)
  // A link took the user to the login screen from pages that
  // returnFromLink goes back to.
  Q_PROPERTY(bool linkReturnAvailable READ linkReturnAvailable NOTIFY linkReturnChanged)

 public:
  enum Phase { Loading, Onboarding, Main };
  Q_ENUM(Phase)

  // Makes the long-lived services (VPN service and its view model, start-up
  // service) once the main phase begins.
  using ServicesFactory = std::function<std::unique_ptr<ProgramServices>()>;

  // `launchLink` is the link the program was started with (empty or "/"
  // for none). Without a factory the main phase runs without services
  // (tests of the frame alone).
  VarnelApp(PreferenceStore& preferences, QString launchLink, ServicesFactory makeServices = {},
            QObject* parent = nullptr);
  ~VarnelApp() override;

  Phase phase() const { return _phase; }
  Router* router() const { return _router.get(); }
  // Made on first request in the main phase; null before.
  ThemeProvider* theme();
  ThemePalette* lightPalette() const { return _lightPalette; }
  ThemePalette* darkPalette() const { return _darkPalette; }
  bool systemDark() const { return ThemeProvider::systemPrefersDark(); }
  QVariantList tabs() const;
  QString language() const;
  QString textFamily() const { return QString::fromLatin1(TextFonts::kText); }
  QString monoFamily() const { return QString::fromLatin1(TextFonts::kMono); }
  // The language lookup of the frame shown.
  std::unique_ptr<AppLocalizations> localizations() const;

  // Reads the onboarding preference after the current event (the
  // asynchronous check of the start); the phase and router follow.
  void start();

  // The onboarding screen's completion: stores the preference, then moves
  // to the main phase with a new router at "/startup".
  Q_INVOKABLE void completeOnboarding();
  // A link pushed by the platform while the program runs. Answers false: the
  // link is not consumed. A link that arrives while onboarding is due is
  // ignored (as is the launch link then); one that arrives before the
  // router can take it otherwise (while loading, or while the start-up
  // screen still provisions) is kept, the last one only, and handled once
  // it can be.
  Q_INVOKABLE bool receiveLink(const QString& text);
  bool hasPendingLink() const { return _pendingLink.has_value(); }
  // Back to the pages the user had when a link took them to the login
  // screen (the login screen calls it when the user declines the link);
  // false, and nothing happens, when no link did.
  Q_INVOKABLE bool returnFromLink();
  bool linkReturnAvailable() const { return !_pagesBeforeLink.isEmpty(); }
  // The tab index of a location; 0 for one outside the tab list.
  Q_INVOKABLE int tabIndexFor(const QString& location) const;
  // Goes to the tab of this index; nothing for one out of range.
  Q_INVOKABLE void selectTab(int index);
  // The home frame's navigation hook for the tray: the tray's settings
  // action then opens the tab of this index. The home frame installs it
  // after each of its builds and clears it when it goes away (unless a
  // newer frame has installed its own).
  Q_INVOKABLE void installTrayNavigation(QObject* frame);
  Q_INVOKABLE void clearTrayNavigation(QObject* frame);
  bool trayNavigationInstalled() const { return _trayNavigationFrame != nullptr; }
  // The services of the main phase; null before it.
  ProgramServices* services() const { return _services.get(); }
  // Ends the program as the tray's "Quit" does: with the services, through
  // VpnService::quit (the session disconnects first, within a bounded
  // wait); before them, at once through the window channel.
  void quit();

 signals:
  void phaseChanged();
  void routerChanged();
  void linkReturnChanged();

 private:
  void checkOnboarding();
  void handleDeepLinkIfNeeded(const QString& text);
  void setRouter(std::unique_ptr<Router> router);
  void enterMain();
  void onLocationChanged();
  // The router shows a link's hand-off or the login screen it leads to.
  bool onLinkScreens() const;
  void takePendingLink();
  void openLink(const QString& payload);
  void setPagesBeforeLink(QList<QVariantMap> pages);
  void setTrayHook(bool installed);

  PreferenceStore& _preferences;
  QString _launchLink;
  Phase _phase = Loading;
  std::unique_ptr<Router> _router;
  // Kept until the router that replaced them is shown, so that QML still
  // holding the old one never sees it freed under it.
  std::unique_ptr<Router> _retiredRouter;
  ThemeProvider* _theme = nullptr;
  QObject* _trayNavigationFrame = nullptr;
  ServicesFactory _makeServices;
  std::unique_ptr<ProgramServices> _services;
  // Holds a credential payload: kept in memory only, never logged.
  std::optional<QString> _pendingLink;
  // The router's pages when a link took the user to the login screen,
  // until the user leaves the link's screens.
  QList<QVariantMap> _pagesBeforeLink;
  ThemePalette* _lightPalette;
  ThemePalette* _darkPalette;
};

}  // namespace app
