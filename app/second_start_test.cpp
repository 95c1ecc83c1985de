// The program started again while it runs on the same data folder: the
// later start hands its link to the running one, or says why it could not,
// and ends; it never runs beside it on the same files. And what a start
// does to the data folder before it reads anything.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <functional>

#include <sys/mount.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/link_channel.h"
#include "platform/program_instance.h"

namespace app {
namespace {

class SecondStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("run"))));
    ::chmod(QFile::encodeName(home.filePath(QStringLiteral("run"))).constData(), 0700);
    environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
  }
  void TearDown() override {
    if (first.state() != QProcess::NotRunning) {
      first.terminate();
      if (!first.waitForFinished(10000)) first.kill();
      first.waitForFinished(5000);
    }
  }

  void startFirst(const QStringList& arguments = {}) {
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(QStringLiteral(VARNEL_PROGRAM), QStringList{QStringLiteral("--headless")} + arguments);
    ASSERT_TRUE(first.waitForStarted(10000));
    // It listens once it holds the lock, and names its socket in the lock
    // file.
    const auto listening = [&] {
      QFile lock(home.filePath(QStringLiteral("data/KelvraVPN/") + ProgramInstance::kLockName));
      if (!lock.open(QIODevice::ReadOnly)) return false;
      const QString socket = QFile::decodeName(lock.readLine().trimmed());
      return socket.startsWith(home.filePath(QStringLiteral("run/"))) && QFileInfo(socket).exists();
    };
    for (int i = 0; i < 600 && !listening(); ++i) QThread::msleep(50);
    ASSERT_TRUE(listening());
    ASSERT_EQ(first.state(), QProcess::Running);
  }

  QTemporaryDir home;
  QProcessEnvironment environment;
  QProcess first;
};

struct Ended {
  bool ended = false;
  int exitCode = -1;
  QString output;
};

// Runs the program with `arguments` until it ends by itself (at most 30 s).
Ended runToEnd(const QProcessEnvironment& environment, const QStringList& arguments,
               const std::function<void()>& inChild = {}) {
  QProcess later;
  later.setProcessEnvironment(environment);
  if (inChild) later.setChildProcessModifier(inChild);
  later.start(QStringLiteral(VARNEL_PROGRAM), arguments);
  Ended run;
  if (!later.waitForStarted(10000)) return run;
  run.ended = later.waitForFinished(30000);
  if (!run.ended) {
    later.kill();
    later.waitForFinished(5000);
  }
  run.exitCode = later.exitStatus() == QProcess::NormalExit ? later.exitCode() : -1;
  run.output = QString::fromLocal8Bit(later.readAllStandardError() + later.readAllStandardOutput());
  return run;
}

TEST_F(SecondStartTest, ALaterStartHandsItsLinkOverOrSaysWhyAndEnds) {
  ASSERT_NO_FATAL_FAILURE(startFirst());
  struct Case {
    const char* name;
    QStringList arguments;
    int exitCode;
    QString output;  // a part of what the start writes
  } cases[] = {
      {"no link", {}, 0, QStringLiteral("KelvraVPN is already running for this user")},
      {"link", {QStringLiteral("xxkelvra://payload")}, 0, QString()},
      {"link over the size limit", {QStringLiteral("xxkelvra://") + QString(LinkChannel::kMaxLinkBytes, u'a')}, 1,
       QStringLiteral("The link was not handed to the running KelvraVPN: the link is 16395 bytes long; the channel "
                      "takes at most 16384")},
      // The link is the first argument of its scheme among those that are
      // not options, wherever it stands.
      {"link over the size limit after other arguments",
       {QStringLiteral("-reverse"), QStringLiteral("not-a-link"), QStringLiteral("--"),
        QStringLiteral("xxkelvra://") + QString(LinkChannel::kMaxLinkBytes, u'a')},
       1, QStringLiteral("the link is 16395 bytes long")},
  };
  for (const Case& c : cases) {
    QProcess later;
    later.setProcessEnvironment(environment);
    later.start(QStringLiteral(VARNEL_PROGRAM), QStringList{QStringLiteral("--headless")} + c.arguments);
    ASSERT_TRUE(later.waitForStarted(10000)) << c.name;
    // A start that ran would not end by itself.
    const bool ended = later.waitForFinished(30000);
    if (!ended) {
      later.kill();
      later.waitForFinished(5000);
    }
    ASSERT_TRUE(ended) << c.name << ": the later start kept running";
    const QString output = QString::fromLocal8Bit(later.readAllStandardError() + later.readAllStandardOutput());
    EXPECT_EQ(later.exitCode(), c.exitCode) << c.name << ": " << output.toStdString();
    EXPECT_TRUE(output.contains(c.output)) << c.name << ": " << output.toStdString();
  }
  EXPECT_EQ(first.state(), QProcess::Running);
}

