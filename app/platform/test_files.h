#pragma once

// Helpers for the tests of the stores: they look at and prepare the files
// on disk the way another program (or an earlier run) would, and catch
// what a store logs.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

#include <linux/capability.h>
#include <grp.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace app::test {

// The file's bytes; empty when it cannot be read.
inline QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// Replaces the file with `data`; a failure fails the calling test.
inline void writeFile(const QString& path, const QByteArray& data) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  ASSERT_EQ(file.write(data), data.size()) << path.toStdString();
}

// While it lives, the calling thread is bound by file modes as any user is:
// run as root (as the tests are), it lays down the capabilities that let root
// read and search what its mode closes, and takes them up again at the end.
// Other threads keep theirs.
class FileModesBindThisThread {
 public:
  FileModesBindThisThread() {
    if (::syscall(SYS_capget, &_header, _saved) != 0) return;
    __user_cap_data_struct bound[2] = {_saved[0], _saved[1]};
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) bound[cap / 32].effective &= ~(1u << (cap % 32));
    _dropped = ::syscall(SYS_capset, &_header, bound) == 0;
  }
  ~FileModesBindThisThread() {
    if (_dropped) ::syscall(SYS_capset, &_header, _saved);
  }
  FileModesBindThisThread(const FileModesBindThisThread&) = delete;
  FileModesBindThisThread& operator=(const FileModesBindThisThread&) = delete;

 private:
  __user_cap_header_struct _header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct _saved[2]{};
  bool _dropped = false;
};

// Runs `work` in a child process as the user `uid` (of the group of the
// same number): 0 when it held, 1 when not, another value when the child
// did not get that far.
inline int exitStatusAs(uid_t uid, const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The warnings logged while `work` runs.
inline QStringList warningsOf(const std::function<void()>& work) {
  static QStringList* captured = nullptr;
  QStringList lines;
  captured = &lines;
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg && captured) captured->append(text);
      });
  work();
  qInstallMessageHandler(previous);
  captured = nullptr;
  return lines;
}

}  // namespace app::test
