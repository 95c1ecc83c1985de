/*
 * Holds the app's phase, onboarding or main, and in the main phase the router that deep links and
 * tab selection drive. start defers the onboarding check to the event loop; that check or
 * completeOnboarding builds the router, then emits phaseChanged. The theme exists only in the main
 * phase.
 */
#include "core/varnel_app.h"

#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <utility>

#include "core/app_routes.h"
#include "core/console.h"
#include "platform/preference_store.h"
#include "services/qr_uri_parser.h"

namespace app {
namespace {

constexpr QStringView kOnboardingCompletedKey = u"onboarding_completed";

}  // namespace

VarnelApp::VarnelApp(PreferenceStore& preferences, QString launchLink, QObject* parent)
    : QObject(parent), _preferences(preferences), _launchLink(std::move(launchLink)) {
  // Both palettes belong to this object; the dark one takes a fixed page background instead of its
  // scheme's surface.
  const ColorScheme light = ColorScheme::fromSeed(ThemeProvider::kLightSeed, false);
  _lightPalette = new ThemePalette(light, light.surface, this);
  _darkPalette = new ThemePalette(ColorScheme::fromSeed(ThemeProvider::kDarkSeed, true),
                                  ThemeProvider::kDarkPageBackground, this);
}

VarnelApp::~VarnelApp() = default;

ThemeProvider* VarnelApp::theme() {
  // Null before the main phase; afterwards made and loaded once, on first request.
  if (_phase != Main) return nullptr;
  if (_theme == nullptr) {
    _theme = new ThemeProvider(_preferences, this);
    _theme->load();
  }
  return _theme;
}

QVariantList VarnelApp::tabs() const {
  QVariantList list;
  for (const AppTab& tab : AppRoutes::tabs()) {
    list.append(QVariantMap{{QStringLiteral("path"), tab.path},
                            {QStringLiteral("label"), tab.label},
                            {QStringLiteral("icon"), tab.icon}});
  }
  return list;
}

void VarnelApp::start() {
  // A zero-delay timer runs the check from the event loop, after start has returned.
  QTimer::singleShot(0, this, &VarnelApp::checkOnboarding);
}

void VarnelApp::checkOnboarding() {
  const bool completed = _preferences.getBool(kOnboardingCompletedKey).value_or(false);
  if (!completed) {
    // No router and none of the long-lived objects while onboarding is due;
    // the launch link is not looked at then.
    _phase = Onboarding;
    emit phaseChanged();
    return;
  }
  _phase = Main;
  setRouter(buildRouter(true));
  emit phaseChanged();
  // Runs after the router is set, as links are dropped while none exists; an empty or "/" link is
  // skipped.
  if (!_launchLink.isEmpty() && _launchLink != u"/") handleDeepLinkIfNeeded(_launchLink);
}

void VarnelApp::completeOnboarding() {
  // Repeated calls do nothing once main, so no second router is built.
  if (_phase == Main) return;
  const StoreStatus written = _preferences.setBool(kOnboardingCompletedKey, true);
  if (!written.ok()) consoleLine(QStringLiteral("onboarding: %1").arg(written.error()));
  _phase = Main;
  setRouter(buildRouter(true));
  emit phaseChanged();
}

bool VarnelApp::receiveLink(const QString& text) {
  handleDeepLinkIfNeeded(text);
  return false;
}

void VarnelApp::handleDeepLinkIfNeeded(const QString& text) {
  if (!QrUriParser::matches(text)) return;
  const std::optional<QString> payload = QrUriParser::extractEncryptedData(text);
  if (!payload || payload->isEmpty() || !_router) return;
  // Percent-encoding keeps the payload's slashes and other reserved characters from splitting the
  // route path.
  _router->go(QStringLiteral("/qr-import/") + QString::fromUtf8(QUrl::toPercentEncoding(*payload)));
}

int VarnelApp::tabIndexFor(const QString& location) const { return AppRoutes::tabIndexFor(location); }

void VarnelApp::selectTab(int index) {
  const QString path = AppRoutes::tabPath(index);
  if (!path.isEmpty() && _router) _router->go(path);
}

void VarnelApp::installTrayNavigation() { _trayNavigationInstalled = true; }

void VarnelApp::setRouter(std::unique_ptr<Router> router) {
  // The old router moves to _retiredRouter instead of being destroyed at once; whatever was
  // retired before is destroyed by this assignment.
  _retiredRouter = std::move(_router);
  _router = std::move(router);
  emit routerChanged();
}

}  // namespace app
