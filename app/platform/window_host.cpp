#include "platform/window_host.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWindow>

#include <utility>

namespace app {
namespace {

struct HostState {
  std::function<bool()> hideOnClose;
  bool quitting = false;
};

// Turns a close of the window into a hide while the host says so. It lives
// as the window's child, so it goes with the window.
class CloseToHide final : public QObject {
 public:
  CloseToHide(QWindow* window, std::shared_ptr<HostState> state) : QObject(window), _state(std::move(state)) {
    window->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close || watched != parent()) return false;
    if (_state->quitting || !_state->hideOnClose || !_state->hideOnClose()) return false;
    event->ignore();
    static_cast<QWindow*>(watched)->hide();
    return true;
  }

 private:
  std::shared_ptr<HostState> _state;
};

class DesktopWindowHost final : public WindowHost {
 public:
  DesktopWindowHost(QWindow* window, std::function<bool()> hideOnClose)
      : _window(window), _state(std::make_shared<HostState>()) {
    _state->hideOnClose = std::move(hideOnClose);
    if (_window) _filter = new CloseToHide(_window, _state);
  }
  ~DesktopWindowHost() override { delete _filter.data(); }

  bool show() override {
    if (!_window) return false;
    // A minimised window stays minimised through show() alone.
    _window->setWindowStates(_window->windowStates() & ~Qt::WindowMinimized);
    _window->show();
    _window->raise();
    _window->requestActivate();
    return true;
  }

  bool quit() override {
    if (QCoreApplication::instance() == nullptr) return false;
    // The end of the event loop may close the window: that close is no
    // longer the user's.
    _state->quitting = true;
    QCoreApplication::quit();
    return true;
  }

 private:
  QPointer<QWindow> _window;
  QPointer<CloseToHide> _filter;
  std::shared_ptr<HostState> _state;
};

}  // namespace

std::unique_ptr<WindowHost> makeDesktopWindowHost(QWindow* window, std::function<bool()> hideOnClose) {
  return std::make_unique<DesktopWindowHost>(window, std::move(hideOnClose));
}

}  // namespace app
