#include "platform/quit_requests.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace app {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The write end of the handler's pipe. It is never closed, so the handler
// cannot write into a descriptor that was closed and handed to something
// else meanwhile.
std::atomic<int> gWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onQuitSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // A full pipe already holds requests enough: the byte is dropped.
  (void)!::write(gWriteEnd.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

QString causeName(int number) {
  switch (number) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGHUP: return QStringLiteral("SIGHUP");
    case SIGINT: return QStringLiteral("SIGINT");
    default: return QStringLiteral("signal %1").arg(number);
  }
}

// The read end of the pipe, made once per process together with the
// handlers; -1 when no pipe could be made, with the reason.
struct SignalPipe {
  int readEnd = -1;
  QString problem;
};

const SignalPipe& signalPipe() {
  static const SignalPipe made = [] {
    SignalPipe pipe;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe.problem = QStringLiteral("the quit signals cannot be watched: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
      return pipe;
    }
    gWriteEnd.store(ends[1]);
    pipe.readEnd = ends[0];
    for (const int number : kQuitSignals) {
      struct sigaction current {};
      if (::sigaction(number, nullptr, &current) != 0) continue;
      // Ignored by whoever started the program (nohup, a background job
      // of a shell): that choice stands.
      if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = onQuitSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(number, &action, nullptr);
    }
    return pipe;
  }();
  return made;
}

class SignalQuitRequests final : public QuitRequests {
 public:
  explicit SignalQuitRequests(int readEnd) : _readEnd(readEnd) {
    // What came while no watcher read belongs to no watcher.
    (void)takePending();
    _notifier = new QSocketNotifier(static_cast<qintptr>(_readEnd), QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &SignalQuitRequests::report);
  }

 private:
  // The causes of the requests waiting in the pipe, each once, in the order
  // they came.
  QStringList takePending() {
    QStringList causes;
    unsigned char bytes[64];
    for (;;) {
      const ssize_t n = ::read(_readEnd, bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return causes;
      for (ssize_t i = 0; i < n; ++i) {
        const QString cause = causeName(bytes[i]);
        if (!causes.contains(cause)) causes << cause;
      }
    }
  }

  void report() {
    const QPointer<SignalQuitRequests> self(this);
    for (const QString& cause : takePending()) {
      if (!self) return;
      emit quitRequested(cause);
    }
  }

  int _readEnd;
  QSocketNotifier* _notifier = nullptr;
};

}  // namespace

std::unique_ptr<QuitRequests> watchQuitRequests(QString* problem) {
  const SignalPipe& pipe = signalPipe();
  if (pipe.readEnd < 0) {
    if (problem) *problem = pipe.problem;
    return nullptr;
  }
  return std::make_unique<SignalQuitRequests>(pipe.readEnd);
}

}  // namespace app
