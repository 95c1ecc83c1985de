#include "platform/app_folders.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <csignal>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/gtest_qt_printers.h"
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
int asOtherUser(const std::function<bool()>& work) { return test::exitStatusAs(kOtherUser, work); }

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
// writes that were killed and of one still under way, and files of the user's
// whose names look like temporary ones.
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
  const QByteArray userFiles[] = {"notes.tmp-backup", "secure_store.dat.tmp-2k9xq",
                                  "notes.tmp-" + QByteArray::number(endedProcess()) + "-x3"};
  for (const QByteArray& name : {killedWrite, writeUnderWay, userFiles[0], userFiles[1], userFiles[2]}) {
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
  EXPECT_TRUE(left.contains(QString::fromLatin1(writeUnderWay)));
  for (const QByteArray& name : userFiles) {
    EXPECT_EQ(test::readFile(QDir(folder).filePath(QString::fromLatin1(name))), "left behind") << name.constData();
  }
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

// What a start as `uid` finds of the data folder of the program `product`
// (of the maker `company`, none when empty) below `home`, whose base is
// "<home>/.local/share" as in a desktop session: appDataFolder() and
// dataFolderRefusal(), from a child process of that user.
struct DataFolderSeen {
  QString folder;
  QString refusal;
};
DataFolderSeen dataFolderAs(uid_t uid, const QString& home, const QString& product,
                            const QString& company = QString()) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    qputenv("HOME", QFile::encodeName(home));
    qunsetenv("XDG_DATA_HOME");
    QStandardPaths::setTestModeEnabled(false);
    QCoreApplication::setOrganizationName(company);
    QCoreApplication::setApplicationName(product);
    // The refusal is looked at first: it must hold before anything is made.
    const QByteArray refusal = dataFolderRefusal().toUtf8();
    const QByteArray seen = appDataFolder().toUtf8() + '\n' + refusal;
    (void)!::write(report[1], seen.constData(), static_cast<std::size_t>(seen.size()));
    ::_exit(0);
  }
  ::close(report[1]);
  QByteArray seen;
  char buffer[4096];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, got);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  const qsizetype end = seen.indexOf('\n');
  if (end < 0) return {};
  return {QString::fromUtf8(seen.left(end)), QString::fromUtf8(seen.mid(end + 1))};
}

// Makes the folder `path` (and what is missing above it) with `mode`, owned by `owner`.
void makeFolder(const QString& path, mode_t mode, uid_t owner) {
  ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString();
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
  ASSERT_EQ(::chown(QFile::encodeName(path).constData(), owner, owner), 0);
}

void makeFile(const QString& path, const QByteArray& data, uid_t owner) {
  test::writeFile(path, data);
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
  ASSERT_EQ(::chown(QFile::encodeName(path).constData(), owner, owner), 0);
}

// Every entry below `folder` with its type, mode, owner and, for files, bytes.
QStringList snapshot(const QString& folder) {
  QStringList seen;
  const std::function<void(const QString&)> walk = [&](const QString& path) {
    for (const QString& name : entries(path)) {
      const QString entry = path + u'/' + name;
      struct stat info {};
      if (::lstat(QFile::encodeName(entry).constData(), &info) != 0) continue;
      QString line = QStringLiteral("%1 %2 %3 %4").arg(entry).arg(info.st_mode, 0, 8).arg(info.st_uid).arg(info.st_gid);
      if (S_ISREG(info.st_mode)) line += u' ' + QString::fromLatin1(test::readFile(entry).toHex());
      seen << line;
      if (S_ISDIR(info.st_mode)) walk(entry);
    }
  };
  walk(folder);
  return seen;
}

