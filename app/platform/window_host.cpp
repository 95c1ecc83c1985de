#include "platform/window_host.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <utility>

namespace app {
namespace {

// How often a window hidden to the tray checks that the tray is still there.
constexpr std::chrono::milliseconds kTrayWatchInterval{500};

struct HostState {
  std::function<bool()> hideOnClose;
  bool quitting = false;
};

// Shown, out of its minimised state, raised.
void bringUp(QWindow& window) {
  // A minimised window stays minimised through show() alone.
  window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
  window.show();
  window.raise();
}

// Turns a close of the window into a hide while the host says so, and
// brings a window hidden that way back once the host no longer says so
// (the tray it could come back through went away). It lives as the
// window's child, so it goes with the window.
class CloseToHide final : public QObject {
 public:
  CloseToHide(QWindow* window, std::shared_ptr<HostState> state)
      : QObject(window), _state(std::move(state)), _watch(new QTimer(this)) {
    _watch->setInterval(kTrayWatchInterval);
    connect(_watch, &QTimer::timeout, this, &CloseToHide::checkWayBack);
    window->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close || watched != parent()) return false;
    if (!hides()) return false;
    event->ignore();
    static_cast<QWindow*>(watched)->hide();
    _watch->start();
    return true;
  }

 private:
  bool hides() const { return !_state->quitting && _state->hideOnClose && _state->hideOnClose(); }

  void checkWayBack() {
    auto* window = static_cast<QWindow*>(parent());
    if (window->isVisible() || _state->quitting) {
      _watch->stop();
      return;
    }
    if (hides()) return;
    _watch->stop();
    bringUp(*window);
  }

  std::shared_ptr<HostState> _state;
  QTimer* _watch;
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
    bringUp(*_window);
    _window->requestActivate();
    return true;
  }

  bool windowShown() const override {
    return _window && _window->isVisible() && !(_window->windowStates() & Qt::WindowMinimized);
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
