// The program started again while it runs for the same user: the later
// start hands its link to the running one, or says why it could not, and
// ends; it never runs beside it on the same files.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/link_channel.h"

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

  void startFirst() {
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(QStringLiteral(VARNEL_PROGRAM), {QStringLiteral("--headless")});
    ASSERT_TRUE(first.waitForStarted(10000));
    // It listens once it holds the lock.
    const QString socket = home.filePath(QStringLiteral("run/") + LinkChannel::kSocketName);
    for (int i = 0; i < 600 && !QFileInfo::exists(socket); ++i) QThread::msleep(50);
    ASSERT_TRUE(QFileInfo::exists(socket));
    ASSERT_EQ(first.state(), QProcess::Running);
  }

  QTemporaryDir home;
  QProcessEnvironment environment;
  QProcess first;
};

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
  for (const QString& name : {QStringLiteral("preferences.json"), killed, killedStore, underWay}) {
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
  // The write of a process that still runs is not touched.
  EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(underWay)));
}

}  // namespace
}  // namespace app
