#include "platform/link_channel.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/gtest_qt_printers.h"
#include "platform/test_event_loop.h"
#include "platform/test_files.h"

namespace app {
namespace {

constexpr uid_t kNobody = 65534;

// Runs `work` on another thread while the event loop of this one keeps
// running (the channel's receiving end lives on it) until the work is done.
// The receiver is never starved by a join that comes too early.
void runBesideEventLoop(const std::function<void()>& work) {
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    work();
    finished = true;
  });
  EXPECT_TRUE(test::spinUntil([&] { return finished.load(); }, 30000));
  worker.join();
}

// Sends from another thread so that the receiving event loop keeps running.
VoidResult sendFromThread(const QString& link, const QString& path) {
  std::optional<VoidResult> sent;
  runBesideEventLoop([&] { sent = LinkChannel::send(link, path); });
  return *sent;
}

QString messageOf(const VoidResult& result) {
  return result.isFailure() ? result.errorOrNull()->message() : QStringLiteral("(sent)");
}

class LinkChannelTest : public ::testing::Test {
 protected:
  QString socketPath() const { return folder.filePath(LinkChannel::kSocketName); }
  // Where the instance on the data folder `folder` listens in `folder`.
  QString instanceSocketPath() const { return folder.filePath(ProgramInstance::socketNameFor(folder.path())); }
  QTemporaryDir folder;  // 0700
};

sockaddr_un addressOf(const QString& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray native = QFile::encodeName(path);
  std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));
  return address;
}

// A client connection made with the raw socket calls, non-blocking.
int connectRaw(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Whether the other end has closed the connection (what is pending to read
// is read and dropped).
bool closedByPeer(int fd) {
  char buffer[256];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return true;
    if (got < 0) return errno != EAGAIN && errno != EINTR;
  }
}

TEST_F(LinkChannelTest, LinksReachTheRunningInstanceAndOthersAreDropped) {
  LinkChannel channel(socketPath());
  ASSERT_TRUE(channel.listen());
  QSignalSpy received(&channel, &LinkChannel::linkReceived);
  QSignalSpy shown(&channel, &LinkChannel::showRequested);

  struct Case {
    const char* name;
    QString text;
    bool accepted;
  } cases[] = {
      {"link", QStringLiteral("xxkelvra://abc+/=="), true},
      {"link with blanks", QStringLiteral("  xxkelvra://x  "), true},
      {"link of the largest size", QStringLiteral("xxkelvra://") + QString(LinkChannel::kMaxLinkBytes - 11, u'a'),
       true},
      {"other scheme", QStringLiteral("https://example.invalid/"), false},
      {"plain text", QStringLiteral("hello"), false},
      {"too long", QStringLiteral("xxkelvra://") + QString(LinkChannel::kMaxLinkBytes, u'a'), false},
      {"two lines", QStringLiteral("xxkelvra://a\nxxkelvra://b"), false},
  };
  for (const Case& c : cases) {
    received.clear();
    const VoidResult sent = sendFromThread(c.text, socketPath());
    // The sender learns whether the link was taken.
    EXPECT_EQ(sent.isSuccess(), c.accepted) << c.name << ": " << messageOf(sent).toStdString();
    test::spinUntil([&] { return !received.isEmpty(); }, c.accepted ? 3000 : 200);
    EXPECT_EQ(received.size(), c.accepted ? 1 : 0) << c.name;
    if (c.accepted && !received.isEmpty()) {
      EXPECT_EQ(received[0][0].toString(), c.text.trimmed()) << c.name;
    }
  }
  EXPECT_TRUE(shown.isEmpty());
  EXPECT_FALSE(LinkChannel::send(QStringLiteral("xxkelvra://a"), folder.filePath(QStringLiteral("none"))).isSuccess());

  // The one other line taken asks for the window, and is no link.
  received.clear();
  std::optional<VoidResult> asked;
  runBesideEventLoop([&] { asked = LinkChannel::requestShow(socketPath()); });
  EXPECT_TRUE(asked->isSuccess()) << messageOf(*asked).toStdString();
  EXPECT_TRUE(test::spinUntil([&] { return !shown.isEmpty(); }, 3000));
  EXPECT_EQ(shown.size(), 1);
  EXPECT_TRUE(received.isEmpty());
}

TEST_F(LinkChannelTest, AnUnterminatedFloodIsCutOff) {
  LinkChannel channel(socketPath());
  ASSERT_TRUE(channel.listen());
  QSignalSpy received(&channel, &LinkChannel::linkReceived);
  bool cut = false;
  runBesideEventLoop([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(socketPath());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    const std::vector<char> chunk(8192, 'x');
    for (int i = 0; i < 64; ++i) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
        cut = true;
        break;
      }
    }
    if (!cut) {
      pollfd entry{fd, POLLIN, 0};
      cut = ::poll(&entry, 1, 3000) == 1 && closedByPeer(fd);
    }
    ::close(fd);
  });
  EXPECT_TRUE(cut);
  EXPECT_TRUE(received.isEmpty());
}

// A connection that never completes its line holds its place only until
// its deadline; beyond the cap, connections wait and are served later, so a
// flood of idle connections neither exhausts the descriptors nor keeps a
// link out for good.
TEST_F(LinkChannelTest, IdleConnectionsAreCappedAndCutAtTheirDeadline) {
  LinkChannel::Limits limits;
  limits.connectionDeadline = std::chrono::milliseconds(300);
  limits.maxOpenConnections = 3;
  LinkChannel channel(socketPath(), limits);
  ASSERT_TRUE(channel.listen());
  QSignalSpy received(&channel, &LinkChannel::linkReceived);

  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(connectRaw(socketPath()));
    ASSERT_EQ(::send(idle.back(), "xxkelvra://half", 15, MSG_NOSIGNAL), 15);
  }
  int mostOpen = 0;
  auto allCut = [&] {
    mostOpen = std::max(mostOpen, channel.openConnections());
    for (int fd : idle) {
      if (!closedByPeer(fd)) return false;
    }
    return true;
  };
  EXPECT_TRUE(test::spinUntil(allCut, 10000));
  EXPECT_EQ(mostOpen, limits.maxOpenConnections);
  for (int fd : idle) ::close(fd);

  const VoidResult sent = sendFromThread(QStringLiteral("xxkelvra://after"), socketPath());
  EXPECT_TRUE(sent.isSuccess()) << messageOf(sent).toStdString();
  EXPECT_TRUE(test::spinUntil([&] { return received.size() == 1; }, 3000));
  EXPECT_TRUE(test::spinUntil([&] { return channel.openConnections() == 0; }, 3000));
}

// The descriptors that are left, used up, and given back at the end.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &_saved);
    int highest = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
      highest = std::max(highest, entry.toInt());
    }
    rlimit lowered = _saved;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 8);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) _taken.push_back(fd);
  }
  ~DescriptorExhaustion() {
    for (int fd : _taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &_saved);
  }

 private:
  rlimit _saved{};
  std::vector<int> _taken;
};

