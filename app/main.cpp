#include <QApplication>

#include "core/app_info.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(app::applicationName());
  return QApplication::exec();
}
