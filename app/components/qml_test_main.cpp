// The main of every QML test (the screens alone, the window through the
// router, the live sessions on screen): a headless graphical application
// drawn by the software renderer, with the program's controls style, fonts
// and icon font around the GoogleTest run.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStyleHints>

#include <cstdio>

#include "components/icon_font.h"
#include "components/text_fonts.h"

namespace {

// A warning of a screen's QML (a failed binding, an unknown property) fails
// the test that caused it.
void failOnQmlWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const bool fromScreen = message.contains(QLatin1String(".qml:")) ||
                          QString::fromUtf8(context.file ? context.file : "").endsWith(QLatin1String(".qml"));
  if (type != QtDebugMsg && type != QtInfoMsg && fromScreen) {
    ADD_FAILURE() << "QML: " << message.toStdString();
  }
  fprintf(stderr, "%s\n", qPrintable(message));
}

}  // namespace

int main(int argc, char** argv) {
  qInstallMessageHandler(failOnQmlWarnings);
  // Pictures are taken on a real display (under Xvfb) with the normal
  // renderer, which also draws the controls' shader effects; the tests run
  // headless with the software renderer.
  if (qEnvironmentVariableIsEmpty("VARNEL_SCREENSHOT_DIR")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
  QGuiApplication application(argc, argv);
  // The mouse hovers controls as on a desktop (the headless platform says
  // it would not).
  QGuiApplication::styleHints()->setUseHoverEffects(true);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  app::TextFonts::pin();
  if (const app::Failure* failure = app::IconFont::install().asFailure()) {
    fprintf(stderr, "%s\n", qPrintable(failure->error.message()));
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