TEST_F(LinkChannelTest, TheChannelListensAgainAfterRunningOutOfDescriptors) {
  LinkChannel::Limits limits;
  limits.retryDelay = std::chrono::milliseconds(50);
  LinkChannel channel(socketPath(), limits);
  ASSERT_TRUE(channel.listen());
  QSignalSpy received(&channel, &LinkChannel::linkReceived);

  const int waiting = connectRaw(socketPath());
  ASSERT_EQ(::send(waiting, "xxkelvra://waited\n", 18, MSG_NOSIGNAL), 18);
  {
    DescriptorExhaustion exhausted;
    // Accepting fails meanwhile, more than once.
    test::spinUntil([] { return false; }, 300);
  }
  EXPECT_TRUE(QFileInfo::exists(socketPath()));
  EXPECT_TRUE(test::spinUntil([&] { return received.size() == 1; }, 3000));
  ::close(waiting);
  const VoidResult sent = sendFromThread(QStringLiteral("xxkelvra://later"), socketPath());
  EXPECT_TRUE(sent.isSuccess()) << messageOf(sent).toStdString();
  EXPECT_TRUE(test::spinUntil([&] { return received.size() == 2; }, 3000));
}

// A listen that fails (here a folder stands at the socket's path) is tried
// again on its own, with nothing but time passing.
TEST_F(LinkChannelTest, AFailedListenIsTriedAgain) {
  ASSERT_TRUE(QDir().mkpath(socketPath() + QStringLiteral("/in the way")));
  LinkChannel::Limits limits;
  limits.retryDelay = std::chrono::milliseconds(50);
  LinkChannel channel(socketPath(), limits);
  QString error;
  EXPECT_FALSE(channel.listen(&error));
  EXPECT_TRUE(error.startsWith(socketPath())) << error.toStdString();
  test::spinUntil([] { return false; }, 200);  // failing again meanwhile
  EXPECT_FALSE(channel.isListening());
  ASSERT_TRUE(QDir(socketPath()).removeRecursively());
  ASSERT_TRUE(test::spinUntil([&] { return channel.isListening(); }, 10000));
  QSignalSpy received(&channel, &LinkChannel::linkReceived);
  const VoidResult sent = sendFromThread(QStringLiteral("xxkelvra://retried"), socketPath());
  EXPECT_TRUE(sent.isSuccess()) << messageOf(sent).toStdString();
  EXPECT_TRUE(test::spinUntil([&] { return received.size() == 1; }, 3000));
}

// ---- another local user ----

// A listener of the user nobody at `path`, in a child process. It reports
// through the pipe how many bytes it received from the one connection it
// took (-1 when none came within `waitMs`).
class ForeignListener {
 public:
  ForeignListener(const QString& path, int waitMs) {
    int ready[2];
    int report[2];
    if (::pipe(ready) != 0 || ::pipe(report) != 0) ADD_FAILURE() << "pipe";
    const sockaddr_un address = addressOf(path);
    _child = ::fork();
    if (_child == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::chmod(address.sun_path, 0777) != 0 || ::listen(fd, 4) != 0) {
        ::_exit(4);
      }
      (void)!::write(ready[1], "r", 1);
      int count = -1;
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, waitMs) == 1) {
        const int peer = ::accept(fd, nullptr, nullptr);
        count = 0;
        char buffer[512];
        pollfd data{peer, POLLIN, 0};
        while (::poll(&data, 1, 2000) == 1) {
          const ssize_t got = ::read(peer, buffer, sizeof buffer);
          if (got <= 0) break;
          count += static_cast<int>(got);
        }
      }
      (void)!::write(report[1], &count, sizeof count);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    _report = report[0];
    char byte = 0;
    _listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~ForeignListener() {
    if (_report >= 0) ::close(_report);
    if (_child > 0) ::waitpid(_child, nullptr, 0);
  }
  bool listening() const { return _listening; }
  // Bytes the listener received; blocks until the child reports.
  int receivedBytes() {
    int count = -2;
    if (::read(_report, &count, sizeof count) != sizeof count) return -2;
    return count;
  }

 private:
  pid_t _child = -1;
  int _report = -1;
  bool _listening = false;
};

// Runs `work` in a child process of the user nobody (see exitStatusAs).
int asNobody(const std::function<bool()>& work) { return test::exitStatusAs(kNobody, work); }

// A folder every user may write to, as a shared temporary folder is.
QString sharedFolder(const QTemporaryDir& base) {
  const QString path = base.filePath(QStringLiteral("shared"));
  QDir().mkpath(path);
  ::chmod(QFile::encodeName(path).constData(), 0777);
  ::chmod(QFile::encodeName(base.path()).constData(), 0755);
  return path;
}

TEST_F(LinkChannelTest, ASenderRefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const QString path = sharedFolder(folder) + QStringLiteral("/planted");
  ForeignListener planted(path, 5000);
  ASSERT_TRUE(planted.listening());
  const VoidResult sent = LinkChannel::send(QStringLiteral("xxkelvra://credentials"), path);
  ASSERT_TRUE(sent.isFailure());
  EXPECT_TRUE(messageOf(sent).contains(QStringLiteral("runs as user 65534, not as this user")))
      << messageOf(sent).toStdString();
  EXPECT_EQ(planted.receivedBytes(), 0);
}

// Whatever has the socket's name when the program starts, the instance
// listens on a socket of its own, its lock file names it, and a later start
// hands its link over: another user's socket is replaced, a folder (with
// what it holds) is left alone and the socket goes beside it.
TEST_F(LinkChannelTest, AStartWhereSomethingHasTheSocketsNameRunsWithItsOwnChannel) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const QString& socket, std::optional<ForeignListener>& planted)> place;
    QString listensAt;  // beside the socket's name, or at it when empty
  } cases[] = {
      {"another user's socket", true,
       [](const QString& socket, std::optional<ForeignListener>& planted) {
         planted.emplace(socket, 500);
         ASSERT_TRUE(planted->listening());
       },
       QString()},
      {"a folder", false,
       [](const QString& socket, std::optional<ForeignListener>&) {
         ASSERT_TRUE(QDir().mkdir(socket));
         test::writeFile(socket + QStringLiteral("/kept"), "the user's");
       },
       QStringLiteral("-2")},
      {"two folders", false,
       [](const QString& socket, std::optional<ForeignListener>&) {
         ASSERT_TRUE(QDir().mkdir(socket));
         ASSERT_TRUE(QDir().mkdir(socket + QStringLiteral("-2")));
       },
       QStringLiteral("-3")},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QString shared = sharedFolder(base);
    const QString socket = shared + QLatin1Char('/') + ProgramInstance::socketNameFor(shared);
    std::optional<ForeignListener> planted;
    c.place(socket, planted);
    ProgramInstance instance(shared, shared);
    const StartDecision decision = instance.start(QString());
    ASSERT_EQ(decision.kind, StartDecision::Kind::run) << c.name;
    ASSERT_NE(instance.channel(), nullptr) << c.name;
    EXPECT_TRUE(instance.channel()->isListening()) << c.name << ": " << decision.notes.join(QStringLiteral("; ")).toStdString();
    EXPECT_EQ(instance.channel()->socketPath(), socket + c.listensAt) << c.name;
    QSignalSpy received(instance.channel(), &LinkChannel::linkReceived);
    ProgramInstance later(shared, shared);
    std::optional<StartDecision> decided;
    runBesideEventLoop([&] { decided = later.start(QStringLiteral("xxkelvra://mine")); });
    const StartDecision handed = *decided;
    EXPECT_EQ(handed.kind, StartDecision::Kind::handedOver) << c.name << ": " << handed.message.toStdString();
    EXPECT_TRUE(test::spinUntil([&] { return received.size() == 1; }, 3000)) << c.name;
    if (planted) {
      EXPECT_EQ(planted->receivedBytes(), -1) << c.name;
    }
    if (!c.listensAt.isEmpty()) {
      EXPECT_TRUE(QFileInfo(socket).isDir()) << c.name;
    }
  }
}