// No start, as any user, takes a folder from the user it belongs to or from
// root: run as root with another user's home (sudo -E), or as a user on a
// folder root made, it leaves everything as it is and says why; and a start
// changes no mode of the folders above the program's own.
TEST(AppFolders, NoStartTakesTheDataFolderFromItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kRoot = 0;
  struct Case {
    const char* name;
    uid_t homeOwner;
    uid_t runAs;
    std::function<void(const QString& home)> prepare;
    const char* refusal;  // a part of it
  };
  const QByteArray stored = R"({"pref.theme_mode":"dark"})";
  const auto openBase = [](const QString& home, uid_t owner) {
    makeFolder(home + QStringLiteral("/.local"), 0775, owner);
    makeFolder(home + QStringLiteral("/.local/share"), 0775, owner);
  };
  const auto dataFolder = [&](const QString& home, uid_t owner) {
    makeFolder(home + QStringLiteral("/.local/share/KelvraVPN"), 0700, owner);
    makeFile(home + QStringLiteral("/.local/share/KelvraVPN/preferences.json"), stored, owner);
  };
  constexpr uid_t kThirdUser = 4242;
  // The data folder as `linkOwner`'s link to `target`, beside the home.
  const auto linkDataFolder = [](const QString& home, const QString& target, uid_t linkOwner) {
    const QString link = home + QStringLiteral("/.local/share/KelvraVPN");
    ASSERT_TRUE(QFile::link(QFileInfo(home).path() + u'/' + target, link));
    ASSERT_EQ(::lchown(QFile::encodeName(link).constData(), linkOwner, linkOwner), 0);
  };
  // ... to a folder of `owner`'s holding their preferences.
  const auto dataFolderAt = [&](const QString& home, const QString& target, uid_t owner, uid_t linkOwner) {
    const QString path = QFileInfo(home).path() + u'/' + target;
    makeFolder(path, 0755, owner);
    makeFile(path + QStringLiteral("/preferences.json"), stored, owner);
    linkDataFolder(home, target, linkOwner);
  };
  const Case cases[] = {
      {"root on another user's data folder", kOtherUser, kRoot,
       [&](const QString& home) {
         openBase(home, kOtherUser);
         dataFolder(home, kOtherUser);
       },
       "does not start as user root (uid 0) on the data folder "},
      {"root where another user's data folder would be made", kOtherUser, kRoot,
       [&](const QString& home) { openBase(home, kOtherUser); }, "belongs to user nobody (uid 65534)"},
      {"root in another user's home without a base", kOtherUser, kRoot, [](const QString&) {},
       "belongs to user nobody (uid 65534)"},
      {"root on a folder of its own in another user's base", kOtherUser, kRoot,
       [&](const QString& home) {
         openBase(home, kOtherUser);
         dataFolder(home, kRoot);
       },
       "/.local/share belongs to user nobody (uid 65534)"},
      {"a user on a data folder root made", kOtherUser, kOtherUser,
       [&](const QString& home) {
         openBase(home, kOtherUser);
         dataFolder(home, kRoot);
       },
       ": it belongs to user root (uid 0)"},
      {"root on a data folder with a level of another user", kRoot, kRoot,
       [&](const QString& home) {
         openBase(home, kRoot);
         makeFolder(home + QStringLiteral("/.local/share/Maker"), 0700, kOtherUser);
       },
       "/.local/share/Maker belongs to user nobody"},
      // What a run as root with the user's home (sudo) made of folders that
      // were missing, closed to the user.
      {"a user below folders root made closed", kOtherUser, kOtherUser,
       [&](const QString& home) {
         makeFolder(home + QStringLiteral("/.local"), 0700, kRoot);
         makeFolder(home + QStringLiteral("/.local/share"), 0700, kRoot);
         dataFolder(home, kRoot);
       },
       "/.local belongs to user root (uid 0)"},
      {"a user on a base of root's the user cannot write", kOtherUser, kOtherUser,
       [&](const QString& home) {
         makeFolder(home + QStringLiteral("/.local"), 0700, kOtherUser);
         makeFolder(home + QStringLiteral("/.local/share"), 0755, kRoot);
       },
       "/.local/share belongs to user root (uid 0)"},
      // The user's own link says where the folder is: what it leads to is
      // judged, and the link is never set aside.
      {"a user whose data folder links to a folder of root's", kOtherUser, kOtherUser,
       [&](const QString& home) {
         openBase(home, kOtherUser);
         dataFolderAt(home, QStringLiteral("roots"), kRoot, kOtherUser);
       },
       ": it belongs to user root (uid 0)"},
      {"a user whose data folder links to a folder of another user", kOtherUser, kOtherUser,
       [&](const QString& home) {
         openBase(home, kOtherUser);
         dataFolderAt(home, QStringLiteral("theirs"), kThirdUser, kOtherUser);
       },
       ": it belongs to uid 4242"},
      {"a user whose data folder links to a disk not mounted", kOtherUser, kOtherUser,
       [&](const QString& home) {
         openBase(home, kOtherUser);
         linkDataFolder(home, QStringLiteral("unmounted/KelvraVPN"), kOtherUser);
       },
       ": it is a link that leads nowhere (No such file or directory)"},
      {"root whose data folder links to a folder of another user", kRoot, kRoot,
       [&](const QString& home) {
         openBase(home, kRoot);
         dataFolderAt(home, QStringLiteral("theirs"), kOtherUser, kRoot);
       },
       ": it belongs to user nobody (uid 65534)"},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString home = dir.filePath(QStringLiteral("home"));
    makeFolder(home, 0755, c.homeOwner);
    c.prepare(home);
    const QStringList before = snapshot(dir.path());
    const bool maker = QString::fromLatin1(c.name).contains(QLatin1String("level"));
    const DataFolderSeen seen =
        dataFolderAs(c.runAs, home, QStringLiteral("KelvraVPN"), maker ? QStringLiteral("Maker") : QString());
    EXPECT_TRUE(seen.refusal.contains(QLatin1String(c.refusal))) << c.name << ": " << seen.refusal.toStdString();
    EXPECT_FALSE(seen.refusal.contains(u'\n')) << c.name;
    EXPECT_EQ(seen.folder, QString()) << c.name;
    EXPECT_EQ(snapshot(dir.path()), before) << c.name;
  }
}

