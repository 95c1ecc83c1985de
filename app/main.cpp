#include <QApplication>
#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "components/icon_font.h"
#include "components/text_fonts.h"
#include "core/app_info.h"
#include "core/console.h"
#include "platform/app_folders.h"
#include "platform/gl_renderer.h"
#include "platform/link_channel.h"
#include "platform/quit_requests.h"
#include "platform/window_host.h"
#include "services/qr_uri_parser.h"
#include "services/tray_service.h"
#include "shell/qml_types.h"
#include "shell/varnel_app.h"
#include "ffi/library_loader.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "services/credential_store.h"
#include "services/provisioning_settings.h"
#include "services/vpn_service.h"
#include "view_models/program_services.h"

namespace {

// Qt's own options, which the application object takes out of the
// arguments itself: they are known here so that they are not refused, and
// kept out of the help. The first group takes a value.
constexpr const char* kQtValueOptions[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                           "qmljsdebugger", "qwindowgeometry", "qwindowicon", "qwindowtitle",
                                           "session", "display", "geometry", "style", "stylesheet"};
constexpr const char* kQtFlagOptions[] = {"reverse", "widgetcount"};

// What the command line asks for. It is read before the application object
// exists: --help, --version and a refused option need no display.
struct CommandLine {
  enum class Action { run, help, version, refuse };
  Action action = Action::run;
  // --headless runs without a display (for tests and servers).
  bool headless = false;
  // --quit-after-start leaves the event loop as soon as it runs, so a test
  // can see the whole start-up and shutdown succeed.
  bool quitAfterStart = false;
  // A platform named with -platform or -display stands in for the display
  // check.
  bool platformNamed = false;
  // The first argument of the link scheme: the desktop hands a deep link to
  // the program as an argument (see app/config/kelvravpn.desktop.in). Other
  // arguments that are not options are ignored, as an empty link is.
  QString link;
  QString helpText;
  QString error;
};

CommandLine readCommandLine(int argc, char* argv[]) {
  QCommandLineParser parser;
  // Qt's options are words after one dash (-platform), so ours may be too.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(
      QStringLiteral("Connects this computer to the KelvraVPN service.\nQt's standard options, such as "
                     "-platform and -style, are taken as well."));
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Shows these options and exits."));
  const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                   QStringLiteral("Shows the program's and the engine library's versions and exits."));
  const QCommandLineOption headless(QStringLiteral("headless"),
                                    QStringLiteral("Runs without a display and without a visible window."));
  const QCommandLineOption quitAfterStart(QStringLiteral("quit-after-start"),
                                          QStringLiteral("Quits as soon as the program is up."));
  parser.addOptions({help, version, headless, quitAfterStart});
  for (const char* name : kQtValueOptions) {
    QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  for (const char* name : kQtFlagOptions) {
    QCommandLineOption option(QString::fromLatin1(name));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  parser.addPositionalArgument(
      QStringLiteral("link"),
      QStringLiteral("An xxkelvra: link to import; a program already running for this user is handed it."),
      QStringLiteral("[link]"));

  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  CommandLine line;
  if (!parser.parse(arguments)) {
    line.action = CommandLine::Action::refuse;
    line.error = parser.errorText();
    return line;
  }
  if (parser.isSet(help)) {
    line.action = CommandLine::Action::help;
    // The usage line names the program from the application object.
    QCoreApplication named(argc, argv);
    line.helpText = parser.helpText();
  } else if (parser.isSet(version)) {
    line.action = CommandLine::Action::version;
  }
  line.headless = parser.isSet(headless);
  line.quitAfterStart = parser.isSet(quitAfterStart);
  line.platformNamed = parser.isSet(QStringLiteral("platform")) || parser.isSet(QStringLiteral("display"));
  for (const QString& argument : parser.positionalArguments()) {
    if (app::QrUriParser::matches(argument)) {
      line.link = argument.trimmed();
      break;
    }
  }
  return line;
}

// The engine's line of --version: its version, or why it could not be read.
QString engineVersionLine() {
  const QString name = QString::fromLatin1(app::kEngineLibraryName);
  if (std::optional<QString> version = app::getLibraryVersion()) {
    return QStringLiteral("engine library %1 %2").arg(name, *version);
  }
  app::Result<std::shared_ptr<app::EngineLibrary>> library = app::loadVarnelLibrary();
  if (const app::Failure* failure = library.asFailure()) {
    return QStringLiteral("engine library %1: not loaded (%2)").arg(name, failure->error.message());
  }
  return QStringLiteral("engine library %1: loaded, but it gives no version").arg(name);
}

// The provisioning values are a deployment setting. Without them the program
// still starts; what needs the backend then fails on its own, with a reason.
// Only whether they loaded, or why they are unusable, is logged: the file
// holds the backend's tokens and cipher phrases.
void loadProvisioningSettings() {
  bool found = false;
  app::Result<app::ProvisioningSettings> deployed = app::ProvisioningSettings::loadDeployed(&found);
  if (const app::Failure* failure = deployed.asFailure()) {
    qWarning("%s; starting without provisioning settings", qPrintable(failure->error.message()));
    // The start-up screen says why (a file missing, or one that cannot be
    // used), and that a manual configuration works.
    app::ProvisioningSettings::setUnavailableReason(failure->error.message(), found);
    return;
  }
  app::ProvisioningSettings::setCurrent(std::move(deployed.asSuccess()->value));
  qInfo("provisioning settings loaded");
}

// Qt Quick draws with OpenGL unless told otherwise. Where OpenGL is drawn
// by the processor, each frame redraws the whole window there, several
// cores while anything moves; the software scene graph repaints only what
// changed. A scene graph chosen in the environment stays. (Headless runs
// draw in software anyway.)
void chooseSceneGraph() {
  if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND")) return;
  const QString renderer = app::openGlRendererName();
  if (!app::isSoftwareRasterizer(renderer)) return;
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  qInfo("OpenGL is drawn in software here (%s): the windows are drawn by the software scene graph",
        qPrintable(renderer));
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

// Whether an argument is of the links' scheme: a link, or a text of the
// scheme in a form the program does not take (no "//"), which carries a
// payload all the same.
bool ofLinkScheme(const char* argument) {
  const QString scheme = app::kLinkPrefix.first(app::kLinkPrefix.indexOf(u':') + 1).toString();
  return QString::fromLocal8Bit(argument).trimmed().toLower().startsWith(scheme);
}

// A link on the command line carries a credential payload, and the
// process's arguments are readable by every local user (/proc/PID/cmdline):
// once read, each argument of the links' scheme is overwritten where the
// system keeps it.
void wipeLinkArguments(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && ofLinkScheme(argv[i])) std::memset(argv[i], 0, std::strlen(argv[i]));
  }
}

