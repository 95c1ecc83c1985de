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

}  // namespace
}  // namespace app