TEST_F(LinkChannelTest, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LinkChannel channel(socketPath());
  ASSERT_TRUE(channel.listen());
  QSignalSpy received(&channel, &LinkChannel::linkReceived);
  const pid_t child = ::fork();
  if (child == 0) {
    // The user "nobody"; the channel refuses it whether the folder, the
    // socket's mode or the peer check stops it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    ::_exit(LinkChannel::send(QStringLiteral("xxkelvra://intruder"), socketPath(), std::chrono::milliseconds(1000))
                    .isSuccess()
                ? 0
                : 1);
  }
  ASSERT_GT(child, 0);
  test::spinUntil([&] { return !received.isEmpty(); }, 1500);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(received.isEmpty());
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// ---- the private folder ----

// Sets an environment variable for one scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::optional<QByteArray>& value) : _name(name) {
    if (qEnvironmentVariableIsSet(name)) _saved = qgetenv(name);
    if (value) {
      qputenv(name, *value);
    } else {
      qunsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (_saved) {
      qputenv(_name, *_saved);
    } else {
      qunsetenv(_name);
    }
  }

 private:
  const char* _name;
  std::optional<QByteArray> _saved;
};

int modeOf(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

TEST(LinkChannelFolderTest, IsTheUsersPrivateRuntimeFolderOrAPrivateFolderOfItsOwn) {
  struct Case {
    const char* name;
    bool needsRoot;
    // Prepares the base folder; answers XDG_RUNTIME_DIR (none: unset).
    std::function<std::optional<QByteArray>(const QString& base)> prepare;
    const char* expected;  // "runtime", "own" or "data"
    const char* problem;   // a part of the problem text, "" for none
  };
  const QString own = QStringLiteral("kelvravpn-%1").arg(::geteuid());
  auto folder = [](const QString& path, int mode, uid_t owner = ::geteuid()) {
    QDir().mkpath(path);
    ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
    if (owner != ::geteuid()) (void)!::chown(QFile::encodeName(path).constData(), owner, owner);
    return QFile::encodeName(path);
  };
  const Case cases[] = {
      {"private runtime folder", false, [&](const QString& b) { return std::optional(folder(b + "/run", 0700)); },
       "runtime", ""},
      {"no runtime folder", false, [](const QString&) { return std::optional<QByteArray>(); }, "own", ""},
      {"runtime folder open to others", false,
       [&](const QString& b) { return std::optional(folder(b + "/run", 0755)); }, "own",
       "open to other users (mode 0755)"},
      {"relative runtime folder", false, [](const QString&) { return std::optional(QByteArray("run")); }, "own",
       "not an absolute path"},
      {"runtime folder of another user", true,
       [&](const QString& b) { return std::optional(folder(b + "/run", 0700, kNobody)); }, "own",
       "owned by user 65534"},
      {"own folder left open is mended", false,
       [&](const QString& b) {
         folder(b + "/tmp/" + own, 0777);
         return std::optional<QByteArray>();
       },
       "own", ""},
      {"own folder taken by another user", true,
       [&](const QString& b) {
         folder(b + "/tmp/" + own, 0700, kNobody);
         return std::optional<QByteArray>();
       },
       "data", "owned by user 65534"},
      {"own folder is a link", false,
       [&](const QString& b) {
         folder(b + "/elsewhere", 0700);
         QFile::link(b + "/elsewhere", b + "/tmp/" + own);
         return std::optional<QByteArray>();
       },
       "data", "not a folder"},
      // With the socket's name the path would not fit a socket address
      // (108 bytes), or could not be written into the lock file as a line.
      {"runtime folder too long for the socket", false,
       [&](const QString& b) { return std::optional(folder(b + "/run-" + QString(70, u'r'), 0700)); }, "own",
       "too long for the socket's path"},
      {"runtime folder with a line break", false,
       [&](const QString& b) { return std::optional(folder(b + "/run\nbreak", 0700)); }, "own",
       "holds a line break"},
      {"own folder taken and the data folder's left open", true,
       [&](const QString& b) {
         folder(b + "/tmp/" + own, 0777, kNobody);
         folder(b + "/data/link_channel_test/run", 0777);
         return std::optional<QByteArray>();
       },
       "data", "owned by user 65534"},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    QTemporaryDir base;
    QDir().mkpath(base.filePath(QStringLiteral("tmp")));
    ScopedEnvironment tmp("TMPDIR", QFile::encodeName(base.filePath(QStringLiteral("tmp"))));
    ScopedEnvironment data("XDG_DATA_HOME", QFile::encodeName(base.filePath(QStringLiteral("data"))));
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.prepare(base.path()));
    const RuntimeFolder found = privateRuntimeFolder(QStringLiteral("kelvravpn-links-fe00-1c2d3e4f"));
    const QString expected = QString::fromLatin1(c.expected) == QLatin1String("runtime") ? base.filePath("run")
                             : QString::fromLatin1(c.expected) == QLatin1String("own")
                                 ? base.filePath("tmp/" + own)
                                 : base.filePath(QStringLiteral("data/link_channel_test/run"));
    EXPECT_EQ(found.path, expected) << c.name;
    if (!found.path.isEmpty()) {
      EXPECT_EQ(modeOf(found.path), 0700) << c.name;
    }
    if (*c.problem) {
      EXPECT_TRUE(found.problem.contains(QLatin1String(c.problem))) << c.name << ": " << found.problem.toStdString();
    } else {
      EXPECT_EQ(found.problem, QString()) << c.name;
    }
  }
}

// ---- which start runs ----

// The environment of one start: its temporary and runtime folders, below a
// base that stands for the machine.
struct StartEnvironment {
  const char* tmp;      // below the base
  const char* runtime;  // below the base; null: XDG_RUNTIME_DIR unset
};

