#pragma once

// The system's requests that the program end, which come from outside its
// window: on Linux the signals SIGTERM (a logout or shutdown, `kill PID`),
// SIGHUP (its terminal closed) and SIGINT (Ctrl-C). The program ends on
// each as it does on the tray's "Quit". A Windows build puts the console's
// control events and the session's end messages behind the same interface.
//
// On Linux the signal handler does nothing but write one byte, naming the
// signal, into a pipe that the watcher reads on the user-interface thread.
// The handler stays installed, and the pipe open, until the process ends:
// a signal that comes once the watcher is gone (while the program's last
// clean-up runs) is taken and dropped, so it never cuts that clean-up
// short. A signal that was ignored when the process started (nohup, a
// shell's background job) stays ignored. Both ends of the pipe close on
// exec, and exec puts caught signals back to their default, so programs
// started from this one inherit neither.

#include <QObject>
#include <QString>

#include <memory>

namespace app {

class QuitRequests : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~QuitRequests() override = default;

 signals:
  // On the thread that made the watcher; `cause` names the request
  // ("SIGTERM"). Every request is reported, also one that comes while the
  // program is already ending: the receiver decides what a repeat means.
  void quitRequested(const QString& cause);
};

// Watches this process's quit requests from now on, on the calling thread
// (the user-interface thread, whose event loop reads them). Null, with the
// reason in `problem`, when they cannot be watched; the signals then keep
// their default action.
std::unique_ptr<QuitRequests> watchQuitRequests(QString* problem = nullptr);

}  // namespace app
