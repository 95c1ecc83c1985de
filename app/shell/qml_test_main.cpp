// The main of the QML screen tests: a headless GUI application with the
// program's controls style around the GoogleTest run.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStyleHints>

#include <cstdio>

#include "components/icon_font.h"
#include "components/text_fonts.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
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