// Starts `instance` with the data folder below `base` (XDG_DATA_HOME) in
// `environment`. A later start runs on another thread while the event loop
// of this one keeps running, for the instance of this process that may
// take the link; the first one here, where its channel will live.
enum class Start { first, later };
StartDecision startIn(ProgramInstance& instance, const QTemporaryDir& base, const StartEnvironment& environment,
                      Start which, const QString& link = QString()) {
  const auto below = [&](const char* name) { return QFile::encodeName(base.filePath(QString::fromLatin1(name))); };
  QDir().mkpath(base.filePath(QString::fromLatin1(environment.tmp)));
  std::optional<QByteArray> runtime;
  if (environment.runtime) {
    QDir().mkpath(base.filePath(QString::fromLatin1(environment.runtime)));
    ::chmod(below(environment.runtime).constData(), 0700);
    runtime = below(environment.runtime);
  }
  ScopedEnvironment tmpdir("TMPDIR", below(environment.tmp));
  ScopedEnvironment data("XDG_DATA_HOME", below("data"));
  ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime);
  if (which == Start::first) return instance.start(link);
  std::optional<StartDecision> decision;
  runBesideEventLoop([&] { decision = instance.start(link); });
  return *decision;
}

// The lock is the data folder's: a later start on it, in whatever
// environment, finds the running instance's channel from there and never
// runs beside it.
TEST(LinkChannelFolderTest, OneInstancePerDataFolderWhateverTheEnvironment) {
  struct Case {
    const char* name;
    StartEnvironment first;
    StartEnvironment later;
  } cases[] = {
      {"runtime folder, then none", {"tmp", "run"}, {"tmp", nullptr}},
      {"no runtime folder, then one", {"tmp", nullptr}, {"tmp", "run"}},
      {"another runtime folder", {"tmp", "run"}, {"tmp", "run2"}},
      {"another temporary folder", {"tmp", nullptr}, {"tmp2", nullptr}},
  };
  for (const Case& c : cases) {
    QTemporaryDir base;
    ProgramInstance first;
    ASSERT_EQ(startIn(first, base, c.first, Start::first).kind, StartDecision::Kind::run) << c.name;
    ASSERT_NE(first.channel(), nullptr) << c.name;
    QSignalSpy received(first.channel(), &LinkChannel::linkReceived);

    ProgramInstance plain;
    const StartDecision withoutLink = startIn(plain, base, c.later, Start::later);
    EXPECT_EQ(withoutLink.kind, StartDecision::Kind::alreadyRunning) << c.name;
    EXPECT_EQ(plain.channel(), nullptr) << c.name;
    ProgramInstance linked;
    const StartDecision withLink = startIn(linked, base, c.later, Start::later, QStringLiteral("xxkelvra://handed"));
    EXPECT_EQ(withLink.kind, StartDecision::Kind::handedOver) << c.name << ": " << withLink.message.toStdString();
    EXPECT_EQ(linked.channel(), nullptr) << c.name;
    EXPECT_TRUE(test::spinUntil([&] { return received.size() == 1; }, 3000)) << c.name;
  }
}

// Without a runtime folder, another local user who makes the folder name of
// the temporary folder first still cannot make a second instance run, and
// neither can they by deleting it again before the next start.
TEST(LinkChannelFolderTest, AnotherUserTakingTheSharedFolderNameStartsNoSecondInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  QTemporaryDir base;
  const QString tmp = base.filePath(QStringLiteral("tmp"));
  ASSERT_TRUE(QDir().mkpath(tmp));
  ::chmod(QFile::encodeName(base.path()).constData(), 0755);
  ::chmod(QFile::encodeName(tmp).constData(), 01777);
  const QByteArray taken = QFile::encodeName(tmp + QStringLiteral("/kelvravpn-%1").arg(::geteuid()));
  ASSERT_EQ(asNobody([&] { return ::mkdir(taken.constData(), 0777) == 0 && ::chmod(taken.constData(), 0777) == 0; }),
            0);

  const StartEnvironment noRuntime{"tmp", nullptr};
  ProgramInstance first;
  const StartDecision running = startIn(first, base, noRuntime, Start::first);
  ASSERT_EQ(running.kind, StartDecision::Kind::run);
  const QString notes = running.notes.join(u' ');
  EXPECT_TRUE(notes.contains(QStringLiteral("owned by user 65534"))) << notes.toStdString();
  ASSERT_NE(first.channel(), nullptr);
  EXPECT_TRUE(first.channel()->socketPath().startsWith(base.filePath(QStringLiteral("data/"))));
  QSignalSpy received(first.channel(), &LinkChannel::linkReceived);
  ProgramInstance second;
  const StartDecision later = startIn(second, base, noRuntime, Start::later);
  EXPECT_EQ(later.kind, StartDecision::Kind::alreadyRunning) << later.message.toStdString();
  EXPECT_EQ(second.channel(), nullptr);
  // Nothing of the program went into the folder the other user made.
  EXPECT_TRUE(QDir(QFile::decodeName(taken)).isEmpty());

  // The other user deletes the folder: the next start makes its own there,
  // and still finds the running instance.
  ASSERT_EQ(asNobody([&] { return ::rmdir(taken.constData()) == 0; }), 0);
  ProgramInstance third;
  const StartDecision again = startIn(third, base, noRuntime, Start::later);
  EXPECT_EQ(again.kind, StartDecision::Kind::alreadyRunning) << again.message.toStdString();
  EXPECT_EQ(third.channel(), nullptr);
  ProgramInstance fourth;
  const StartDecision handed = startIn(fourth, base, noRuntime, Start::later, QStringLiteral("xxkelvra://after"));
  EXPECT_EQ(handed.kind, StartDecision::Kind::handedOver) << handed.message.toStdString();
  EXPECT_TRUE(test::spinUntil([&] { return received.size() == 1; }, 3000));
}

