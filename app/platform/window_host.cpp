#include "platform/window_host.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>

namespace app {
namespace {

class DesktopWindowHost final : public WindowHost {
 public:
  bool show() override {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
    const QList<QWindow*> windows = QGuiApplication::topLevelWindows();
    for (QWindow* window : windows) {
      if (window->transientParent() != nullptr) continue;
      window->show();
      window->raise();
      window->requestActivate();
    }
    return !windows.isEmpty();
  }

  bool quit() override {
    if (QCoreApplication::instance() == nullptr) return false;
    QCoreApplication::quit();
    return true;
  }
};

}  // namespace

std::unique_ptr<WindowHost> makeDesktopWindowHost() { return std::make_unique<DesktopWindowHost>(); }

}  // namespace app
