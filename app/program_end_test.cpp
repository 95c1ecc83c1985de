// The program as started, ended by the system's requests: a logout or
// shutdown and `kill PID` (SIGTERM), a closed terminal (SIGHUP) and Ctrl-C
// (SIGINT) end it as the tray's "Quit" does: the session disconnects
// through the engine, the stores are written, the lock file says that it
// ended, and the status is 0. The tests with a session reach the project's
// test VPN server in network namespaces of their own and need root.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "api/test_routed_server.h"
#include "platform/data_protector.h"
#include "platform/link_channel.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "platform/test_event_loop.h"
#include "platform/test_namespaces.h"
#include "services/profile_repository.h"
#include "services/test_server_profile.h"
#include "test_server_fixture.h"

namespace app {
namespace {

using test::spinUntil;
using varnel::Namespace;
using varnel::programOutput;
using varnel::runProgram;
using varnel::testing::TestServer;

constexpr int kWaitMs = 30000;

// The session snapshot a killed session leaves in the preferences: the
// next end of a session (a disconnect, the tray's "Quit") removes it.
constexpr QStringView kSnapshotKeys[] = {u"last_assigned_ip", u"last_bytes_sent", u"last_connect_time_ms"};

class ProgramEndTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeHome()); }
  // A home of its own for each start: the log file that tells that the
  // services are up is new.
  void makeHome() {
    if (home) home->remove();
    home = std::make_unique<QTemporaryDir>();
    for (const char* folder : {"data/KelvraVPN", "Documents", "run"}) {
      ASSERT_TRUE(QDir().mkpath(home->filePath(QString::fromLatin1(folder))));
    }
    for (const char* folder : {"data", "data/KelvraVPN", "run"}) {
      ::chmod(QFile::encodeName(home->filePath(QString::fromLatin1(folder))).constData(), 0700);
    }
  }
  void TearDown() override {
    if (program.state() == QProcess::NotRunning) return;
    program.kill();
    program.waitForFinished(5000);
  }

  QString dataFolder() const { return home->filePath(QStringLiteral("data/KelvraVPN")); }
  QString preferencesFile() const { return dataFolder() + QStringLiteral("/preferences.json"); }
  QString lockFile() const { return dataFolder() + u'/' + ProgramInstance::kLockName; }

  // A user past onboarding with the snapshot of a killed session, and with
  // `profile` stored and connected at start when given.
  void seed(const std::optional<VpnProfile>& profile = std::nullopt) {
    PreferenceStore preferences(preferencesFile());
    ASSERT_TRUE(preferences.setBool(u"onboarding_completed", true).ok());
    ASSERT_TRUE(preferences.setString(kSnapshotKeys[0], QStringLiteral("10.77.0.50")).ok());
    ASSERT_TRUE(preferences.setInt(kSnapshotKeys[1], 4096).ok());
    ASSERT_TRUE(preferences.setInt(kSnapshotKeys[2], 1700000000000).ok());
    if (profile) {
      ASSERT_TRUE(preferences.setBool(u"auto_connect_on_launch", true).ok());
      FileSecureStore secrets(dataFolder(), std::make_shared<UserKeyProtector>(
                                                dataFolder() + u'/' + UserKeyProtector::kKeyFileName.toString()));
      ProfileRepository repository({}, preferences, secrets);
      ASSERT_TRUE(repository.addProfile(*profile).isSuccess());
    }
    ASSERT_TRUE(preferences.flush().ok());
  }

  // Starts the program headless as a desktop session would, with the quit
  // signals at their default but those in `ignored`, inside the network
  // namespace `network` when one is named; waits until it listens on its
  // link channel and its services are up (their log file is there), or,
  // for a user before onboarding, who has none, until it catches SIGTERM.
  void start(const std::vector<int>& ignored = {}, const std::string& network = {}, bool onboarded = true) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home->path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home->filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home->filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home->filePath(QStringLiteral("run")));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setStandardOutputFile(home->filePath(QStringLiteral("program.log")));
    const int networkFd =
        network.empty() ? -1 : ::open(("/var/run/netns/" + network).c_str(), O_RDONLY | O_CLOEXEC);
    if (!network.empty()) {
      ASSERT_GE(networkFd, 0) << network;
    }
    program.setChildProcessModifier([ignored, networkFd] {
      for (const int number : {SIGTERM, SIGHUP, SIGINT}) ::signal(number, SIG_DFL);
      for (const int number : ignored) ::signal(number, SIG_IGN);
      if (networkFd >= 0 && ::setns(networkFd, CLONE_NEWNET) != 0) ::_exit(3);
    });
    program.start(QStringLiteral(VARNEL_PROGRAM), {QStringLiteral("--headless")});
    const bool started = program.waitForStarted(kWaitMs);
    if (networkFd >= 0) ::close(networkFd);
    ASSERT_TRUE(started);
    pid = static_cast<pid_t>(program.processId());
    ASSERT_GT(pid, 0);
    const auto up = [&] {
      const QString socket = lockContent().trimmed();
      return socket.startsWith(home->filePath(QStringLiteral("run/"))) && QFileInfo::exists(socket) &&
             (onboarded ? QFileInfo::exists(logFile()) : catchesSigterm());
    };
    ASSERT_TRUE(spinUntil(up, kWaitMs)) << output().toStdString();
    channel = lockContent().trimmed();
  }

  bool catchesSigterm() const {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    const QString text = QString::fromLatin1(status.readAll());
    const qsizetype at = text.indexOf(QStringLiteral("SigCgt:\t"));
    return at >= 0 && (text.mid(at + 8, 16).toULongLong(nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
  }

  // Sends the signal to the program (never to anything else: the process
  // id was taken at its start).
  void send(int number) const { ::kill(pid, number); }

  // Waits for the program's end and checks that it ended well: status 0,
  // the link channel removed, the lock file saying that it ended, the end
  // of its session written to the preferences.
  void expectEndedAsByTheTraysQuit(bool onboarded = true) {
    ASSERT_TRUE(program.waitForFinished(60000)) << "the program kept running\n" << output().toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output().toStdString();
    EXPECT_EQ(program.exitCode(), 0) << output().toStdString();
    EXPECT_EQ(lockContent(), QStringLiteral("ending\n"));
    EXPECT_FALSE(QFileInfo::exists(channel)) << channel.toStdString();
    if (!onboarded) return;
    PreferenceStore preferences(preferencesFile());
    EXPECT_EQ(preferences.getBool(u"onboarding_completed"), true);
    for (QStringView key : kSnapshotKeys) EXPECT_FALSE(preferences.contains(key)) << key.toString().toStdString();
  }

  QString lockContent() const {
    QFile file(lockFile());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  QString logFile() const { return home->filePath(QStringLiteral("Documents/varnel_vpn.log")); }
  QString log() const {
    QFile file(logFile());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  bool logged(const QString& line) const { return log().contains(QStringLiteral("] ") + line + u'\n'); }
  QString output() const {
    QFile file(home->filePath(QStringLiteral("program.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
  }

  std::unique_ptr<QTemporaryDir> home;
  QProcess program;
  pid_t pid = -1;
  QString channel;
};

// Past onboarding the end goes through the session service (its
// disconnect clears the snapshot a killed session left); before it, with
// no services yet, straight to the window channel.
TEST_F(ProgramEndTest, AQuitSignalEndsTheProgramAsTheTraysQuitDoes) {
  struct Case {
    const char* name;
    int number;
    bool onboarded;
  } cases[] = {
      {"SIGTERM", SIGTERM, true},
      {"SIGHUP", SIGHUP, true},
      {"SIGINT", SIGINT, true},
      {"SIGTERM before onboarding", SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {
      ASSERT_NO_FATAL_FAILURE(makeHome());
    }
    if (c.onboarded) {
      ASSERT_NO_FATAL_FAILURE(seed());
    }
    ASSERT_NO_FATAL_FAILURE(start({}, {}, c.onboarded));
    send(c.number);
    ASSERT_NO_FATAL_FAILURE(expectEndedAsByTheTraysQuit(c.onboarded));
    const QString cause = QString::fromLatin1(c.name).section(u' ', 0, 0);
    EXPECT_TRUE(output().contains(cause + QStringLiteral(": ending the program"))) << output().toStdString();
    EXPECT_EQ(logged(QStringLiteral("Disconnected.")), c.onboarded) << log().toStdString();
  }
}

// Started with SIGHUP ignored (nohup, or a shell's background job with
// SIGINT), the program keeps it ignored: a closed terminal leaves it
// running, and SIGTERM still ends it as the tray's "Quit".
TEST_F(ProgramEndTest, ASignalIgnoredAtTheStartStaysIgnored) {
  struct Case {
    const char* name;
    int number;
  } cases[] = {{"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {
      ASSERT_NO_FATAL_FAILURE(makeHome());
    }
    ASSERT_NO_FATAL_FAILURE(seed());
    ASSERT_NO_FATAL_FAILURE(start({c.number}));
    // Both pending at once would be taken lowest number first: an ignored
    // signal that counted would be reported before SIGTERM.
    send(c.number);
    send(SIGTERM);
    ASSERT_NO_FATAL_FAILURE(expectEndedAsByTheTraysQuit());
    EXPECT_TRUE(output().contains(QStringLiteral("SIGTERM: ending the program"))) << output().toStdString();
    EXPECT_FALSE(output().contains(QLatin1String(c.name) + QStringLiteral(":"))) << output().toStdString();
  }
}

// A connected full-tunnel session ended by a signal disconnects as the
// tray's "Quit" does: the adapter, every route the session added and its
// routing rules are gone, and the history holds the session. Signals that
// come while it ends leave the clean-up whole.
TEST_F(ProgramEndTest, AQuitSignalEndsAConnectedSessionAndLeavesTheHostAsItWas) {
  if (auto why = varnel::namespacesUnavailable()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    int first;
    std::vector<int> whileEnding;
  } cases[] = {
      {"SIGTERM", SIGTERM, {}},
      {"SIGINT, then SIGTERM and SIGHUP while it ends", SIGINT, {SIGTERM, SIGHUP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {
      ASSERT_NO_FATAL_FAILURE(makeHome());
    }
    varnel::RoutedServer side;
    if (auto why = side.start({})) FAIL() << *why;
    const std::string routesBefore = side.clientRoutes();
    const std::string rulesBefore = side.clientRules();
    VpnProfile profile = test::testServerProfile(*side.server);
    profile.address = QStringLiteral("10.99.0.7");
    ASSERT_TRUE(profile.defaultRoute);
    ASSERT_NO_FATAL_FAILURE(seed(profile));
    ASSERT_NO_FATAL_FAILURE(start({}, side.client_side.name()));
    ASSERT_TRUE(spinUntil([&] { return logged(QStringLiteral("Connector state: Connected")); }, kWaitMs))
        << log().toStdString() << output().toStdString();
    ASSERT_TRUE(spinUntil(
        [&] {
          return side.clientRoutesOfEveryTable().find("128.0.0.0/1 via 10.77.0.1 dev varnel-vpn table ") !=
                 std::string::npos;
        },
        kWaitMs))
        << side.clientRoutesOfEveryTable() << log().toStdString();
    EXPECT_NE(side.clientRoutesOfEveryTable().find("0.0.0.0/1 via 10.77.0.1 dev varnel-vpn table "), std::string::npos);
    EXPECT_NE(side.clientRules(), rulesBefore);
    // The session's own connections, marked, keep their way out.
    EXPECT_NE(programOutput({"ip", "-n", side.client_side.name(), "-4", "route", "get", "10.99.0.7", "mark",
                             std::to_string(varnel::kOwnTrafficMark)})
                  .find("via 192.168.77.1 dev vc0"),
              std::string::npos);

    send(c.first);
    if (!c.whileEnding.empty()) {
      ASSERT_TRUE(spinUntil([&] { return logged(QStringLiteral("Disconnecting...")); }, kWaitMs)) << log().toStdString();
      for (const int number : c.whileEnding) send(number);
    }
    ASSERT_NO_FATAL_FAILURE(expectEndedAsByTheTraysQuit());
    EXPECT_FALSE(side.adapterExists());
    EXPECT_EQ(side.clientRoutes(), routesBefore);
    EXPECT_EQ(side.clientRules(), rulesBefore);
    EXPECT_EQ(side.clientRoutesOfEveryTable().find("varnel-vpn"), std::string::npos);
    EXPECT_TRUE(logged(QStringLiteral("Disconnected."))) << log().toStdString();

    PreferenceStore preferences(preferencesFile());
    MemorySecureStore secrets;
    ProfileRepository repository({}, preferences, secrets);
    repository.loadHistory();
    const QList<ConnectionRecord> history = repository.history();
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history.first().profileName, profile.name);
    EXPECT_EQ(history.first().address, QStringLiteral("10.99.0.7"));
    EXPECT_FALSE(history.first().hasError()) << history.first().errorText().toStdString();
    EXPECT_TRUE(history.first().connectedAt.isValid());
    EXPECT_GE(history.first().disconnectedAt, history.first().connectedAt);
  }
}

}  // namespace
}  // namespace app