// The running instance looks after its socket: once it is gone (a cleaner
// of the temporary folder, its folder removed) or something else has its
// name (a file, another user's socket, the folder taken by another user),
// the instance listens again in a private folder of its own, found where
// its start looked (beside a folder that took its name), and its lock file
// names the place: a later start hands its link over, and nothing of the
// link reaches another user.
TEST(LinkChannelFolderTest, ARunningInstanceListensAgainOnceItsSocketIsGoneOrTaken) {
  struct Case {
    const char* name;
    bool needsRoot;
    StartEnvironment environment;
    // Takes the socket at `socket` from the running instance; what it
    // plants of another user lives in `planted`.
    std::function<void(const QString& socket, const QString& shared, std::optional<ForeignListener>& planted)> take;
    enum class Where { samePath, beside, dataFolder } where;  // where it listens again
  };
  using Where = Case::Where;
  const auto removeFolder = [](const QString& socket, const QString&, std::optional<ForeignListener>&) {
    ASSERT_TRUE(QDir(QFileInfo(socket).path()).removeRecursively());
  };
  const Case cases[] = {
      {"socket deleted", false, {"tmp", nullptr},
       [](const QString& socket, const QString&, std::optional<ForeignListener>&) {
         ASSERT_TRUE(QFile::remove(socket));
       },
       Where::samePath},
      {"socket deleted from the runtime folder", false, {"tmp", "run"},
       [](const QString& socket, const QString&, std::optional<ForeignListener>&) {
         ASSERT_TRUE(QFile::remove(socket));
       },
       Where::samePath},
      {"its folder removed", false, {"tmp", nullptr}, removeFolder, Where::samePath},
      {"a file in its place", false, {"tmp", nullptr},
       [](const QString& socket, const QString&, std::optional<ForeignListener>&) {
         ASSERT_TRUE(QFile::remove(socket));
         test::writeFile(socket, "not a socket");
       },
       Where::samePath},
      // A folder is not removed with what it holds: the socket goes beside it.
      {"a folder in its place", false, {"tmp", nullptr},
       [](const QString& socket, const QString&, std::optional<ForeignListener>&) {
         ASSERT_TRUE(QFile::remove(socket));
         ASSERT_TRUE(QDir().mkdir(socket));
         test::writeFile(socket + QStringLiteral("/kept"), "the user's");
       },
       Where::beside},
      {"a socket of another user in its place", true, {"tmp", nullptr},
       [](const QString& socket, const QString& shared, std::optional<ForeignListener>& planted) {
         planted.emplace(shared + QStringLiteral("/theirs"), 1000);
         ASSERT_TRUE(planted->listening());
         ASSERT_EQ(::rename(QFile::encodeName(shared + QStringLiteral("/theirs")).constData(),
                            QFile::encodeName(socket).constData()),
                   0);
       },
       Where::samePath},
      {"its folder taken by another user", true, {"tmp", nullptr},
       [&](const QString& socket, const QString& shared, std::optional<ForeignListener>& planted) {
         removeFolder(socket, shared, planted);
         const QByteArray folder = QFile::encodeName(QFileInfo(socket).path());
         ASSERT_EQ(asNobody([&] { return ::mkdir(folder.constData(), 0777) == 0 && ::chmod(folder.constData(), 0777) == 0; }),
                   0);
         planted.emplace(socket, 1000);
         ASSERT_TRUE(planted->listening());
       },
       Where::dataFolder},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    QTemporaryDir base;
    // A shared temporary folder, as /tmp is.
    const QString tmp = base.filePath(QString::fromLatin1(c.environment.tmp));
    ASSERT_TRUE(QDir().mkpath(tmp));
    ::chmod(QFile::encodeName(base.path()).constData(), 0755);
    ::chmod(QFile::encodeName(tmp).constData(), 01777);
    LinkChannel::Limits watched;
    watched.socketCheck = std::chrono::milliseconds(50);
    ProgramInstance first(QString(), QString(), watched);
    ASSERT_EQ(startIn(first, base, c.environment, Start::first).kind, StartDecision::Kind::run) << c.name;
    ASSERT_NE(first.channel(), nullptr) << c.name;
    const QString socket = first.channel()->socketPath();
    ASSERT_TRUE(socket.startsWith(base.path())) << c.name;
    QSignalSpy received(first.channel(), &LinkChannel::linkReceived);

    std::optional<ForeignListener> planted;
    c.take(socket, sharedFolder(base), planted);
    ProgramInstance later;
    const StartDecision handed = startIn(later, base, c.environment, Start::later, QStringLiteral("xxkelvra://after"));
    EXPECT_EQ(handed.kind, StartDecision::Kind::handedOver) << c.name << ": " << handed.message.toStdString();
    EXPECT_TRUE(test::spinUntil([&] { return received.size() == 1; }, 3000)) << c.name;

    const QString now = first.channel()->socketPath();
    if (c.where == Where::dataFolder) {
      EXPECT_TRUE(now.startsWith(base.filePath(QStringLiteral("data/")))) << c.name << ": " << now.toStdString();
    } else {
      EXPECT_EQ(now, c.where == Where::beside ? socket + QStringLiteral("-2") : socket) << c.name;
    }
    // The socket is the user's alone, in a folder of the user's alone, and
    // the lock file names it.
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(now).constData(), &info), 0) << c.name;
    EXPECT_TRUE(S_ISSOCK(info.st_mode)) << c.name;
    EXPECT_EQ(info.st_uid, ::geteuid()) << c.name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(modeOf(QFileInfo(now).path()), 0700) << c.name;
    const QString data = base.filePath(QStringLiteral("data/link_channel_test"));
    EXPECT_EQ(test::readFile(data + u'/' + ProgramInstance::kLockName), QFile::encodeName(now) + '\n') << c.name;
    if (planted) {
      EXPECT_LE(planted->receivedBytes(), 0) << c.name << ": the other user got nothing of the link";
    }
    first.end();
    EXPECT_FALSE(QFileInfo::exists(now)) << c.name;
    if (c.where == Where::dataFolder) {
      EXPECT_TRUE(QFileInfo::exists(socket)) << c.name << ": the other user's socket stays theirs";
    }
    if (c.where == Where::beside) {
      EXPECT_EQ(test::readFile(socket + QStringLiteral("/kept")), QByteArray("the user's")) << c.name;
    }
  }
}

// A channel that ends leaves whatever took its socket's name in its place.
TEST_F(LinkChannelTest, AnEndingChannelLeavesWhatTookItsSocketsName) {
  LinkChannel::Limits unwatched;
  unwatched.socketCheck = std::chrono::hours(1);
  std::optional<LinkChannel> channel(std::in_place, socketPath(), unwatched);
  ASSERT_TRUE(channel->listen());
  ASSERT_TRUE(QFile::remove(socketPath()));
  test::writeFile(socketPath(), "the user's");
  channel.reset();
  EXPECT_EQ(test::readFile(socketPath()), "the user's");
}

