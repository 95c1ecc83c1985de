/*
 * Registers nine view model types with the QML engine under the module URI "Varnel.ViewModels",
 * version 1.0, so QML can create each of them by the name given here.
 */
#include "view_models/screen_models.h"

#include <QQmlEngine>

#include "view_models/account_view_model.h"
#include "view_models/connection_view_model.h"
#include "view_models/credential_flow.h"
#include "view_models/log_view_model.h"
#include "view_models/page_view_models.h"
#include "view_models/routing_view_model.h"
#include "view_models/settings_view_model.h"

namespace app {

void registerScreenModels() {
  // A function-local flag makes every call after the first return at once, so no type is
  // registered twice even when several callers run this.
  static bool registered = false;
  if (registered) return;
  registered = true;
  constexpr const char* kUri = "Varnel.ViewModels";
  qmlRegisterType<ConnectionViewModel>(kUri, 1, 0, "ConnectionViewModel");
  qmlRegisterType<CredentialFlow>(kUri, 1, 0, "CredentialFlow");
  qmlRegisterType<SettingsViewModel>(kUri, 1, 0, "SettingsViewModel");
  qmlRegisterType<RoutingViewModel>(kUri, 1, 0, "RoutingViewModel");
  qmlRegisterType<LogViewModel>(kUri, 1, 0, "LogViewModel");
  qmlRegisterType<AccountViewModel>(kUri, 1, 0, "AccountViewModel");
  qmlRegisterType<WebPageViewModel>(kUri, 1, 0, "WebPageViewModel");
  qmlRegisterType<HistoryViewModel>(kUri, 1, 0, "HistoryViewModel");
  qmlRegisterType<AboutViewModel>(kUri, 1, 0, "AboutViewModel");
}

}  // namespace app