// Two starts at the same instant, each with a link (a link clicked twice,
// or while the program starts): one runs, the other waits until the first
// takes links and hands its own over; never do both run, never is a link
// turned away.
TEST_F(SecondStartTest, TwoStartsAtTheSameInstantRunOnceAndLoseNoLink) {
  for (int round = 0; round < 8; ++round) {
    QProcess starts[2];
    for (QProcess& start : starts) {
      start.setProcessEnvironment(environment);
      start.start(QStringLiteral(VARNEL_PROGRAM),
                  {QStringLiteral("--headless"), QStringLiteral("xxkelvra://round%1").arg(round)});
    }
    for (QProcess& start : starts) ASSERT_TRUE(start.waitForStarted(10000)) << round;
    QProcess* ended = nullptr;
    for (int i = 0; i < 600 && !ended; ++i) {
      for (QProcess& start : starts) {
        if (!ended && start.waitForFinished(25)) ended = &start;
      }
    }
    ASSERT_NE(ended, nullptr) << "round " << round << ": both kept running";
    QProcess& other = ended == &starts[0] ? starts[1] : starts[0];
    EXPECT_EQ(ended->exitCode(), 0) << "round " << round << ": "
                                    << QString::fromLocal8Bit(ended->readAllStandardError()).toStdString();
    EXPECT_FALSE(other.waitForFinished(300)) << "round " << round << ": neither runs";
    other.terminate();
    if (!other.waitForFinished(10000)) other.kill();
    other.waitForFinished(5000);
  }
}

// The instance lock is the data folder's: a later start whose runtime or
// temporary folder differs from the running one's still finds it, hands its
// link over or says that it runs, and ends.
TEST_F(SecondStartTest, ALaterStartInAnotherEnvironmentFindsTheRunningOne) {
  ASSERT_NO_FATAL_FAILURE(startFirst());
  const QString runtime2 = home.filePath(QStringLiteral("run2"));
  const QString tmp = home.filePath(QStringLiteral("tmp"));
  for (const QString& folder : {runtime2, tmp}) {
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0700);
  }
  QProcessEnvironment noRuntime = environment;
  noRuntime.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  noRuntime.insert(QStringLiteral("TMPDIR"), tmp);
  QProcessEnvironment otherRuntime = environment;
  otherRuntime.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime2);
  struct Case {
    const char* name;
    const QProcessEnvironment& environment;
    QStringList arguments;
    QString output;  // a part of what the start writes
  } cases[] = {
      {"no runtime folder", noRuntime, {}, QStringLiteral("KelvraVPN is already running for this user")},
      {"no runtime folder, with a link", noRuntime, {QStringLiteral("xxkelvra://payload")}, QString()},
      {"another runtime folder", otherRuntime, {}, QStringLiteral("KelvraVPN is already running for this user")},
      {"another runtime folder, with a link", otherRuntime, {QStringLiteral("xxkelvra://payload")}, QString()},
  };
  for (const Case& c : cases) {
    const Ended later = runToEnd(c.environment, QStringList{QStringLiteral("--headless")} + c.arguments);
    ASSERT_TRUE(later.ended) << c.name << ": the later start kept running";
    EXPECT_EQ(later.exitCode, 0) << c.name << ": " << later.output.toStdString();
    EXPECT_TRUE(later.output.contains(c.output)) << c.name << ": " << later.output.toStdString();
  }
  // The later starts made no lock or channel of their own.
  EXPECT_TRUE(QDir(runtime2).isEmpty());
  EXPECT_FALSE(QFileInfo::exists(tmp + QStringLiteral("/kelvravpn-%1").arg(::geteuid())));
  EXPECT_EQ(first.state(), QProcess::Running);
}

// The link's credential payload is not left for every local user to read in
// the process's arguments while the program runs.
// So is a text of the links' scheme in a form the program does not take as
// a link.
TEST_F(SecondStartTest, TheLinkIsNotLeftInTheProcessArguments) {
  ASSERT_NO_FATAL_FAILURE(startFirst({QStringLiteral("xxkelvra://c2VjcmV0IHBheWxvYWQ="),
                                      QStringLiteral(" XxKelvra:c2Vjb25kIHBheWxvYWQ=")}));
  QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(first.processId()));
  ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
  const QByteArray arguments = cmdline.readAll();
  EXPECT_FALSE(arguments.contains("c2VjcmV0IHBheWxvYWQ")) << arguments.toStdString();
  EXPECT_FALSE(arguments.contains("c2Vjb25kIHBheWxvYWQ")) << arguments.toStdString();
  EXPECT_FALSE(arguments.toLower().contains("xxkelvra")) << arguments.toStdString();
  EXPECT_TRUE(arguments.contains("--headless"));
}

