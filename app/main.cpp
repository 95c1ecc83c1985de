#include <QApplication>
#include <QByteArray>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>
#include <QTimer>

#include <cstring>
#include <utility>

#include "core/app_info.h"
#include "core/qml_types.h"
#include "core/varnel_app.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "services/credential_store.h"
#include "services/provisioning_settings.h"
#include "view_models/program_services.h"

namespace {

bool hasFlag(int argc, char* argv[], const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

// The provisioning values are a deployment setting. Without them the program
// still starts; what needs the backend then fails on its own, with a reason.
// Only whether they loaded, or why they are unusable, is logged: the file
// holds the backend's tokens and cipher phrases.
void loadProvisioningSettings() {
  app::Result<app::ProvisioningSettings> deployed = app::ProvisioningSettings::loadDeployed();
  if (const app::Failure* failure = deployed.asFailure()) {
    qWarning("%s; starting without provisioning settings", qPrintable(failure->error.message()));
    return;
  }
  app::ProvisioningSettings::setCurrent(std::move(deployed.asSuccess()->value));
  qInfo("provisioning settings loaded");
}

}  // namespace

int main(int argc, char* argv[]) {
  // --headless runs without a display (for tests and servers); it must pick
  // the platform before the application object exists.
  const bool headless = hasFlag(argc, argv, "--headless");
  // --quit-after-start leaves the event loop as soon as it runs, so a test
  // can see the whole start-up and shutdown succeed.
  const bool quitAfterStart = hasFlag(argc, argv, "--quit-after-start");
  if (headless) {
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(app::applicationName());
  // After the name: the application-data folder is named after it.
  loadProvisioningSettings();

  QQuickStyle::setStyle(QStringLiteral("Material"));
  // The long-lived services exist only once onboarding is done.
  app::VarnelApp root(app::PreferenceStore::shared(), QString(), [] {
    return std::make_unique<app::ProgramServices>(app::PreferenceStore::shared(), app::FileSecureStore::shared(),
                                                  app::CredentialStore::shared());
  });
  QQmlApplicationEngine engine;
  app::attachToQml(engine, root);
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Varnel/Screens/AppWindow.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  root.start();

  if (quitAfterStart) QTimer::singleShot(0, &application, &QCoreApplication::quit);
  return QApplication::exec();
}