// A start leaves the modes of the folders above the program's own as they
// are (a umask of 002 leaves ~/.local and ~/.local/share 0775), whoever runs
// it in a home of their own, and still makes the program's folder 0700.
TEST(AppFolders, AStartKeepsTheModesOfFoldersItDidNotCreate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const uid_t user : {static_cast<uid_t>(0), kOtherUser}) {
    QTemporaryDir dir;
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString home = dir.filePath(QStringLiteral("home"));
    makeFolder(home, 0775, user);
    makeFolder(home + QStringLiteral("/.local"), 0775, user);
    makeFolder(home + QStringLiteral("/.local/share"), 0777, user);
    const DataFolderSeen seen = dataFolderAs(user, home, QStringLiteral("KelvraVPN"));
    EXPECT_EQ(seen.folder, home + QStringLiteral("/.local/share/KelvraVPN"))
        << user << ": " << seen.refusal.toStdString();
    EXPECT_EQ(modeOf(home), 0775u) << user;
    EXPECT_EQ(modeOf(home + QStringLiteral("/.local")), 0775u) << user;
    EXPECT_EQ(modeOf(home + QStringLiteral("/.local/share")), 0777u) << user;
    EXPECT_EQ(modeOf(seen.folder), 0700u) << user;
    EXPECT_EQ(ownerOf(seen.folder), user);
  }
}