// A run that ended under umask 000, or was killed while it saved, left its
// data folder open to others and temporary files behind: the next start
// makes the folder the user's alone again and removes what the killed
// writes left, before it reads anything.
TEST_F(SecondStartTest, AStartMendsTheDataFolder) {
  const QString folder = home.filePath(QStringLiteral("data/KelvraVPN"));
  ASSERT_TRUE(QDir().mkpath(folder));
  const pid_t ended = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
  const QString killed = QStringLiteral("preferences.json.tmp-%1-k1").arg(ended);
  const QString killedStore = QStringLiteral("secure_store.dat.tmp-%1-k2").arg(ended);
  const QString underWay = QStringLiteral("preferences.json.tmp-%1-w1").arg(::getpid());
  // Files of the user's whose names only look like the program's.
  const QString userFiles[] = {QStringLiteral("notes.tmp-backup"), QStringLiteral("preferences.json.tmp-backup"),
                               QStringLiteral("notes.tmp-%1-k3").arg(ended)};
  for (const QString& name : {QStringLiteral("preferences.json"), killed, killedStore, underWay, userFiles[0],
                              userFiles[1], userFiles[2]}) {
    QFile file(QDir(folder).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"pref.theme_mode":"dark"})");
    file.close();
    ::chmod(QFile::encodeName(file.fileName()).constData(), 0644);
  }
  ::chmod(QFile::encodeName(folder).constData(), 0777);

  QProcess start;
  start.setProcessEnvironment(environment);
  start.setProcessChannelMode(QProcess::ForwardedChannels);
  start.start(QStringLiteral(VARNEL_PROGRAM), {QStringLiteral("--headless"), QStringLiteral("--quit-after-start")});
  ASSERT_TRUE(start.waitForFinished(50000));
  EXPECT_EQ(start.exitCode(), 0);

  const auto modeOf = [](const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(QDir(folder).filePath(QStringLiteral("preferences.json"))), 0600u);
  EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(killed)));
  EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(killedStore)));
  // The write of a process that still runs is not touched, nor are the
  // user's files.
  EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(underWay)));
  for (const QString& name : userFiles) {
    QFile file(QDir(folder).filePath(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    EXPECT_EQ(file.readAll(), R"({"pref.theme_mode":"dark"})") << name.toStdString();
  }
}

// Every entry below `folder` with its type, mode, owner and, for files, bytes.
QStringList snapshot(const QString& folder) {
  QStringList seen;
  const std::function<void(const QString&)> walk = [&](const QString& path) {
    const QDir dir(path);
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                             QDir::Name)) {
      const QString entry = dir.filePath(name);
      struct stat info {};
      if (::lstat(QFile::encodeName(entry).constData(), &info) != 0) continue;
      QString line = QStringLiteral("%1 %2 %3").arg(entry).arg(info.st_mode, 0, 8).arg(info.st_uid);
      QFile file(entry);
      if (S_ISREG(info.st_mode) && file.open(QIODevice::ReadOnly)) {
        line += u' ' + QString::fromLatin1(file.readAll().toHex());
      }
      seen << line;
      if (S_ISDIR(info.st_mode)) walk(entry);
    }
  };
  walk(folder);
  return seen;
}

void makeFolder(const QString& path, mode_t mode, uid_t owner) {
  ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString();
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
  ASSERT_EQ(::chown(QFile::encodeName(path).constData(), owner, owner), 0);
}

constexpr uid_t kNobody = 65534;

