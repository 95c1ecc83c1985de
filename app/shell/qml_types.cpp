/*
 * Registers the C++ types QML uses under "Varnel.Core" and ties each engine to one VarnelApp.
 * attachToQml stores the application as a dynamic property on the engine, and the `App`
 * singleton's provider reads it back when QML first uses `App`. For that reason attachToQml has to
 * run before any QML is loaded.
 */
#include "shell/qml_types.h"

#include <QPointer>
#include <QQmlEngine>

#include "view_models/theme_provider.h"
#include "shell/router.h"
#include "shell/varnel_app.h"
#include "view_models/vpn_view_model.h"
#include "view_models/api_setup_view_model.h"
#include "view_models/screen_models.h"

namespace app {
namespace {

// This is the name of the engine's dynamic property that carries the VarnelApp pointer.
constexpr char kApplicationProperty[] = "varnelApplication";

void registerTypes() {
  constexpr const char* uri = "Varnel.Core";
  const QString made = QStringLiteral("made by the application");
  // Uncreatable types can be used from QML but not instantiated there; the string is the error QML
  // reports.
  qmlRegisterUncreatableType<Router>(uri, 1, 0, "Router", made);
  qmlRegisterUncreatableType<ThemeProvider>(uri, 1, 0, "ThemeProvider", made);
  qmlRegisterUncreatableType<ThemePalette>(uri, 1, 0, "ThemePalette", made);
  qmlRegisterUncreatableType<VpnViewModel>(uri, 1, 0, "VpnViewModel", made);
  // The screens' view models, with the start-up screen's among them.
  registerScreenModels();
  // ApiSetupViewModel alone is creatable from QML, in its own module.
  qmlRegisterType<ApiSetupViewModel>("Varnel.ViewModels", 1, 0, "ApiSetupViewModel");
  qmlRegisterSingletonType<VarnelApp>(uri, 1, 0, "App", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
    auto* application = engine->property(kApplicationProperty).value<QObject*>();
    // The application belongs to the program, not to the engine.
    if (application != nullptr) QQmlEngine::setObjectOwnership(application, QQmlEngine::CppOwnership);
    return application;
  });
}

}  // namespace

void attachToQml(QQmlEngine& engine, VarnelApp& application) {
  // The comma expression in a static initializer makes registerTypes run once per process, however
  // many engines attach.
  static const bool registered = (registerTypes(), true);
  (void)registered;
  engine.setProperty(kApplicationProperty, QVariant::fromValue(static_cast<QObject*>(&application)));
  engine.addImportPath(QString::fromLatin1(kQmlImportPath));
}

}  // namespace app
