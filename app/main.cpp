#include <QApplication>
#include <QByteArray>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "components/icon_font.h"
#include "core/app_info.h"
#include "core/console.h"
#include "platform/link_channel.h"
#include "services/qr_uri_parser.h"
#include "services/tray_service.h"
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

// The first argument of the link scheme: the desktop hands a deep link to
// the program as an argument (see app/config/kelvravpn.desktop.in).
QString linkArgument(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    const QString argument = QString::fromLocal8Bit(argv[i]);
    if (app::QrUriParser::matches(argument)) return argument.trimmed();
  }
  return {};
}

bool displayAvailable() {
  return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
         !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Every uncaught error of the application's event handling goes to the
// crash-report entry point and the console; the program keeps running.
class GuardedApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
      report(QString::fromLocal8Bit(error.what()));
    } catch (...) {
      report(QStringLiteral("unknown error"));
    }
    return false;
  }

  static void report(const QString& error) {
    app::CrashReporting::reportError(error, QString());
    app::consoleLine(QStringLiteral("uncaught error: %1").arg(error));
  }
};

int run(int argc, char* argv[]);

}  // namespace

int main(int argc, char* argv[]) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    GuardedApplication::report(QString::fromLocal8Bit(error.what()));
  } catch (...) {
    GuardedApplication::report(QStringLiteral("unknown error"));
  }
  return 1;
}

namespace {

int run(int argc, char* argv[]) {
  // --headless runs without a display (for tests and servers); it must pick
  // the platform before the application object exists.
  const bool headless = hasFlag(argc, argv, "--headless");
  // --quit-after-start leaves the event loop as soon as it runs, so a test
  // can see the whole start-up and shutdown succeed.
  const bool quitAfterStart = hasFlag(argc, argv, "--quit-after-start");
  if (headless) {
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  } else if (!displayAvailable()) {
    std::fprintf(stderr, "no display available (DISPLAY and WAYLAND_DISPLAY are unset); "
                         "run with --headless to start without a window\n");
    return 2;
  }

  GuardedApplication application(argc, argv);
  QApplication::setApplicationName(app::applicationName());
  // One instance per user: a later start hands its link to the running one
  // (or says why it could not) and ends.
  const QString launchLink = linkArgument(argc, argv);
  app::ProgramInstance instance;
  const app::StartDecision decision = instance.start(launchLink);
  for (const QString& note : decision.notes) qWarning("%s", qPrintable(note));
  switch (decision.kind) {
    case app::StartDecision::Kind::run: break;
    case app::StartDecision::Kind::handedOver: return 0;
    case app::StartDecision::Kind::alreadyRunning:
      std::fprintf(stderr, "%s\n", qPrintable(decision.message));
      return 0;
    case app::StartDecision::Kind::refused:
      std::fprintf(stderr, "%s\n", qPrintable(decision.message));
      return 1;
  }

  // Every screen draws its icons from the icon font: without it the program
  // does not start.
  if (const app::Failure* failure = app::IconFont::install().asFailure()) {
    std::fprintf(stderr, "%s\n", qPrintable(failure->error.message()));
    return 1;
  }
  // After the name: the application-data folder is named after it.
  loadProvisioningSettings();
  QQuickStyle::setStyle(QStringLiteral("Material"));

  // The long-lived services exist only once onboarding is done.
  app::VarnelApp root(app::PreferenceStore::shared(), launchLink, [] {
    return std::make_unique<app::ProgramServices>(app::PreferenceStore::shared(), app::FileSecureStore::shared(),
                                                  app::CredentialStore::shared());
  });
  QQmlApplicationEngine engine;
  app::attachToQml(engine, root);
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Varnel/Screens/AppWindow.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  root.start();
  if (app::LinkChannel* links = instance.channel()) {
    QObject::connect(links, &app::LinkChannel::linkReceived, &root, [&root](const QString& link) {
      app::WindowService::show();
      root.receiveLink(link);
    });
  }

  if (quitAfterStart) QTimer::singleShot(0, &application, &QCoreApplication::quit);
  return QApplication::exec();
}

}  // namespace
