// The system's requests to end the program as the watcher reports them on
// the event loop, what becomes of one that comes once the watcher has gone,
// and what a program started meanwhile inherits of it.

#include <gtest/gtest.h>

#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/quit_requests.h"
#include "platform/test_event_loop.h"

extern char** environ;

namespace app {
namespace {

using test::spinUntil;

// The pipes among the descriptors listed in `fdFolder`, by their links
// ("pipe:[N]").
QSet<QString> pipesOf(const QString& fdFolder) {
  QSet<QString> pipes;
  const QDir folder(fdFolder);
  for (const QString& name : folder.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
    char link[256] = {};
    const ssize_t n = ::readlink(QFile::encodeName(folder.filePath(name)).constData(), link, sizeof link - 1);
    if (n > 0 && QByteArrayView(link, n).startsWith("pipe:")) pipes.insert(QString::fromLatin1(link, n));
  }
  return pipes;
}

// As a desktop session starts a program: the quit signals at their default,
// whatever the shell that ran the tests had ignored. And the pipes the
// process had before anything of the watcher's was made.
struct StartedAsOnADesktop {
  StartedAsOnADesktop() {
    for (const int number : {SIGTERM, SIGHUP, SIGINT}) ::signal(number, SIG_DFL);
  }
  QSet<QString> pipesBefore = pipesOf(QStringLiteral("/proc/self/fd"));
} const started;

struct Watched {
  std::unique_ptr<QuitRequests> requests;
  QStringList causes;
};

void watch(Watched& watched) {
  QString problem;
  watched.requests = watchQuitRequests(&problem);
  ASSERT_NE(watched.requests, nullptr) << problem.toStdString();
  QObject::connect(watched.requests.get(), &QuitRequests::quitRequested,
                   [&watched](const QString& cause) { watched.causes << cause; });
}

TEST(QuitRequestsTest, EachQuitSignalIsReportedOnTheEventLoopAndTheProcessGoesOn) {
  struct Case {
    const char* name;
    std::vector<int> raised;
    QStringList causes;
  } cases[] = {
      {"SIGTERM", {SIGTERM}, {QStringLiteral("SIGTERM")}},
      {"SIGHUP", {SIGHUP}, {QStringLiteral("SIGHUP")}},
      {"SIGINT", {SIGINT}, {QStringLiteral("SIGINT")}},
      // Raised before the event loop reads: repeats come as one report.
      {"SIGTERM twice, then SIGINT", {SIGTERM, SIGTERM, SIGINT}, {QStringLiteral("SIGTERM"), QStringLiteral("SIGINT")}},
  };
  Watched watched;
  ASSERT_NO_FATAL_FAILURE(watch(watched));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watched.causes.clear();
    for (const int number : c.raised) ASSERT_EQ(::raise(number), 0);
    EXPECT_TRUE(watched.causes.isEmpty()) << "reported inside the handler";
    ASSERT_TRUE(spinUntil([&] { return watched.causes.size() >= c.causes.size(); }));
    EXPECT_EQ(watched.causes, c.causes);
  }
}

// Once the watcher is gone (the program's last clean-up), a request is
// taken and dropped: it neither ends the process nor reaches the next
// watcher.
TEST(QuitRequestsTest, ARequestOnceTheWatcherIsGoneIsDropped) {
  {
    Watched first;
    ASSERT_NO_FATAL_FAILURE(watch(first));
  }
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGHUP), 0);
  Watched next;
  ASSERT_NO_FATAL_FAILURE(watch(next));
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(spinUntil([&] { return !next.causes.isEmpty(); }));
  EXPECT_EQ(next.causes, QStringList{QStringLiteral("SIGINT")});
}

// A program started while the requests are watched holds none of the
// watcher's descriptors and none of its handlers.
TEST(QuitRequestsTest, AProgramStartedMeanwhileGetsNeitherTheHandlersNorThePipe) {
  Watched watched;
  ASSERT_NO_FATAL_FAILURE(watch(watched));
  QSet<QString> watchersPipes = pipesOf(QStringLiteral("/proc/self/fd")) - started.pipesBefore;
  ASSERT_FALSE(watchersPipes.isEmpty());

  QTemporaryDir dir;
  const QByteArray status = QFile::encodeName(dir.filePath(QStringLiteral("status")));
  const QByteArray fds = QFile::encodeName(dir.filePath(QStringLiteral("fds")));
  const auto run = [](std::vector<const char*> argv) {
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    int code = -1;
    if (started == 0 && ::waitpid(pid, &code, 0) == pid) return WIFEXITED(code) ? WEXITSTATUS(code) : -1;
    return -1;
  };
  // cp and find catch no signal themselves: what they show is what they
  // were started with.
  ASSERT_EQ(run({"cp", "/proc/self/status", status.constData()}), 0);
  ASSERT_EQ(run({"find", "/proc/self/fd/", "-mindepth", "1", "-maxdepth", "1", "-fprintf", fds.constData(), "%l\\n"}), 0);

  QFile statusFile(QFile::decodeName(status));
  ASSERT_TRUE(statusFile.open(QIODevice::ReadOnly));
  const QString text = QString::fromLatin1(statusFile.readAll());
  const qsizetype at = text.indexOf(QStringLiteral("SigCgt:\t"));
  ASSERT_GE(at, 0) << text.toStdString();
  const qulonglong caught = text.mid(at + 8, 16).toULongLong(nullptr, 16);
  for (const int number : {SIGTERM, SIGHUP, SIGINT}) {
    EXPECT_EQ(caught & (1ull << (number - 1)), 0u) << "signal " << number << " is caught in the child";
  }
  QFile fdsFile(QFile::decodeName(fds));
  ASSERT_TRUE(fdsFile.open(QIODevice::ReadOnly));
  const QString links = QString::fromLatin1(fdsFile.readAll());
  EXPECT_FALSE(links.isEmpty());
  for (const QString& pipe : watchersPipes) EXPECT_FALSE(links.contains(pipe)) << pipe.toStdString();
}

}  // namespace
}  // namespace app