// Each level of the data folder must be a folder of this user; a level
// another user put in its place is set aside and made anew, a link of the
// user's own is followed, and every level is made owner-only.
TEST(AppFolders, TheDataFolderLevelsAreTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kThirdUser = 4242;  // another local user, planting
  QTemporaryDir dir;
  ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
  const QString home = dir.filePath(QStringLiteral("home"));
  makeFolder(home + QStringLiteral("/.local/share"), 0755, kOtherUser);
  const QString company = home + QStringLiteral("/.local/share/Levels Test");
  makeFolder(company, 0777, kOtherUser);
  // What another user's mkdir in the open folder would leave.
  makeFolder(company + QStringLiteral("/Planted"), 0755, kThirdUser);

  const QString folder =
      dataFolderAs(kOtherUser, home, QStringLiteral("Planted"), QStringLiteral("Levels Test")).folder;
  EXPECT_EQ(folder, company + QStringLiteral("/Planted"));
  EXPECT_EQ(ownerOf(folder), kOtherUser);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(company), 0700u);
  QString aside;
  for (const QString& entry : entries(company)) {
    if (entry.startsWith(QLatin1String("Planted.foreign-"))) aside = company + u'/' + entry;
  }
  EXPECT_EQ(ownerOf(aside), kThirdUser) << entries(company).join(u' ').toStdString();

  // The user's own link to a folder of theirs is followed.
  const QString real = company + QStringLiteral("/real");
  makeFolder(real, 0755, kOtherUser);
  ASSERT_TRUE(QFile::link(real, company + QStringLiteral("/Linked")));
  ASSERT_EQ(::lchown(QFile::encodeName(company + QStringLiteral("/Linked")).constData(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(dataFolderAs(kOtherUser, home, QStringLiteral("Linked"), QStringLiteral("Levels Test")).folder,
            company + QStringLiteral("/Linked"));
  EXPECT_TRUE(QFileInfo(company + QStringLiteral("/Linked")).isSymLink());
  EXPECT_EQ(modeOf(real), 0700u);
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

// Only the program's own temporary names, of a writer that is gone, count
// as left behind; files of the user's that look alike are theirs.
TEST(AppFolders, StaleTemporaryNames) {
  const QString ended = QString::number(endedProcess());
  const QString self = QString::number(::getpid());
  struct Row {
    const char* name;
    QString entry;
    bool stale;
  } rows[] = {
      {"preferences of an ended writer", "preferences.json.tmp-" + ended + "-abc", true},
      {"secure store of an ended writer", "secure_store.dat.tmp-" + ended + "-k2j4x9", true},
      {"key of an ended writer", "secure_store.key.new-" + ended, true},
      {"a user's file of that form", "notes.tmp-" + ended + "-abc", false},
      {"a user's backup", QStringLiteral("notes.tmp-backup"), false},
      {"a user's backup of the preferences", QStringLiteral("preferences.json.tmp-backup"), false},
      {"no process", QStringLiteral("preferences.json.tmp-k2j4x9"), false},
      {"no random part", "preferences.json.tmp-" + ended, false},
      {"more after the random part", "preferences.json.tmp-" + ended + "-abc-copy", false},
      {"a capital in the random part", "preferences.json.tmp-" + ended + "-Abc", false},
      {"the process with a sign", "preferences.json.tmp-+" + ended + "-abc", false},
      {"the process with a leading zero", "preferences.json.tmp-0" + ended + "-abc", false},
      {"another name before the marker", "my-preferences.json.tmp-" + ended + "-abc", false},
      {"the key with more after the process", "secure_store.key.new-" + ended + "-old", false},
      {"the key's form on another file", "secure_store.dat.new-" + ended, false},
      {"a writer that runs: this one", "preferences.json.tmp-" + self + "-abc", false},
      {"a writer that runs: init", QStringLiteral("preferences.json.tmp-1-abc"), false},
      {"preferences", QStringLiteral("preferences.json"), false},
      {"kept aside", QStringLiteral("preferences.json.unreadable-20260101T000000Z"), false},
      {"key", QStringLiteral("secure_store.key"), false},
  };
  for (const Row& row : rows) EXPECT_EQ(isStaleTemporaryName(row.entry), row.stale) << row.name;
}

// ---- links at a stored file's name ----

// Whose an entry of a chain is.
enum class Owner { user, root, other };
constexpr uid_t kLinkUser = 4242;  // the program's user in the chains below

// One entry the chain passes, below the tree's base: a link to `linkTo`
// ("{base}" stands for the base), or else a file holding the stored JSON.
struct ChainEntry {
  const char* path;
  const char* linkTo;
  Owner owner;
};

struct LinkChain {
  const char* name;
  const char* preferencesLinkTo;    // what the user's preferences.json leads to
  std::vector<ChainEntry> entries;  // made before the start
  const char* written;              // the file a save writes; null when the chain is not followed
};
void PrintTo(const LinkChain& c, std::ostream* os) { *os << c.name; }

class LinkChainTest : public ::testing::TestWithParam<LinkChain> {};

// What a start and then a save see of the preference store at `path`, run
// as `uid`, and what they log: `betweenThem` runs in this process while the
// store's start is done and its save not begun.
struct StoreRun {
  QByteArray themeRead;  // "(none)" when there was none
  bool saved = false;
  QStringList warnings;
};
StoreRun startAndSaveAs(uid_t uid, const QString& path, const std::function<void()>& betweenThem) {
  int started[2];
  int go[2];
  int report[2];
  if (::pipe(started) != 0 || ::pipe(go) != 0 || ::pipe(report) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    QByteArray seen;
    const QStringList warnings = test::warningsOf([&] {
      PreferenceStore store(path);
      seen = store.getString(u"theme_mode").value_or(QStringLiteral("(none)")).toUtf8();
      char byte = 0;
      if (::write(started[1], "s", 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(4);
      seen += store.setString(u"theme_mode", QStringLiteral("dark")).ok() ? "\nsaved" : "\nnot saved";
    });
    for (const QString& warning : warnings) seen += '\n' + warning.toUtf8();
    (void)!::write(report[1], seen.constData(), static_cast<std::size_t>(seen.size()));
    ::_exit(0);
  }
  for (int fd : {started[1], go[0], report[1]}) ::close(fd);
  char byte = 0;
  if (::read(started[0], &byte, 1) == 1) betweenThem();
  (void)!::write(go[1], "g", 1);
  QByteArray seen;
  char buffer[4096];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, got);
  for (int fd : {started[0], go[1], report[0]}) ::close(fd);
  ::waitpid(child, nullptr, 0);
  const QList<QByteArray> lines = seen.split('\n');
  StoreRun run;
  if (lines.size() < 2) return run;
  run.themeRead = lines[0];
  run.saved = lines[1] == "saved";
  for (qsizetype i = 2; i < lines.size(); ++i) run.warnings << QString::fromUtf8(lines[i]);
  return run;
}

// A link the user made at preferences.json (a dotfile manager's) is
// followed only while every hop is the user's or root's and lies in a
// folder no other user can write (or a sticky one, as /tmp): otherwise
// another user could turn the chain at any JSON file of this user, which a
// save would rewrite. Such a chain is refused as another user's link is:
// nothing is read or written through it, the link is kept aside, the start
// goes on with defaults and says so once. Every file's bytes are compared
// before and after the start, and after the save.
TEST_P(LinkChainTest, AStartAndASaveFollowOnlyTheUsersOwnHops) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the user, root and another user";
  const LinkChain& c = GetParam();
  QTemporaryDir dir;
  const QString base = dir.path();
  ASSERT_EQ(::chmod(QFile::encodeName(base).constData(), 0755), 0);
  const auto at = [&](const char* relative) { return base + u'/' + QString::fromUtf8(relative); };
  const auto uidOf = [](Owner owner) { return owner == Owner::user ? kLinkUser : owner == Owner::root ? 0 : kOtherUser; };
  makeFolder(at("home"), 0700, kLinkUser);
  makeFolder(at("home/data"), 0700, kLinkUser);
  makeFolder(at("home/dotfiles"), 0755, kLinkUser);
  makeFolder(at("home/group"), 0775, kLinkUser);
  makeFolder(at("rootdir"), 0755, 0);
  makeFolder(at("shared"), 0777, 0);
  makeFolder(at("tmp"), 01777, 0);
  makeFolder(at("theirs"), 0755, kOtherUser);
  // A JSON file of the user's that no chain here may reach.
  const QByteArray secret = R"({"pref.theme_mode":"secret","token":"s3cr3t"})";
  makeFile(at("home/secret.json"), secret, kLinkUser);
  const QByteArray stored = R"({"pref.theme_mode":"light", "tool":1})";
  const auto linkTarget = [&](const char* target) {
    return QFile::encodeName(QString::fromUtf8(target).replace(QStringLiteral("{base}"), base));
  };
  for (const ChainEntry& entry : c.entries) {
    const QByteArray path = QFile::encodeName(at(entry.path));
    if (entry.linkTo) {
      ASSERT_EQ(::symlink(linkTarget(entry.linkTo).constData(), path.constData()), 0) << entry.path;
      ASSERT_EQ(::lchown(path.constData(), uidOf(entry.owner), uidOf(entry.owner)), 0) << entry.path;
    } else {
      makeFile(at(entry.path), stored, uidOf(entry.owner));
    }
  }
  const QString preferences = at("home/data/preferences.json");
  const QByteArray preferencesLink = linkTarget(c.preferencesLinkTo);
  ASSERT_EQ(::symlink(preferencesLink.constData(), QFile::encodeName(preferences).constData()), 0);
  ASSERT_EQ(::lchown(QFile::encodeName(preferences).constData(), kLinkUser, kLinkUser), 0);

  // Every entry outside the data folder, by path.
  const auto outside = [&] {
    QStringList lines = snapshot(base);
    lines.removeIf([&](const QString& line) { return line.startsWith(at("home/data/")); });
    return lines;
  };
  const QStringList before = outside();
  const auto linkAt = [](const QString& path) {
    QByteArray target(4096, '\0');
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target.data(), target.size());
    return target.left(std::max<ssize_t>(length, 0));
  };
  const bool followed = c.written != nullptr;
  // The file a followed chain leads to holds the stored JSON, or is still to be made.
  const bool leadsToAFile = followed && std::any_of(c.entries.begin(), c.entries.end(), [&](const ChainEntry& e) {
    return !e.linkTo && QByteArrayView(e.path) == QByteArrayView(c.written);
  });
  QStringList afterStart;
  const StoreRun run = startAndSaveAs(kLinkUser, preferences, [&] { afterStart = outside(); });

  EXPECT_EQ(afterStart, before) << "a start writes nothing";
  EXPECT_EQ(run.themeRead, leadsToAFile ? QByteArray("light") : QByteArray("(none)"));
  EXPECT_TRUE(run.saved);
  EXPECT_EQ(test::readFile(at("home/secret.json")), secret);
  QStringList after = outside();
  const QStringList dataFolder = entries(at("home/data"));
  if (followed) {
    // The file the chain leads to takes the change, and nothing else does.
    const QString written = at(c.written);
    const QByteArray expected = leadsToAFile ? QByteArray(R"({"pref.theme_mode":"dark", "tool":1})")
                                             : QByteArray(R"({"pref.theme_mode":"dark"})");
    EXPECT_EQ(test::readFile(written), expected);
    EXPECT_EQ(ownerOf(written), kLinkUser);
    EXPECT_EQ(modeOf(written), 0600u);
    after.removeIf([&](const QString& line) { return line.startsWith(written + u' '); });
    QStringList unchanged = before;
    unchanged.removeIf([&](const QString& line) { return line.startsWith(written + u' '); });
    EXPECT_EQ(after, unchanged);
    EXPECT_EQ(dataFolder, QStringList{QStringLiteral("preferences.json")});
    EXPECT_EQ(linkAt(preferences), preferencesLink);
    EXPECT_TRUE(run.warnings.isEmpty()) << run.warnings.join(u'\n').toStdString();
  } else {
    EXPECT_EQ(after, before) << "nothing is written through the chain";
    // The link is kept aside as it is, and the save made a file of its own.
    ASSERT_EQ(dataFolder.size(), 2) << dataFolder.join(u' ').toStdString();
    EXPECT_EQ(dataFolder[0], QStringLiteral("preferences.json"));
    EXPECT_TRUE(dataFolder[1].startsWith(QStringLiteral("preferences.json.unreadable-")));
    EXPECT_EQ(linkAt(at("home/data/") + dataFolder[1]), preferencesLink);
    EXPECT_EQ(test::readFile(preferences), QByteArray(R"({"pref.theme_mode":"dark"})"));
    ASSERT_EQ(run.warnings.size(), 1) << run.warnings.join(u'\n').toStdString();
    EXPECT_TRUE(run.warnings[0].contains(QStringLiteral("not followed"))) << run.warnings[0].toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chains, LinkChainTest,
    ::testing::Values(
        LinkChain{"to_a_file_in_a_folder_of_the_user", "{base}/home/dotfiles/prefs.json",
                  {{"home/dotfiles/prefs.json", nullptr, Owner::user}}, "home/dotfiles/prefs.json"},
        LinkChain{"relative_with_a_step_up", "../dotfiles/prefs.json",
                  {{"home/dotfiles/prefs.json", nullptr, Owner::user}}, "home/dotfiles/prefs.json"},
        LinkChain{"two_links_of_the_user", "{base}/home/dotfiles/current.json",
                  {{"home/dotfiles/current.json", "prefs.json", Owner::user},
                   {"home/dotfiles/prefs.json", nullptr, Owner::user}},
                  "home/dotfiles/prefs.json"},
        LinkChain{"a_link_of_root_in_a_folder_of_root", "{base}/rootdir/prefs.json",
                  {{"rootdir/prefs.json", "{base}/home/dotfiles/prefs.json", Owner::root},
                   {"home/dotfiles/prefs.json", nullptr, Owner::user}},
                  "home/dotfiles/prefs.json"},
        LinkChain{"a_link_of_the_user_in_a_sticky_folder", "{base}/tmp/prefs.json",
                  {{"tmp/prefs.json", "{base}/home/dotfiles/prefs.json", Owner::user},
                   {"home/dotfiles/prefs.json", nullptr, Owner::user}},
                  "home/dotfiles/prefs.json"},
        LinkChain{"a_file_of_the_user_in_a_sticky_folder", "{base}/tmp/prefs.json",
                  {{"tmp/prefs.json", nullptr, Owner::user}}, "tmp/prefs.json"},
        LinkChain{"a_file_still_to_be_made_in_a_sticky_folder", "{base}/tmp/new.json", {}, "tmp/new.json"},
        LinkChain{"a_folder_on_the_way_that_is_a_link_of_the_user", "{base}/home/dots/prefs.json",
                  {{"home/dots", "dotfiles", Owner::user}, {"home/dotfiles/prefs.json", nullptr, Owner::user}},
                  "home/dotfiles/prefs.json"},
        // Another user turned the link the user keeps in a shared folder at
        // a JSON file of the user's.
        LinkChain{"turned_by_another_user_in_a_folder_open_to_all", "{base}/shared/prefs.json",
                  {{"shared/prefs.json", "{base}/home/secret.json", Owner::other}}, nullptr},
        LinkChain{"a_link_of_the_user_in_a_folder_open_to_all", "{base}/shared/prefs.json",
                  {{"shared/prefs.json", "{base}/home/secret.json", Owner::user}}, nullptr},
        LinkChain{"a_link_of_root_in_a_folder_open_to_all", "{base}/shared/prefs.json",
                  {{"shared/prefs.json", "{base}/home/secret.json", Owner::root}}, nullptr},
        LinkChain{"a_link_of_another_user_in_a_folder_of_the_user", "{base}/home/dotfiles/current.json",
                  {{"home/dotfiles/current.json", "{base}/home/secret.json", Owner::other}}, nullptr},
        LinkChain{"a_link_of_another_user_in_a_sticky_folder", "{base}/tmp/prefs.json",
                  {{"tmp/prefs.json", "{base}/home/secret.json", Owner::other}}, nullptr},
        LinkChain{"a_link_in_a_folder_of_another_user", "{base}/theirs/prefs.json",
                  {{"theirs/prefs.json", "{base}/home/secret.json", Owner::user}}, nullptr},
        LinkChain{"a_file_of_the_user_in_a_folder_open_to_all", "{base}/shared/prefs.json",
                  {{"shared/prefs.json", nullptr, Owner::user}}, nullptr},
        LinkChain{"a_file_of_the_user_in_a_folder_open_to_its_group", "{base}/home/group/prefs.json",
                  {{"home/group/prefs.json", nullptr, Owner::user}}, nullptr},
        LinkChain{"a_file_of_the_user_in_a_folder_of_another_user", "{base}/theirs/prefs.json",
                  {{"theirs/prefs.json", nullptr, Owner::user}}, nullptr},
        LinkChain{"a_file_of_another_user_in_a_sticky_folder", "{base}/tmp/prefs.json",
                  {{"tmp/prefs.json", nullptr, Owner::other}}, nullptr},
        LinkChain{"a_file_still_to_be_made_in_a_folder_open_to_all", "{base}/shared/new.json", {}, nullptr},
        LinkChain{"a_folder_on_the_way_turned_by_another_user", "{base}/shared/dots/secret.json",
                  {{"shared/dots", "{base}/home", Owner::other}}, nullptr},
        LinkChain{"a_folder_on_the_way_that_is_a_link_of_another_user", "{base}/home/dots/secret.json",
                  {{"home/dots", "{base}/home", Owner::other}}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app
