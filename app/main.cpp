#include <QApplication>
#include <QByteArray>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include <cstring>

#include "core/app_info.h"

namespace {

bool hasFlag(int argc, char* argv[], const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

// The window until the screens exist: it proves the QML runtime and its
// modules load.
constexpr char kMainWindow[] = R"(
import QtQuick
import QtQuick.Window
Window {
  objectName: "mainWindow"
  width: 420
  height: 760
  visible: true
  title: Qt.application.name
}
)";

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

  QQmlApplicationEngine engine;
  engine.loadData(QByteArray(kMainWindow));
  if (engine.rootObjects().isEmpty()) return 1;

  if (quitAfterStart) QTimer::singleShot(0, &application, &QCoreApplication::quit);
  return QApplication::exec();
}
