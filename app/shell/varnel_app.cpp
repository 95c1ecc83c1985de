#include "shell/varnel_app.h"

#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <optional>
#include <utility>

#include "core/console.h"
#include "l10n/app_localizations.h"
#include "platform/preference_store.h"
#include "services/qr_uri_parser.h"
#include "services/tray_service.h"
#include "services/vpn_service.h"
#include "shell/app_routes.h"
#include "view_models/program_services.h"

namespace app {
namespace {

constexpr QStringView kOnboardingCompletedKey = preferences::onboardingCompleted.key;

}  // namespace

VarnelApp::VarnelApp(PreferenceStore& preferences, QString launchLink, ServicesFactory makeServices,
                     QObject* parent)
    : QObject(parent),
      _preferences(preferences),
      _launchLink(std::move(launchLink)),
      _makeServices(std::move(makeServices)) {
  const ColorScheme light = ColorScheme::fromSeed(ThemeProvider::kLightSeed, false);
  _lightPalette = new ThemePalette(light, light.surface, this);
  _darkPalette = new ThemePalette(ColorScheme::fromSeed(ThemeProvider::kDarkSeed, true),
                                  ThemeProvider::kDarkPageBackground, this);
}

QString VarnelApp::language() const {
  return _phase == Main ? AppLocalizationsDelegate().resolve(QLocale()) : QStringLiteral("en");
}

std::unique_ptr<AppLocalizations> VarnelApp::localizations() const {
  return AppLocalizationsDelegate().load(language());
}

VarnelApp::~VarnelApp() {
  setTrayHook(false);
  // The screens go before the services they use.
  _router.reset();
  _retiredRouter.reset();
}

ThemeProvider* VarnelApp::theme() {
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
  QTimer::singleShot(0, this, &VarnelApp::checkOnboarding);
}

void VarnelApp::checkOnboarding() {
  const bool completed = _preferences.value(preferences::onboardingCompleted);
  if (!completed) {
    // No router and none of the long-lived objects while onboarding is due;
    // a link of the launch, or one that came while loading, is dropped.
    _pendingLink.reset();
    _phase = Onboarding;
    emit phaseChanged();
    return;
  }
  if (!_launchLink.isEmpty() && _launchLink != u"/") handleDeepLinkIfNeeded(_launchLink);
  enterMain();
}

void VarnelApp::enterMain() {
  if (_makeServices && !_services) _services = _makeServices();
  _phase = Main;
  setRouter(buildRouter(true));
  connect(_router.get(), &Router::locationChanged, this, &VarnelApp::onLocationChanged);
  emit phaseChanged();
}

void VarnelApp::completeOnboarding() {
  if (_phase == Main) return;
  const StoreStatus written = _preferences.setBool(kOnboardingCompletedKey, true);
  if (!written.ok()) consoleLine(QStringLiteral("onboarding: %1").arg(written.error()));
  enterMain();
}

bool VarnelApp::receiveLink(const QString& text) {
  handleDeepLinkIfNeeded(text);
  return false;
}

void VarnelApp::handleDeepLinkIfNeeded(const QString& text) {
  if (!QrUriParser::matches(text)) return;
  const std::optional<QString> payload = QrUriParser::extractEncryptedData(text);
  if (!payload || payload->isEmpty()) return;
  // A link has nothing to act on while onboarding is due.
  if (_phase == Onboarding) return;
  // The login needs the backend that the start-up run finds: until the
  // router exists and the start-up screen has moved on, the link waits.
  const bool provisioning = !_router || _router->location().isEmpty() || _router->location() == u"/startup";
  if (provisioning) {
    _pendingLink = *payload;
    return;
  }
  _pendingLink.reset();
  openLink(*payload);
}

void VarnelApp::openLink(const QString& payload) {
  if (!_router) return;
  // A link that comes while an earlier one is still on screen leads back
  // where that one came in, not to the earlier link's question.
  if (_pagesBeforeLink.isEmpty() || !onLinkScreens()) setPagesBeforeLink(_router->pages());
  _router->go(QStringLiteral("/qr-import/") + QString::fromUtf8(QUrl::toPercentEncoding(payload)));
}

bool VarnelApp::returnFromLink() {
  const QList<QVariantMap> pages = _pagesBeforeLink;
  setPagesBeforeLink({});
  if (!_router || pages.isEmpty()) return false;
  const auto key = [](const char* name) { return QString::fromLatin1(name); };
  _router->go(pages.first().value(key("location")).toString(), pages.first().value(key("extra")));
  for (qsizetype i = 1; i < pages.size(); ++i) {
    _router->push(pages[i].value(key("location")).toString(), pages[i].value(key("extra")));
  }
  return true;
}

void VarnelApp::setPagesBeforeLink(QList<QVariantMap> pages) {
  const bool before = linkReturnAvailable();
  _pagesBeforeLink = std::move(pages);
  if (linkReturnAvailable() != before) emit linkReturnChanged();
}

bool VarnelApp::onLinkScreens() const {
  if (!_router) return false;
  const QString path = locationPath(_router->location());
  return path == u"/login" || path.startsWith(u"/qr-import/");
}

void VarnelApp::onLocationChanged() {
  // Once the user has moved on from the link's screens, a later no has
  // nothing to go back to.
  if (!_pagesBeforeLink.isEmpty() && !onLinkScreens()) setPagesBeforeLink({});
  takePendingLink();
}

void VarnelApp::takePendingLink() {
  if (!_pendingLink || !_router) return;
  const QString location = _router->location();
  if (location.isEmpty() || location == u"/startup") return;
  const QString payload = *std::exchange(_pendingLink, std::nullopt);
  // After the navigation that is under way has finished.
  QTimer::singleShot(0, this, [this, payload] { openLink(payload); });
}

int VarnelApp::tabIndexFor(const QString& location) const { return AppRoutes::tabIndexFor(location); }

void VarnelApp::selectTab(int index) {
  const QString path = AppRoutes::tabPath(index);
  if (!path.isEmpty() && _router) _router->go(path);
}

void VarnelApp::installTrayNavigation(QObject* frame) {
  if (frame == nullptr) return;
  _trayNavigationFrame = frame;
  setTrayHook(true);
}

void VarnelApp::clearTrayNavigation(QObject* frame) {
  if (frame == nullptr || frame != _trayNavigationFrame) return;
  _trayNavigationFrame = nullptr;
  setTrayHook(false);
}

void VarnelApp::quit() {
  if (_services) {
    _services->vpn().quit();
  } else {
    WindowService::quit();
  }
}

void VarnelApp::setTrayHook(bool installed) {
  if (!_services) return;
  if (installed) {
    _services->vpn().onTrayNavigate = [this](int index) { selectTab(index); };
  } else {
    _services->vpn().onTrayNavigate = nullptr;
  }
}

void VarnelApp::setRouter(std::unique_ptr<Router> router) {
  _retiredRouter = std::move(_router);
  _router = std::move(router);
  emit routerChanged();
}

}  // namespace app