TEST_F(LinkChannelTest, TheLockDecidesAndALaterStartNeverRuns) {
  // What a later start says while nothing listens: the running instance
  // does not look for its lost socket within this test's time.
  LinkChannel::Limits unwatched;
  unwatched.socketCheck = std::chrono::hours(1);
  ProgramInstance first(folder.path(), folder.path(), unwatched);
  const StartDecision running = first.start(QString());
  ASSERT_EQ(running.kind, StartDecision::Kind::run);
  EXPECT_EQ(running.notes, QStringList());
  ASSERT_NE(first.channel(), nullptr);
  EXPECT_EQ(first.channel()->socketPath(), instanceSocketPath());
  EXPECT_EQ(modeOf(instanceSocketPath()) & 0777, 0600);
  EXPECT_EQ(modeOf(folder.filePath(ProgramInstance::kLockName)), 0600);
  QSignalSpy received(first.channel(), &LinkChannel::linkReceived);
  QSignalSpy shown(first.channel(), &LinkChannel::showRequested);
  // The running instance names its socket in the lock file.
  const QString lockPath = folder.filePath(ProgramInstance::kLockName);
  QFile lock(lockPath);
  ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
  EXPECT_EQ(lock.readAll(), QFile::encodeName(instanceSocketPath()) + '\n');
  lock.close();
  const auto writeLock = [&](const QByteArray& content) {
    QFile file(lockPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
  };

  struct Case {
    const char* name;
    std::function<void()> before;
    QString link;
    StartDecision::Kind kind;
    QString message;  // a part of it
    bool asksToShow;  // the running instance is asked to bring its window up
    QString note;     // a part of one of the notes, if any
  } cases[] = {
      {"no link", [] {}, QString(), StartDecision::Kind::alreadyRunning,
       QStringLiteral("KelvraVPN is already running for this user"), true, QString()},
      {"link", [] {}, QStringLiteral("xxkelvra://payload"), StartDecision::Kind::handedOver, QString(), false,
       QString()},
      {"link over the size limit", [] {}, QStringLiteral("xxkelvra://") + QString(LinkChannel::kMaxLinkBytes, u'a'),
       StartDecision::Kind::refused,
       QStringLiteral("The link was not handed to the running KelvraVPN: the link is 16395 bytes long; the channel "
                      "takes at most 16384"),
       false, QString()},
      // The running instance's channel is gone (its socket removed): the
      // lock still says who runs.
      {"channel gone", [this] { QFile::remove(instanceSocketPath()); }, QStringLiteral("xxkelvra://payload"),
       StartDecision::Kind::refused, QStringLiteral("nothing listens at"), false, QString()},
      {"no link, channel gone", [] {}, QString(), StartDecision::Kind::alreadyRunning,
       QStringLiteral("KelvraVPN is already running for this user"), false,
       QStringLiteral("the running instance was not asked to show its window: nothing listens at")},
      // What the lock file says of the channel is all a later start goes by.
      {"the running instance has no channel", [&] { writeLock("\n"); }, QStringLiteral("xxkelvra://payload"),
       StartDecision::Kind::refused, QStringLiteral("it runs without a link channel"), false, QString()},
      {"no link, the running instance has no channel", [&] { writeLock("\n"); }, QString(),
       StartDecision::Kind::alreadyRunning, QStringLiteral("KelvraVPN is already running for this user"), false,
       QStringLiteral("the running instance was not asked to show its window: it runs without a link channel")},
      {"the lock names no channel", [&] { writeLock(QFile::encodeName(instanceSocketPath())); },
       QStringLiteral("xxkelvra://payload"), StartDecision::Kind::refused,
       QStringLiteral("its lock file names no link channel"), false, QString()},
      {"the lock names a relative path", [&] { writeLock("kelvravpn-links\n"); }, QStringLiteral("xxkelvra://payload"),
       StartDecision::Kind::refused, QStringLiteral("its lock file names no link channel"), false, QString()},
      {"the lock names a socket path too long for a socket", [&] { writeLock("/" + QByteArray(200, 'a') + "\n"); },
       QStringLiteral("xxkelvra://payload"), StartDecision::Kind::refused, QStringLiteral("is too long"), false,
       QString()},
  };
  for (const Case& c : cases) {
    received.clear();
    shown.clear();
    c.before();
    std::optional<StartDecision> decision;
    LinkChannel::Limits briefly;
    briefly.handOverWait = std::chrono::milliseconds(300);
    ProgramInstance later(folder.path(), folder.path(), briefly);
    runBesideEventLoop([&] { decision = later.start(c.link); });
    EXPECT_EQ(decision->kind, c.kind) << c.name << ": " << decision->message.toStdString();
    EXPECT_TRUE(decision->message.contains(c.message)) << c.name << ": " << decision->message.toStdString();
    EXPECT_EQ(later.channel(), nullptr) << c.name;
    const bool delivered = c.kind == StartDecision::Kind::handedOver;
    test::spinUntil([&] { return !received.isEmpty(); }, delivered ? 3000 : 100);
    EXPECT_EQ(received.size(), delivered ? 1 : 0) << c.name;
    test::spinUntil([&] { return !shown.isEmpty(); }, c.asksToShow ? 3000 : 100);
    EXPECT_EQ(shown.size(), c.asksToShow ? 1 : 0) << c.name;
    if (c.note.isEmpty()) {
      EXPECT_EQ(decision->notes, QStringList()) << c.name;
    } else {
      EXPECT_TRUE(decision->notes.join(u'\n').contains(c.note)) << c.name << ": " << decision->notes.join(u'\n').toStdString();
    }
  }
}

// Whatever has the lock file's name when the program starts, one instance
// runs: a link, a folder, a FIFO or a socket there is set aside (as it was)
// and the lock made anew, and what a link or a second name leads to is
// never written.
TEST_F(LinkChannelTest, WhateverHasTheLockFilesNameOneInstanceRuns) {
  const QString data = folder.filePath(QStringLiteral("data"));
  const QString lockPath = data + u'/' + ProgramInstance::kLockName;
  const QString users = folder.filePath(QStringLiteral("notes.txt"));
  struct Case {
    const char* name;
    std::function<void()> plant;
    mode_t type;  // of what is set aside
  } cases[] = {
      {"a link to a file of the user's", [&] { ASSERT_TRUE(QFile::link(users, lockPath)); }, S_IFLNK},
      {"a link to nowhere", [&] { ASSERT_TRUE(QFile::link(folder.filePath(QStringLiteral("gone")), lockPath)); },
       S_IFLNK},
      {"a folder", [&] {
         ASSERT_TRUE(QDir().mkpath(lockPath));
         test::writeFile(lockPath + QStringLiteral("/inside"), "the user's");
       }, S_IFDIR},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(lockPath).constData(), 0600), 0); }, S_IFIFO},
      {"a socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const sockaddr_un address = addressOf(lockPath);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       S_IFSOCK},
      {"a second name of a file of the user's",
       [&] { ASSERT_EQ(::link(QFile::encodeName(users).constData(), QFile::encodeName(lockPath).constData()), 0); },
       S_IFREG},
  };
  for (const Case& c : cases) {
    QDir(data).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(data));
    ::chmod(QFile::encodeName(data).constData(), 0700);
    test::writeFile(users, "the user's own");
    c.plant();
    {
      ProgramInstance first(data, folder.path());
      const StartDecision running = first.start(QString());
      ASSERT_EQ(running.kind, StartDecision::Kind::run) << c.name;
      ASSERT_NE(first.channel(), nullptr) << c.name << ": " << running.notes.join(u' ').toStdString();
      QSignalSpy received(first.channel(), &LinkChannel::linkReceived);
      for (const QString& link : {QString(), QStringLiteral("xxkelvra://handed")}) {
        std::optional<StartDecision> later;
        ProgramInstance second(data, folder.path());
        runBesideEventLoop([&] { later = second.start(link); });
        EXPECT_EQ(later->kind, link.isEmpty() ? StartDecision::Kind::alreadyRunning : StartDecision::Kind::handedOver)
            << c.name << ": " << later->message.toStdString();
      }
      EXPECT_TRUE(test::spinUntil([&] { return received.size() == 1; }, 3000)) << c.name;
    }
    EXPECT_EQ(test::readFile(users), "the user's own") << c.name;
    QStringList aside = QDir(data).entryList({ProgramInstance::kLockName + QStringLiteral(".unusable-*")},
                                             QDir::AllEntries | QDir::System | QDir::Hidden);
    ASSERT_EQ(aside.size(), 1) << c.name;
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(data + u'/' + aside.front()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IFMT, c.type) << c.name;
    if (c.type == S_IFDIR) {
      EXPECT_EQ(test::readFile(data + u'/' + aside.front() + QStringLiteral("/inside")), "the user's") << c.name;
    }
    EXPECT_TRUE(QFileInfo(lockPath).isFile() && !QFileInfo(lockPath).isSymLink()) << c.name;
  }
}