// sudo -E: root with the user's home finds the user's data folder (or the
// place where it would be made) and ends with one line and status 1,
// touching nothing; a start of the user's own on a folder that root made
// does the same instead of setting it aside.
TEST_F(SecondStartTest, AStartOnADataFolderOfAnotherUserEndsTouchingNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    uid_t dataOwner;  // of the data folder; (uid_t)-1: there is none yet
    uid_t runAs;
    QString message;  // the start's one line
  } cases[] = {
      {"root on the user's data folder", kNobody, 0,
       QStringLiteral("^KelvraVPN does not start as user root \\(uid 0\\) on the data folder \\S+/\\.local/share/"
                      "KelvraVPN: it belongs to user nobody \\(uid 65534\\)\\n$")},
      {"root where the user's data folder would be made", static_cast<uid_t>(-1), 0,
       QStringLiteral("^KelvraVPN does not start as user root \\(uid 0\\) on the data folder \\S+/\\.local/share/"
                      "KelvraVPN: \\S+/\\.local/share belongs to user nobody \\(uid 65534\\)\\n$")},
      {"the user on a data folder root made", 0, kNobody,
       QStringLiteral("^KelvraVPN does not start as user nobody \\(uid 65534\\) on the data folder \\S+/\\.local/"
                      "share/KelvraVPN: it belongs to user root \\(uid 0\\)\\n$")},
  };
  ::chmod(QFile::encodeName(home.path()).constData(), 0755);
  for (const Case& c : cases) {
    const QString userHome = home.filePath(QStringLiteral("user-%1").arg(&c - cases));
    ASSERT_NO_FATAL_FAILURE(makeFolder(userHome, 0755, kNobody));
    ASSERT_NO_FATAL_FAILURE(makeFolder(userHome + QStringLiteral("/.local"), 0775, kNobody));
    ASSERT_NO_FATAL_FAILURE(makeFolder(userHome + QStringLiteral("/.local/share"), 0775, kNobody));
    if (c.dataOwner != static_cast<uid_t>(-1)) {
      const QString data = userHome + QStringLiteral("/.local/share/KelvraVPN");
      ASSERT_NO_FATAL_FAILURE(makeFolder(data, 0700, c.dataOwner));
      QFile stored(data + QStringLiteral("/preferences.json"));
      ASSERT_TRUE(stored.open(QIODevice::WriteOnly));
      stored.write(R"({"pref.onboarding_completed":true})");
      stored.close();
      ASSERT_EQ(::chown(QFile::encodeName(stored.fileName()).constData(), c.dataOwner, c.dataOwner), 0);
    }
    const QStringList before = snapshot(userHome);
    QProcessEnvironment sudoE = environment;
    sudoE.insert(QStringLiteral("HOME"), userHome);
    sudoE.remove(QStringLiteral("XDG_DATA_HOME"));
    sudoE.remove(QStringLiteral("XDG_CONFIG_HOME"));
    const uid_t user = c.runAs;
    const Ended run = runToEnd(sudoE, {QStringLiteral("--headless"), QStringLiteral("--quit-after-start")}, [user] {
      if (user != ::geteuid() && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(3);
    });
    ASSERT_TRUE(run.ended) << c.name << ": it kept running";
    EXPECT_EQ(run.exitCode, 1) << c.name << ": " << run.output.toStdString();
    EXPECT_TRUE(QRegularExpression(c.message).match(run.output).hasMatch())
        << c.name << ": " << run.output.toStdString();
    EXPECT_EQ(snapshot(userHome), before) << c.name;
  }
}

// Whether the process `pid` holds a lock (flock) on something.
bool holdsALock(qint64 pid) {
  QFile locks(QStringLiteral("/proc/locks"));
  if (!locks.open(QIODevice::ReadOnly)) return false;
  const QRegularExpression mine(QStringLiteral("^\\d+: FLOCK +ADVISORY +WRITE +%1 ").arg(pid),
                                QRegularExpression::MultilineOption);
  return mine.match(QString::fromLatin1(locks.readAll())).hasMatch();
}

