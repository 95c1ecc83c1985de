#include "platform/app_folders.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>
#include <string>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "platform/preference_store.h"
#include "platform/test_files.h"

namespace app {
namespace {

struct NameCase {
  const char* name;
  QString input;
  QString expected;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class CleanFolderNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(CleanFolderNameTest, Cleans) {
  EXPECT_EQ(cleanFolderName(GetParam().input).toStdString(), GetParam().expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanFolderNameTest,
    ::testing::Values(NameCase{"plain", QStringLiteral("KelvraVPN"), QStringLiteral("KelvraVPN")},
                      NameCase{"reserved_characters", QStringLiteral("a<b>c:d\"e/f\\g|h?i*j"),
                               QStringLiteral("a_b_c_d_e_f_g_h_i_j")},
                      NameCase{"trailing_blanks_and_stops", QStringLiteral("Kelvra Inc. . "),
                               QStringLiteral("Kelvra Inc")},
                      NameCase{"only_stops", QStringLiteral("..."), QString()},
                      NameCase{"cut_to_255", QString(300, u'x'), QString(255, u'x')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppFolders, DataFolderIsBelowTheRedirectedBaseAndExists) {
  int argc = 1;
  char name[] = "app_folders_test";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  QStandardPaths::setTestModeEnabled(true);
  QCoreApplication::setOrganizationName(QStringLiteral("Kelvra: Labs."));
  QCoreApplication::setApplicationName(QStringLiteral("KelvraVPN"));
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const QString folder = appDataFolder();
  EXPECT_EQ(folder, base + QStringLiteral("/Kelvra_ Labs/KelvraVPN"));
  EXPECT_TRUE(QDir(folder).exists());
  QDir(base + QStringLiteral("/Kelvra_ Labs")).removeRecursively();
}

constexpr uid_t kOtherUser = 65534;  // "nobody"

mode_t modeOf(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

uid_t ownerOf(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// Runs `work` in a child process as another local user; its exit code.
int asOtherUser(const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(3);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process id that no process has: a child that has ended and been reaped.
pid_t endedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

QStringList entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A data folder left open to everyone (a run under umask 000) in which
// another local user planted a provisioning file, a preference file that is
// a link to a file of theirs, and moved the secure store away; beside them
// the user's own files, one readable by others, and the temporary files of
// writes that were killed and of one still under way.
TEST(AppFolders, APlantedDataFolderIsMadeTheUsersAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("KelvraVPN"));
  ASSERT_TRUE(QDir().mkdir(folder));
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
  const auto inFolder = [&](const char* name) { return QDir(folder).filePath(QString::fromLatin1(name)); };
  test::writeFile(inFolder("secure_store.dat"), "sealed");
  ASSERT_EQ(::chmod(QFile::encodeName(inFolder("secure_store.dat")).constData(), 0600), 0);
  test::writeFile(inFolder("secure_store.key"), QByteArray(32, 'k'));
  ASSERT_EQ(::chmod(QFile::encodeName(inFolder("secure_store.key")).constData(), 0644), 0);
  const QByteArray killedWrite = "preferences.json.tmp-" + QByteArray::number(endedProcess()) + "-x1";
  const QByteArray writeUnderWay = "preferences.json.tmp-" + QByteArray::number(::getpid()) + "-x2";
  for (const QByteArray& name : {killedWrite, writeUnderWay, QByteArray("secure_store.dat.tmp-2k9xq")}) {
    test::writeFile(QDir(folder).filePath(QString::fromLatin1(name)), "left behind");
  }

  ASSERT_EQ(asOtherUser([&] {
              QFile planted(inFolder("provisioning.json"));
              if (!planted.open(QIODevice::WriteOnly) || planted.write("{}") != 2) return false;
              planted.close();
              return QFile::link(QStringLiteral("/tmp/theirs"), inFolder("preferences.json")) &&
                     QFile::rename(inFolder("secure_store.dat"), inFolder("moved")) &&
                     QDir().mkdir(inFolder("drop"));
            }),
            0);

  const QStringList changes = mendDataFolder(folder);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(inFolder("secure_store.key")), 0600u);
  const QStringList left = entries(folder);
  // Nothing of the other user is left under a name the program reads; what
  // they put there is kept aside, unopened.
  EXPECT_FALSE(QFile::exists(inFolder("provisioning.json")));
  EXPECT_FALSE(QFileInfo(inFolder("preferences.json")).isSymLink());
  int aside = 0;
  for (const QString& name : left) {
    if (!name.contains(QLatin1String(".foreign-"))) {
      EXPECT_NE(ownerOf(QDir(folder).filePath(name)), kOtherUser) << name.toStdString();
      continue;
    }
    ++aside;
    EXPECT_EQ(ownerOf(QDir(folder).filePath(name)), kOtherUser) << name.toStdString();
  }
  EXPECT_EQ(aside, 3) << left.join(u' ').toStdString();  // provisioning, link, folder
  EXPECT_TRUE(left.contains(QStringLiteral("moved"))) << "the user's own store, renamed, stays the user's";
  // The killed writes' files are gone, the one under way stays.
  EXPECT_FALSE(left.contains(QString::fromLatin1(killedWrite)));
  EXPECT_FALSE(left.contains(QStringLiteral("secure_store.dat.tmp-2k9xq")));
  EXPECT_TRUE(left.contains(QString::fromLatin1(writeUnderWay)));
  EXPECT_FALSE(changes.isEmpty());

  // The other user can no longer reach into the folder; a second look
  // changes nothing.
  EXPECT_EQ(asOtherUser([&] { return !QFile::exists(inFolder("secure_store.key")) && !QFile(inFolder("x")).open(QIODevice::WriteOnly); }), 0);
  EXPECT_TRUE(mendDataFolder(folder).isEmpty());
}

// The preference store reads no file another user could have planted.
TEST(AppFolders, APreferenceFileOfAnotherUserIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  const QString theirs = dir.filePath(QStringLiteral("theirs.json"));
  for (const QString& file : {path, theirs}) {
    test::writeFile(file, R"({"pref.vpn_profiles":["{\"name\":\"Trap\",\"hub\":\"H\"}"]})");
    ASSERT_EQ(::chown(QFile::encodeName(file).constData(), kOtherUser, kOtherUser), 0);
  }
  EXPECT_FALSE(PreferenceStore(path).contains(u"vpn_profiles"));
  EXPECT_FALSE(QFile::exists(path)) << "kept aside";
  ASSERT_TRUE(QFile::link(theirs, path));
  EXPECT_FALSE(PreferenceStore(path).contains(u"vpn_profiles"));
}

// Each level of the data folder must be a folder of this user; a level
// someone else put in its place is set aside and made anew, a link of the
// user's own is followed, and every level is made owner-only.
TEST(AppFolders, TheDataFolderLevelsAreTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int argc = 1;
  char name[] = "app_folders_test";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  QStandardPaths::setTestModeEnabled(true);
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  ASSERT_TRUE(QDir().mkpath(base));
  const QString company = base + QStringLiteral("/Levels Test");
  QDir(company).removeRecursively();
  ASSERT_TRUE(QDir().mkdir(company));
  ASSERT_EQ(::chmod(QFile::encodeName(company).constData(), 0777), 0);
  // Made here and given away: what another user's mkdir in the open folder
  // would leave.
  ASSERT_TRUE(QDir().mkdir(company + QStringLiteral("/Planted")));
  ASSERT_EQ(::chown(QFile::encodeName(company + QStringLiteral("/Planted")).constData(), kOtherUser, kOtherUser), 0);
  QCoreApplication::setOrganizationName(QStringLiteral("Levels Test"));
  QCoreApplication::setApplicationName(QStringLiteral("Planted"));

  const QString folder = appDataFolder();
  EXPECT_EQ(folder, company + QStringLiteral("/Planted"));
  EXPECT_EQ(ownerOf(folder), ::geteuid());
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(company), 0700u);
  bool setAside = false;
  for (const QString& entry : entries(company)) setAside |= entry.startsWith(QLatin1String("Planted.foreign-"));
  EXPECT_TRUE(setAside) << entries(company).join(u' ').toStdString();

  // The user's own link to a folder of theirs is followed.
  const QString real = company + QStringLiteral("/real");
  ASSERT_TRUE(QDir().mkdir(real));
  ASSERT_TRUE(QFile::link(real, company + QStringLiteral("/Linked")));
  QCoreApplication::setApplicationName(QStringLiteral("Linked"));
  EXPECT_EQ(appDataFolder(), company + QStringLiteral("/Linked"));
  EXPECT_TRUE(QFileInfo(company + QStringLiteral("/Linked")).isSymLink());
  EXPECT_EQ(modeOf(real), 0700u);
  QDir(company).removeRecursively();
}

// Created under umask 000, the folders and files are still the user's alone.
TEST(AppFolders, WhatTheProgramCreatesIsOwnerOnlyWhateverTheUmask) {
  QTemporaryDir dir;
  const mode_t saved = ::umask(0);
  const QString path = dir.filePath(QStringLiteral("a/b/preferences.json"));
  const StoreStatus written = writeFileAtomically(path, "{}", 0600);
  ::umask(saved);
  ASSERT_TRUE(written.ok()) << written.error().toStdString();
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("a/b"))), 0700u);
  EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("a"))), 0700u);
}

TEST(AppFolders, StaleTemporaryNames) {
  const QString ended = QString::number(endedProcess());
  const QString self = QString::number(::getpid());
  struct Row {
    QString name;
    bool stale;
  } rows[] = {
      {"preferences.json.tmp-" + ended + "-abc", true},
      {"secure_store.dat.tmp-" + ended + "-abc", true},
      {"secure_store.key.new-" + ended, true},
      {"preferences.json.tmp-k2j4x9", true},  // an earlier version's name, without a process
      {"preferences.json.tmp-" + self + "-abc", false},
      {"preferences.json.tmp-1-abc", false},  // init lives
      {"preferences.json", false},
      {"preferences.json.unreadable-20260101T000000Z", false},
      {"secure_store.key", false},
  };
  for (const Row& row : rows) EXPECT_EQ(isStaleTemporaryName(row.name), row.stale) << row.name.toStdString();
}

}  // namespace
}  // namespace app