int run(int argc, char* argv[]) {
  const CommandLine line = readCommandLine(argc, argv);
  wipeLinkArguments(argc, argv);
  const QString programName = QFileInfo(QString::fromLocal8Bit(argc > 0 ? argv[0] : "")).fileName();
  switch (line.action) {
    case CommandLine::Action::run: break;
    case CommandLine::Action::refuse:
      std::fprintf(stderr, "%s: %s\nRun %s --help for the options.\n", qPrintable(programName),
                   qPrintable(line.error), qPrintable(programName));
      return 2;
    case CommandLine::Action::help:
      std::fputs(qPrintable(line.helpText), stdout);
      return 0;
    case CommandLine::Action::version: {
      // The engine is looked for beside the program, which needs the
      // application object for the program's folder, but no display.
      QCoreApplication versionOnly(argc, argv);
      std::printf("%s %s\n%s\n", qPrintable(app::applicationName()), qPrintable(app::VpnService::kAppVersion),
                  qPrintable(engineVersionLine()));
      return 0;
    }
  }

  // Before anything of the data folder is touched: a run as root with
  // another user's home (sudo -E), or as a user on a folder root made, would
  // take the files from their owner.
  QCoreApplication::setApplicationName(app::applicationName());
  if (const QString refusal = app::dataFolderRefusal(); !refusal.isEmpty()) {
    std::fprintf(stderr, "%s\n", qPrintable(refusal));
    return 1;
  }

  // Headless must pick the platform before the application object exists.
  if (line.headless) {
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  } else if (!line.platformNamed && !displayAvailable()) {
    std::fprintf(stderr, "no display available (DISPLAY and WAYLAND_DISPLAY are unset); "
                         "run with --headless to start without a window\n");
    return 2;
  }

  GuardedApplication application(argc, argv);
  // The tray's icon and menu are widgets: they go before the application
  // object, after everything made below that may still update them.
  struct TrayShutdown {
    ~TrayShutdown() { app::TrayService::shutdown(); }
  } trayShutdown;
  QApplication::setApplicationName(app::applicationName());
  // One instance per data folder: a later start hands its link to the
  // running one (or says why it could not) and ends.
  const QString launchLink = line.link;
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

  // A logout or shutdown, `kill`, a closed terminal or Ctrl-C end the
  // program as the tray's "Quit" does, once the root below can take them;
  // one that comes before waits in the watcher until the event loop runs.
  // Only the first request counts: one that comes while the program ends
  // leaves its clean-up to run whole, and each of the end's waits is
  // bounded.
  QString unwatched;
  const std::unique_ptr<app::QuitRequests> quitRequests = app::watchQuitRequests(&unwatched);
  if (!quitRequests) qWarning("%s", qPrintable(unwatched));
  bool ending = false;

  // Every screen draws its icons from the icon font: without it the program
  // does not start.
  if (const app::Failure* failure = app::IconFont::install().asFailure()) {
    std::fprintf(stderr, "%s\n", qPrintable(failure->error.message()));
    return 1;
  }
  // After the name: the application-data folder is named after it.
  loadProvisioningSettings();
  if (!line.headless) chooseSceneGraph();
  QQuickStyle::setStyle(QStringLiteral("Material"));
  app::TextFonts::pin();

  // The long-lived services exist only once onboarding is done.
  app::VarnelApp root(app::PreferenceStore::shared(), launchLink, [] {
    return std::make_unique<app::ProgramServices>(app::PreferenceStore::shared(), app::FileSecureStore::shared(),
                                                  app::CredentialStore::shared());
  });
  if (quitRequests) {
    QObject::connect(quitRequests.get(), &app::QuitRequests::quitRequested, &root,
                     [&root, &ending](const QString& cause) {
                       if (std::exchange(ending, true)) {
                         qInfo("%s: the program is already ending", qPrintable(cause));
                         return;
                       }
                       qInfo("%s: ending the program", qPrintable(cause));
                       root.quit();
                     });
  }
  QQmlApplicationEngine engine;
  app::attachToQml(engine, root);
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Varnel/Screens/AppWindow.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  // The window channel brings up this window alone; with a tray icon to
  // come back through, closing the window leaves the program running.
  app::WindowService::setHost(app::makeDesktopWindowHost(qobject_cast<QWindow*>(engine.rootObjects().first()),
                                                         [] { return app::TrayService::iconShown(); }));
  root.start();
  if (app::LinkChannel* links = instance.channel()) {
    QObject::connect(links, &app::LinkChannel::linkReceived, &root, [&root](const QString& link) {
      app::WindowService::show();
      root.receiveLink(link);
    });
    QObject::connect(links, &app::LinkChannel::showRequested, &root, [] { app::WindowService::show(); });
  }

  if (line.quitAfterStart) QTimer::singleShot(0, &application, &QCoreApplication::quit);
  const int exitCode = QApplication::exec();
  // The services still end (a session disconnects, the stores flush) under
  // the lock; a start meanwhile waits for it instead of finding a channel
  // that no longer takes links.
  instance.end();
  return exitCode;
}

}  // namespace