// An instance in another process, made of raw calls: it takes the data
// folder's locks, writes `first` into the lock file and, after `afterMs`,
// writes `then` there, or ends when there is none. Answers once it holds.
pid_t holdTheLock(const QString& data, const QByteArray& first, int afterMs, const std::optional<QByteArray>& then) {
  const QByteArray folderPath = QFile::encodeName(data);
  const QByteArray lockPath = QFile::encodeName(data + u'/' + ProgramInstance::kLockName);
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const auto write = [&](const QByteArray& content, int fd) {
      return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, content.constData(), static_cast<std::size_t>(content.size()), 0) ==
                                            static_cast<ssize_t>(content.size());
    };
    const int folderFd = ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY);
    const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT, 0600);
    if (folderFd < 0 || lock < 0 || ::flock(folderFd, LOCK_EX | LOCK_NB) != 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0 ||
        !write(first, lock) || ::write(ready[1], "h", 1) != 1) {
      ::_exit(1);
    }
    ::usleep(static_cast<useconds_t>(afterMs) * 1000);
    if (!then) ::_exit(0);
    if (!write(*then, lock)) ::_exit(1);
    ::sleep(30);
    ::_exit(0);
  }
  ::close(ready[1]);
  char held = 0;
  const bool holds = ::read(ready[0], &held, 1) == 1;
  ::close(ready[0]);
  return holds ? child : -1;
}