// A lock file that cannot be written, because the data folder is read-only
// (or the disk full) so that none can be made, or because root left it,
// still lets only one instance run on the data folder, which then takes no
// links; the user's own lock file left read-only is made writable again.
TEST_F(SecondStartTest, ALockFileThatCannotBeWrittenStillLetsOneInstanceRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to act as another user";
  struct Case {
    const char* name;
    uid_t user;
    std::function<void(const QString& data)> prepare;
    std::function<void(const QString& data)> inChild;  // before the start gives up root
    bool takesLinks;
  } cases[] = {
      {"the user's own lock file, read-only", kNobody,
       [](const QString& data) {
         const QString lock = data + QStringLiteral("/kelvravpn.lock");
         QFile(lock).open(QIODevice::WriteOnly);
         ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), 0400), 0);
         ASSERT_EQ(::chown(QFile::encodeName(lock).constData(), kNobody, kNobody), 0);
       },
       [](const QString&) {}, true},
      {"a read-only data folder", 0, [](const QString&) {},
       [](const QString& data) {
         const QByteArray path = QFile::encodeName(data);
         // A mount of its own for this process alone.
         if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0 ||
             ::mount(nullptr, path.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
           ::_exit(4);
         }
       },
       false},
      {"a lock file of root's", kNobody,
       [](const QString& data) {
         QFile lock(data + QStringLiteral("/kelvravpn.lock"));
         ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
         lock.write("left by root\n");
         lock.close();
         ::chmod(QFile::encodeName(lock.fileName()).constData(), 0644);
       },
       [](const QString&) {}, false},
  };
  ::chmod(QFile::encodeName(home.path()).constData(), 0755);
  for (const Case& c : cases) {
    const QString userHome = home.filePath(QStringLiteral("user-%1").arg(&c - cases));
    const QString data = userHome + QStringLiteral("/.local/share/KelvraVPN");
    ASSERT_TRUE(QDir().mkpath(data));
    ASSERT_TRUE(QDir().mkpath(userHome + QStringLiteral("/tmp")));
    for (const QString& folder : {userHome, userHome + QStringLiteral("/.local"), userHome + QStringLiteral("/.local/share"), data,
                                  userHome + QStringLiteral("/tmp")}) {
      ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
      ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), c.user, c.user), 0);
    }
    ASSERT_NO_FATAL_FAILURE(c.prepare(data));
    QProcessEnvironment session = environment;
    session.insert(QStringLiteral("HOME"), userHome);
    session.insert(QStringLiteral("TMPDIR"), userHome + QStringLiteral("/tmp"));
    session.remove(QStringLiteral("XDG_DATA_HOME"));
    session.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    const uid_t user = c.user;
    const std::function<void()> asTheUser = [&c, data, user] {
      c.inChild(data);
      if (user != ::geteuid() && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(3);
    };
    QProcess running;
    running.setProcessEnvironment(session);
    running.setChildProcessModifier(asTheUser);
    running.start(QStringLiteral(VARNEL_PROGRAM), {QStringLiteral("--headless")});
    ASSERT_TRUE(running.waitForStarted(10000)) << c.name;
    for (int i = 0; i < 200 && running.state() == QProcess::Running && !holdsALock(running.processId()); ++i) {
      QThread::msleep(50);
    }
    EXPECT_TRUE(holdsALock(running.processId())) << c.name << ": the running start holds no lock";
    const Ended later = runToEnd(session, {QStringLiteral("--headless"), QStringLiteral("--quit-after-start")},
                                 asTheUser);
    EXPECT_TRUE(later.ended) << c.name;
    EXPECT_EQ(later.exitCode, 0) << c.name;
    EXPECT_TRUE(later.output.contains(QStringLiteral("KelvraVPN is already running for this user")))
        << c.name << ": " << later.output.toStdString();
    const Ended linked = runToEnd(session, {QStringLiteral("--headless"), QStringLiteral("xxkelvra://handed")}, asTheUser);
    EXPECT_TRUE(linked.ended) << c.name;
    EXPECT_EQ(linked.exitCode, c.takesLinks ? 0 : 1) << c.name << ": " << linked.output.toStdString();
    EXPECT_EQ(linked.output.contains(QStringLiteral("The link was not handed")), !c.takesLinks)
        << c.name << ": " << linked.output.toStdString();
    EXPECT_EQ(running.state(), QProcess::Running) << c.name;
    running.terminate();
    if (!running.waitForFinished(10000)) running.kill();
    running.waitForFinished(5000);
  }
}

// A start changes no mode of the folders it did not make: with a umask of
// 002, ~/.local and ~/.local/share are 0775 and stay so.
TEST_F(SecondStartTest, AStartKeepsTheModesOfTheFoldersAboveItsOwn) {
  const QString local = home.filePath(QStringLiteral(".local"));
  ASSERT_TRUE(QDir().mkpath(local + QStringLiteral("/share")));
  for (const QString& folder : {home.path(), local, local + QStringLiteral("/share")}) {
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0775), 0);
  }
  QProcessEnvironment session = environment;
  session.remove(QStringLiteral("XDG_DATA_HOME"));
  const Ended run = runToEnd(session, {QStringLiteral("--headless"), QStringLiteral("--quit-after-start")});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
  const auto modeOf = [](const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(modeOf(home.path()), 0775u);
  EXPECT_EQ(modeOf(local), 0775u);
  EXPECT_EQ(modeOf(local + QStringLiteral("/share")), 0775u);
  EXPECT_EQ(modeOf(local + QStringLiteral("/share/KelvraVPN")), 0700u);
}

}  // namespace
}  // namespace app