// A later start that meets an instance which is starting (it has not named
// its channel yet, or does not listen yet) or ending (it has closed its
// channel and frees the lock soon) waits for it: the link reaches the
// instance, or the start runs itself once the lock is free; and it waits
// no longer than its time.
TEST_F(LinkChannelTest, ALaterStartWaitsForAnInstanceThatIsStartingOrEnding) {
  const QString data = folder.filePath(QStringLiteral("data"));
  ASSERT_TRUE(QDir().mkpath(data));
  const QString holderSocket = folder.filePath(QStringLiteral("holder-links"));
  const QByteArray named = QFile::encodeName(holderSocket) + '\n';
  const QByteArray ending = "ending\n";
  struct Case {
    const char* name;
    QByteArray first;                // what the holder writes into the lock file at once
    int afterMs;                     // and when it writes
    std::optional<QByteArray> then;  // this; none: it ends then
    int listensAfterMs;              // when the holder's channel listens; -1: never
    StartDecision::Kind withoutLink;
    StartDecision::Kind withLink;
  } cases[] = {
      {"starting: names its channel late", "", 300, named, 0, StartDecision::Kind::alreadyRunning,
       StartDecision::Kind::handedOver},
      {"starting: after a killed one's name", "/gone/kelvravpn-links\n", 300, named, 0,
       StartDecision::Kind::alreadyRunning, StartDecision::Kind::handedOver},
      {"starting: after a killed one's end", ending, 300, named, 0, StartDecision::Kind::alreadyRunning,
       StartDecision::Kind::handedOver},
      {"starting: listens late", named, 300, named, 300, StartDecision::Kind::alreadyRunning,
       StartDecision::Kind::handedOver},
      {"ending", ending, 300, std::nullopt, -1, StartDecision::Kind::run, StartDecision::Kind::run},
      // Longer than an empty lock file is taken for a holder about to name
      // its channel.
      {"ending slowly", ending, 1500, std::nullopt, -1, StartDecision::Kind::run, StartDecision::Kind::run},
      // Killed while it ended, before it said so: its channel does not
      // listen, so a start with or without a link (which asks it to show its
      // window) waits for the lock.
      {"ending, its name left behind", named, 300, std::nullopt, -1, StartDecision::Kind::run,
       StartDecision::Kind::run},
  };
  for (const Case& c : cases) {
    for (const QString& link : {QString(), QStringLiteral("xxkelvra://waited")}) {
      const std::string row = std::string(c.name) + (link.isEmpty() ? ", no link" : ", a link");
      QFile::remove(holderSocket);
      LinkChannel holderChannel(holderSocket);
      QSignalSpy received(&holderChannel, &LinkChannel::linkReceived);
      if (c.listensAfterMs == 0) {
        ASSERT_TRUE(holderChannel.listen());
      } else if (c.listensAfterMs > 0) {
        QTimer::singleShot(c.listensAfterMs, &holderChannel, [&] { holderChannel.listen(); });
      }
      const pid_t holder = holdTheLock(data, c.first, c.afterMs, c.then);
      ASSERT_GT(holder, 0) << row;
      std::optional<StartDecision> decision;
      {
        const StartDecision::Kind expected = link.isEmpty() ? c.withoutLink : c.withLink;
        ProgramInstance later(data, folder.path());
        // A start that runs keeps its channel on this thread; one that hands
        // its link over needs this thread's event loop for the holder's.
        if (expected == StartDecision::Kind::run) {
          decision = later.start(link);
        } else {
          runBesideEventLoop([&] { decision = later.start(link); });
        }
        EXPECT_EQ(decision->kind, expected) << row << ": " << decision->message.toStdString();
        EXPECT_EQ(later.channel() != nullptr, expected == StartDecision::Kind::run) << row;
        const bool delivered = decision->kind == StartDecision::Kind::handedOver;
        test::spinUntil([&] { return !received.isEmpty(); }, delivered ? 3000 : 50);
        EXPECT_EQ(received.size(), delivered ? 1 : 0) << row;
      }
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
  }

  // An instance that stays in between is waited for only so long: one that
  // keeps ending for the start's whole time, and one that never names its
  // channel (it cannot write the lock file: a full disk) for a second.
  LinkChannel::Limits briefly;
  briefly.handOverWait = std::chrono::milliseconds(400);
  struct Stuck {
    const char* name;
    QByteArray content;
    LinkChannel::Limits limits;
    QString refusal;
  } stuck[] = {
      {"ending for longer", ending, briefly,
       QStringLiteral("The link was not handed to the running KelvraVPN: it was still ending after 400 ms")},
      {"never naming its channel", "", LinkChannel::Limits{},
       QStringLiteral("The link was not handed to the running KelvraVPN: it runs without a link channel")},
  };
  for (const Stuck& c : stuck) {
    const pid_t holder = holdTheLock(data, c.content, 30000, std::nullopt);
    ASSERT_GT(holder, 0) << c.name;
    for (const QString& link : {QString(), QStringLiteral("xxkelvra://waited")}) {
      ProgramInstance later(data, folder.path(), c.limits);
      QElapsedTimer waited;
      waited.start();
      const StartDecision decision = later.start(link);
      EXPECT_LT(waited.elapsed(), 3000) << c.name;
      EXPECT_EQ(decision.kind, link.isEmpty() ? StartDecision::Kind::alreadyRunning : StartDecision::Kind::refused)
          << c.name;
      if (!link.isEmpty()) {
        EXPECT_EQ(decision.message, c.refusal) << c.name;
      }
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
}

// The program ends its instance in two steps: when its event loop is done
// the channel closes and later starts wait; the lock goes with the object.
TEST_F(LinkChannelTest, AnEndingInstanceClosesItsChannelAndKeepsItsLock) {
  const QString data = folder.filePath(QStringLiteral("data"));
  ASSERT_TRUE(QDir().mkpath(data));
  LinkChannel::Limits briefly;
  briefly.handOverWait = std::chrono::milliseconds(300);
  std::optional<ProgramInstance> first(std::in_place, data, folder.path());
  ASSERT_EQ(first->start(QString()).kind, StartDecision::Kind::run);
  const QString socket = first->channel()->socketPath();
  first->end();
  EXPECT_EQ(first->channel(), nullptr);
  EXPECT_FALSE(QFileInfo::exists(socket));
  EXPECT_EQ(test::readFile(data + u'/' + ProgramInstance::kLockName), "ending\n");
  ProgramInstance meanwhile(data, folder.path(), briefly);
  EXPECT_EQ(meanwhile.start(QString()).kind, StartDecision::Kind::alreadyRunning);
  first.reset();
  ProgramInstance next(data, folder.path(), briefly);
  EXPECT_EQ(next.start(QString()).kind, StartDecision::Kind::run);
}

TEST_F(LinkChannelTest, TheLockIsFreeOnceTheInstanceHasEnded) {
  {
    ProgramInstance first(folder.path(), folder.path());
    ASSERT_EQ(first.start(QString()).kind, StartDecision::Kind::run);
  }
  EXPECT_FALSE(QFileInfo::exists(instanceSocketPath()));
  // An instance killed on the spot leaves its lock free, and its socket and
  // the lock file naming it behind; the next one runs (here with its channel
  // in another folder), and a later start finds that one, not the dead
  // socket.
  const QString oldRun = folder.filePath(QStringLiteral("old-run"));
  ASSERT_TRUE(QDir().mkpath(oldRun));
  const QString deadSocket = oldRun + QStringLiteral("/kelvravpn-links");
  const QByteArray lockPath = QFile::encodeName(folder.filePath(ProgramInstance::kLockName));
  const QByteArray named = QFile::encodeName(deadSocket) + '\n';
  const sockaddr_un address = addressOf(deadSocket);
  const pid_t child = ::fork();
  if (child == 0) {
    const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT, 0600);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool held = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 &&
                      ::pwrite(lock, named.constData(), static_cast<std::size_t>(named.size()), 0) == named.size() &&
                      listener >= 0 && ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(listener, 1) == 0;
    ::_exit(held ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(QFileInfo::exists(deadSocket));
  const QString newRun = folder.filePath(QStringLiteral("new-run"));
  ASSERT_TRUE(QDir().mkpath(newRun));
  ProgramInstance next(folder.path(), newRun);
  EXPECT_EQ(next.start(QString()).kind, StartDecision::Kind::run);
  ASSERT_NE(next.channel(), nullptr);
  EXPECT_TRUE(next.channel()->isListening());
  EXPECT_TRUE(next.channel()->socketPath().startsWith(newRun));
  QSignalSpy received(next.channel(), &LinkChannel::linkReceived);
  std::optional<StartDecision> later;
  ProgramInstance third(folder.path(), oldRun);
  runBesideEventLoop([&] { later = third.start(QStringLiteral("xxkelvra://again")); });
  EXPECT_EQ(later->kind, StartDecision::Kind::handedOver) << later->message.toStdString();
  EXPECT_TRUE(test::spinUntil([&] { return received.size() == 1; }, 3000));
}

// Instances on two data folders may both run, also with one runtime
// folder: each keeps its own socket, so a link for one never reaches the
// other, and one that ends leaves the other's channel alone.
TEST_F(LinkChannelTest, InstancesOnTwoDataFoldersKeepTheirOwnChannels) {
  const QString data[] = {folder.filePath(QStringLiteral("one")), folder.filePath(QStringLiteral("two"))};
  for (const QString& path : data) ASSERT_TRUE(QDir().mkpath(path));
  ProgramInstance first(data[0], folder.path());
  ASSERT_EQ(first.start(QString()).kind, StartDecision::Kind::run);
  std::optional<ProgramInstance> second(std::in_place, data[1], folder.path());
  ASSERT_EQ(second->start(QString()).kind, StartDecision::Kind::run);
  ASSERT_NE(first.channel(), nullptr);
  ASSERT_NE(second->channel(), nullptr);
  QSignalSpy toFirst(first.channel(), &LinkChannel::linkReceived);
  QSignalSpy toSecond(second->channel(), &LinkChannel::linkReceived);
  const auto handTo = [&](const QString& dataFolder, const QString& link) {
    std::optional<StartDecision> later;
    ProgramInstance start(dataFolder, folder.path());
    runBesideEventLoop([&] { later = start.start(link); });
    return later->kind;
  };
  EXPECT_EQ(handTo(data[0], QStringLiteral("xxkelvra://one")), StartDecision::Kind::handedOver);
  EXPECT_EQ(handTo(data[1], QStringLiteral("xxkelvra://two")), StartDecision::Kind::handedOver);
  ASSERT_TRUE(test::spinUntil([&] { return toFirst.size() == 1 && toSecond.size() == 1; }, 3000));
  EXPECT_EQ(toFirst[0][0].toString(), QStringLiteral("xxkelvra://one"));
  EXPECT_EQ(toSecond[0][0].toString(), QStringLiteral("xxkelvra://two"));
  second.reset();
  EXPECT_TRUE(first.channel()->isListening());
  EXPECT_EQ(handTo(data[0], QStringLiteral("xxkelvra://again")), StartDecision::Kind::handedOver);
  EXPECT_TRUE(test::spinUntil([&] { return toFirst.size() == 2; }, 3000));
}

}  // namespace
}  // namespace app
