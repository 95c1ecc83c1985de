/*
 * Tests FileSecureStore against real files in a temporary folder, with a UserKeyProtector whose
 * key file sits beside the data file. Each test makes fresh stores and protectors over that
 * folder, so one object sees what another wrote only through the files, as a later run would; the
 * plaintext is checked by unprotecting the file again. Parameterized suites cover deleting by
 * nullopt or empty text, spoiled files kept aside, keys that cannot be read now, FIFOs in place of
 * stored files, and key building. The last tests cover the protector alone and MemorySecureStore.
 * One test skips unless run as root.
 */
#include "platform/secure_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/data_protector.h"
#include "platform/preference_store.h"
#include "platform/test_files.h"

namespace app {
namespace {

using test::readFile;
using test::warningsOf;
using test::writeFile;

// The permission bits of `path`, following links; 0 when stat fails, so a missing file never
// matches an expected mode such as 0600.
mode_t modeOf(const QString& path) {
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// Every test gets its own empty folder. store() and protector() build new objects on each call and
// share nothing but the files.
class SecureStoreTest : public ::testing::Test {
 public:
  QString keyPath() const { return dir.filePath(QStringLiteral("secure_store.key")); }
  QString dataPath() const { return dir.filePath(QStringLiteral("secure_store.dat")); }
  std::shared_ptr<UserKeyProtector> protector() const { return std::make_shared<UserKeyProtector>(keyPath()); }
  FileSecureStore store() const { return FileSecureStore(dir.path(), protector()); }
  // An unprotect failure comes back as its text in angle brackets rather than as a test failure,
  // so an EXPECT_EQ on the content shows why the file did not open.
  QByteArray plainContent() const {
    StoreResult<QByteArray> plain = protector()->unprotect(readFile(dataPath()));
    return plain.ok() ? plain.value() : QByteArray("<" + plain.error().toUtf8() + ">");
  }
  // Seals any bytes with the fixture's key (protect makes the key when it is absent), so a test
  // can plant content the store itself never writes: odd JSON, non-objects, invalid UTF-8.
  void sealIntoFile(const QByteArray& plain) {
    StoreResult<QByteArray> sealed = protector()->protect(plain);
    ASSERT_TRUE(sealed.ok());
    writeFile(dataPath(), sealed.value());
  }
  // Only the copies load() renamed aside; the data file, the key and temporary files do not match.
  QStringList asideFiles() const {
    return QDir(dir.path()).entryList({QStringLiteral("secure_store.dat.unreadable-*")}, QDir::Files);
  }

  QTemporaryDir dir;
};

// A write changes only the entries it writes: the others keep the text an
// earlier version or another program gave them, white space and all.
TEST_F(SecureStoreTest, AWriteKeepsTheTextOfEveryOtherEntry) {
  // An escape, an exponent, stray spaces and a duplicated key in a nested object: parsing and
  // encoding anew would change each of them, so the expected text shows the entries kept as
  // written, with the new entry added at the end after a comma.
  sealIntoFile(R"({ "other" : "\u0041", "n" : 1E3 , "o":{"x":1,"x":2} })");
  FileSecureStore secure = store();
  ASSERT_TRUE(secure.write(QStringLiteral("profile_Home_password"), QStringLiteral("pw")).ok());
  EXPECT_EQ(plainContent().toStdString(),
            std::string(R"({ "other" : "\u0041", "n" : 1E3 , "o":{"x":1,"x":2} ,"profile_Home_password":"pw"})"));
  ASSERT_TRUE(secure.write(QStringLiteral("other"), QStringLiteral("B")).ok());
  EXPECT_EQ(plainContent().toStdString(),
            std::string(R"({ "other" : "B", "n" : 1E3 , "o":{"x":1,"x":2} ,"profile_Home_password":"pw"})"));
}

// No data file: reads give nullopt and keys() is empty, without any error.
TEST_F(SecureStoreTest, MissingFileIsEmptyStore) {
  FileSecureStore s = store();
  StoreResult<std::optional<QString>> value = s.read(QStringLiteral("a"));
  ASSERT_TRUE(value.ok());
  EXPECT_FALSE(value.value());
  EXPECT_TRUE(s.keys().value().isEmpty());
  EXPECT_TRUE(s.remove(QStringLiteral("a")).ok());
  EXPECT_FALSE(QFile::exists(dataPath()));  // deleting an absent key writes nothing
}

// The store is rebuilt in a later block, so the checks below go through the files alone.
TEST_F(SecureStoreTest, WritesSealedOrderedObjectReadableByNextInstance) {
  {
    FileSecureStore s = store();
    ASSERT_TRUE(s.write(QStringLiteral("kelvravpn_encrypted_creds"), QStringLiteral("payload")).ok());
    ASSERT_TRUE(s.write(QStringLiteral("profile_Home_password"), QStringLiteral("sécret")).ok());
    ASSERT_TRUE(s.write(QStringLiteral("kelvravpn_encrypted_creds"), QStringLiteral("payload2")).ok());
  }
  // Writing the first key again replaces its value but keeps its first position.
  EXPECT_EQ(plainContent().toStdString(),
            std::string(R"({"kelvravpn_encrypted_creds":"payload2","profile_Home_password":"sécret"})"));
  const QByteArray raw = readFile(dataPath());
  // The sealed file starts with the protector's prefix and shows neither values nor key names.
  EXPECT_TRUE(raw.startsWith("VKP1"));
  EXPECT_FALSE(raw.contains("payload2"));
  EXPECT_FALSE(raw.contains("profile_Home"));
  EXPECT_EQ(modeOf(dataPath()), 0600u);
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_EQ(QFileInfo(keyPath()).size(), UserKeyProtector::kKeyBytes);

  FileSecureStore again = store();
  EXPECT_EQ(again.read(QStringLiteral("profile_Home_password")).value(), QStringLiteral("sécret"));
  EXPECT_EQ(again.keys().value(),
            (QStringList{QStringLiteral("kelvravpn_encrypted_creds"), QStringLiteral("profile_Home_password")}));
}

// One way of deleting a key through write(): nullopt or an empty text.
struct Deletion {
  const char* name;
  std::optional<QString> written;
};
// Names each case in gtest output by its label instead of its bytes.
void PrintTo(const Deletion& c, std::ostream* os) { *os << c.name; }

class DeletionTest : public SecureStoreTest, public ::testing::WithParamInterface<Deletion> {};

// Deleting "a" must leave "b" untouched: the file then holds only {"b":"2"}.
TEST_P(DeletionTest, RemovesTheKey) {
  FileSecureStore s = store();
  ASSERT_TRUE(s.write(QStringLiteral("a"), QStringLiteral("1")).ok());
  ASSERT_TRUE(s.write(QStringLiteral("b"), QStringLiteral("2")).ok());
  ASSERT_TRUE(s.write(QStringLiteral("a"), GetParam().written).ok());
  EXPECT_FALSE(s.read(QStringLiteral("a")).value());
  EXPECT_EQ(plainContent(), QByteArray(R"({"b":"2"})"));
}

// The third argument names each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(Cases, DeletionTest,
                         ::testing::Values(Deletion{"none", std::nullopt}, Deletion{"empty_text", QString()}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writing an equal value and removing an absent key both return Done before store(), so the sealed
// bytes stay identical.
TEST_F(SecureStoreTest, UnchangedObjectIsNotRewritten) {
  FileSecureStore s = store();
  ASSERT_TRUE(s.write(QStringLiteral("a"), QStringLiteral("1")).ok());
  const QByteArray sealed = readFile(dataPath());  // a fresh nonce would change every byte
  ASSERT_TRUE(s.write(QStringLiteral("a"), QStringLiteral("1")).ok());
  ASSERT_TRUE(s.remove(QStringLiteral("absent")).ok());
  EXPECT_EQ(readFile(dataPath()), sealed);
}

// removeAll takes the data file but keeps the key, and a second removeAll with nothing left to
// delete still succeeds.
TEST_F(SecureStoreTest, RemoveAllDeletesFileAndKeepsKey) {
  FileSecureStore s = store();
  ASSERT_TRUE(s.write(QStringLiteral("a"), QStringLiteral("1")).ok());
  ASSERT_TRUE(s.removeAll().ok());
  EXPECT_FALSE(QFile::exists(dataPath()));
  EXPECT_TRUE(QFile::exists(keyPath()));
  EXPECT_TRUE(s.removeAll().ok());
  EXPECT_TRUE(s.keys().value().isEmpty());
}

TEST_F(SecureStoreTest, RemoveAllAlsoDeletesCopiesKeptAsideAsUnreadable) {
  sealIntoFile(R"({"password":"old"})");
  const QByteArray sealed = readFile(dataPath());
  // An earlier run kept a copy aside; it still opens with the key.
  writeFile(dataPath() + QStringLiteral(".unreadable-20260101T000000Z"), sealed);
  // A bystander file: removeAll matches only names that begin with the store's file name.
  writeFile(dir.filePath(QStringLiteral("preferences.json")), "{}");
  FileSecureStore s = store();
  ASSERT_TRUE(s.removeAll().ok());
  EXPECT_TRUE(asideFiles().isEmpty());
  EXPECT_FALSE(QFile::exists(dataPath()));
  EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("preferences.json"))));  // nothing else goes
}

// A write killed before its rename leaves a sealed copy that the kept key
// still opens: logout takes it with the store.
TEST_F(SecureStoreTest, RemoveAllAlsoDeletesTemporaryFilesOfKilledWrites) {
  sealIntoFile(R"({"password":"old"})");
  const QByteArray sealed = readFile(dataPath());
  // Forks a child that exits at once and reaps it, which yields the pid of a process that no
  // longer runs.
  const pid_t ended = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
  // Three leftovers: a store temporary file with no pid, one carrying this process's pid, and
  // another file's temporary file of the ended process. The first two match the store's own
  // patterns; the third does not, so only removeStaleTemporaryFiles can take it.
  const QStringList left = {dataPath() + QStringLiteral(".tmp-2k9xq"),
                            dataPath() + QStringLiteral(".tmp-%1-x").arg(::getpid()),
                            dir.filePath(QStringLiteral("preferences.json.tmp-%1-k2j4x9").arg(ended))};
  for (const QString& path : left) writeFile(path, sealed);
  FileSecureStore s = store();
  ASSERT_TRUE(s.removeAll().ok());
  // Only the key file may remain, hidden files included.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("secure_store.key")});
}

// Behind a link the user made the store is the file it leads to: written
// there, the link kept, and a logout deletes that file with the link.
TEST_F(SecureStoreTest, ALinkOfTheUsersOwnIsFollowedAndLogoutTakesWhatItLeadsTo) {
  // The link leads to a file that does not exist yet: a read through it sees an empty store, and
  // the write creates the file it leads to while the link stays a link.
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("elsewhere")));
  const QString kept = dir.filePath(QStringLiteral("elsewhere/secrets"));
  ASSERT_EQ(::symlink(QFile::encodeName(kept).constData(), QFile::encodeName(dataPath()).constData()), 0);
  FileSecureStore s = store();
  EXPECT_FALSE(s.read(QStringLiteral("a")).value());
  ASSERT_TRUE(s.write(QStringLiteral("a"), QStringLiteral("1")).ok());
  EXPECT_TRUE(QFileInfo(dataPath()).isSymLink());
  ASSERT_TRUE(QFile::exists(kept));
  EXPECT_EQ(store().read(QStringLiteral("a")).value(), QStringLiteral("1"));
  // removeAll deletes the file at the end of the link and then the link itself.
  ASSERT_TRUE(s.removeAll().ok());
  EXPECT_FALSE(QFile::exists(kept));
  EXPECT_FALSE(QFileInfo(dataPath()).isSymLink());
  EXPECT_FALSE(store().read(QStringLiteral("a")).value());
}

// A link of the user's own that leads through a folder another user can
// write is that user's to turn, here at a file of the user's: the store
// reads and writes nothing through it and leaves it as it is (as another
// user's link), saying so once, and a logout takes the link but nothing
// it leads to.
TEST_F(SecureStoreTest, ALinkAnotherUserCouldTurnIsNotFollowed) {
  // Making a link owned by another user needs root; otherwise the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The uid that owns the link inside the shared folder, not root's.
  constexpr uid_t kOtherUser = 65534;
  const QString shared = dir.filePath(QStringLiteral("shared"));
  ASSERT_TRUE(QDir().mkdir(shared));
  // The shared folder is writable by everyone, so the other user can place a link in it; the test
  // folder is opened to 0755 so that user can reach it.
  ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0777), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
  const QString users = dir.filePath(QStringLiteral("notes.txt"));
  writeFile(users, "the user's own");
  const QString kept = shared + QStringLiteral("/secrets");
  // The link `kept` belongs to the other user and leads at the user's own notes.
  ASSERT_EQ(test::exitStatusAs(kOtherUser, [&] { return QFile::link(users, kept); }), 0);
  const auto linkTheStore = [&] {
    ASSERT_EQ(::symlink(QFile::encodeName(kept).constData(), QFile::encodeName(dataPath()).constData()), 0);
  };

  // First round: removeAll through the turnable chain deletes the store's link only; the notes and
  // the other user's link remain.
  linkTheStore();
  ASSERT_TRUE(store().removeAll().ok());
  EXPECT_FALSE(QFileInfo(dataPath()).isSymLink());
  EXPECT_EQ(readFile(users), "the user's own");
  EXPECT_TRUE(QFileInfo(kept).isSymLink());

  // Second round: read and write both fail as unavailable, with a single warning, and nothing is
  // set aside or written through the link.
  linkTheStore();
  FileSecureStore s = store();
  QStringList warnings = warningsOf([&] {
    const StoreResult<std::optional<QString>> read = s.read(QStringLiteral("a"));
    EXPECT_FALSE(read.ok());
    EXPECT_TRUE(read.unavailable());
    EXPECT_FALSE(s.write(QStringLiteral("a"), QStringLiteral("1")).ok());
  });
  ASSERT_EQ(warnings.size(), 1) << warnings.join(u'\n').toStdString();
  EXPECT_TRUE(warnings[0].contains(QStringLiteral("not followed"))) << warnings[0].toStdString();
  EXPECT_EQ(readFile(users), "the user's own");
  EXPECT_TRUE(QFileInfo(dataPath()).isSymLink());
  EXPECT_TRUE(asideFiles().isEmpty());
}

// Made under umask 000 in a folder that does not exist yet: the folder is
// the user's alone, and so are the store and its key.
TEST_F(SecureStoreTest, CreatedOwnerOnlyWhateverTheUmask) {
  // Neither folder level exists yet; the store must create both.
  const QString folder = dir.filePath(QStringLiteral("new/data"));
  // umask 0 would leave new files and folders open to all unless the code sets modes itself; it is
  // restored before any assertion can return early.
  const mode_t saved = ::umask(0);
  FileSecureStore s(folder, std::make_shared<UserKeyProtector>(folder + QStringLiteral("/secure_store.key")));
  const StoreStatus written = s.write(QStringLiteral("a"), QStringLiteral("1"));
  ::umask(saved);
  ASSERT_TRUE(written.ok()) << written.error().toStdString();
  // Both created folder levels are 0700, and the data file and key are 0600.
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("new"))), 0700u);
  EXPECT_EQ(modeOf(folder + QStringLiteral("/secure_store.dat")), 0600u);
  EXPECT_EQ(modeOf(folder + QStringLiteral("/secure_store.key")), 0600u);
}

TEST_F(SecureStoreTest, AFileThatCannotBeReadIsReportedNotKeptAside) {
  // A folder where the data file belongs: the read fails as "cannot be read", nothing is renamed
  // aside, and the write fails as well because its load fails first.
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("secure_store.dat")));  // read fails: a folder
  FileSecureStore s = store();
  StoreResult<std::optional<QString>> value = s.read(QStringLiteral("a"));
  ASSERT_FALSE(value.ok());
  EXPECT_TRUE(value.error().contains(QStringLiteral("cannot be read"))) << value.error().toStdString();
  EXPECT_TRUE(asideFiles().isEmpty());
  EXPECT_TRUE(QFileInfo(dataPath()).isDir());
  EXPECT_FALSE(s.write(QStringLiteral("a"), QStringLiteral("1")).ok());
}

// An empty file counts as an empty store: the read succeeds, the write replaces the file, and
// nothing is set aside.
TEST_F(SecureStoreTest, EmptyFileIsEmptyStore) {
  writeFile(dataPath(), QByteArray());
  FileSecureStore s = store();
  EXPECT_TRUE(s.read(QStringLiteral("a")).ok());
  ASSERT_TRUE(s.write(QStringLiteral("a"), QStringLiteral("1")).ok());
  EXPECT_EQ(plainContent(), QByteArray(R"({"a":"1"})"));
  EXPECT_TRUE(asideFiles().isEmpty());
}

// "n" and "o" are not texts: read() reports "n" absent and keys() lists only "t", yet a write
// keeps both entries as they were.
TEST_F(SecureStoreTest, NonTextValuesAreIgnoredButKept) {
  sealIntoFile(R"({"n":1,"t":"x","o":{"k":"v"}})");
  FileSecureStore s = store();
  EXPECT_FALSE(s.read(QStringLiteral("n")).value());
  EXPECT_EQ(s.read(QStringLiteral("t")).value(), QStringLiteral("x"));
  EXPECT_EQ(s.keys().value(), QStringList{QStringLiteral("t")});
  ASSERT_TRUE(s.write(QStringLiteral("c"), QStringLiteral("y")).ok());
  EXPECT_EQ(plainContent(), QByteArray(R"({"n":1,"t":"x","o":{"k":"v"},"c":"y"})"));
}

// One way of spoiling the store so that load() must set it aside.
struct Unreadable {
  const char* name;
  // Fills the data file (and may spoil the key) in the test's folder.
  std::function<void(SecureStoreTest&)> prepare;
};
void PrintTo(const Unreadable& c, std::ostream* os) { *os << c.name; }

class UnreadableTest : public SecureStoreTest, public ::testing::WithParamInterface<Unreadable> {};

// The operation that finds the file fails, the file is kept aside byte for
// byte, and the next operation starts from an empty store.
TEST_P(UnreadableTest, KeptAsideAndStoreStartsOver) {
  // Preparing may delete the key; the data file's bytes are taken afterwards, to compare with the
  // copy set aside.
  GetParam().prepare(*this);
  const QByteArray original = readFile(dataPath());
  FileSecureStore s = store();

  // Set inside warningsOf, which collects what the first operation logs.
  StoreResult<std::optional<QString>> first = StoreError{QString()};
  const QStringList warnings = warningsOf([&] { first = s.read(QStringLiteral("a")); });
  EXPECT_FALSE(first.ok());
  EXPECT_TRUE(first.error().contains(QStringLiteral("unreadable"))) << first.error().toStdString();
  // The data file was renamed, not copied.
  EXPECT_FALSE(QFile::exists(dataPath()));
  ASSERT_EQ(asideFiles().size(), 1);
  EXPECT_EQ(readFile(dir.filePath(asideFiles().first())), original);
  // The log names where the secrets went.
  ASSERT_EQ(warnings.size(), 1);
  // The one warning names the copy set aside, so the log says where the secrets went.
  EXPECT_TRUE(warnings.first().contains(asideFiles().first())) << warnings.first().toStdString();

  // The data file is now missing, so load() returns an empty object: the second operation
  // succeeds, and a write creates a new store.
  StoreResult<std::optional<QString>> second = s.read(QStringLiteral("a"));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value());
  ASSERT_TRUE(s.write(QStringLiteral("a"), QStringLiteral("1")).ok());
  EXPECT_EQ(s.read(QStringLiteral("a")).value(), QStringLiteral("1"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableTest,
    ::testing::Values(
        Unreadable{"random_bytes",
                   [](SecureStoreTest& t) { writeFile(t.dataPath(), QByteArray("not sealed at all")); }},
        Unreadable{"changed_byte",
                   [](SecureStoreTest& t) {
                     // Flips the lowest bit of one byte near the end of a correctly sealed file,
                     // so the content no longer passes its check.
                     t.sealIntoFile(R"({"a":"1"})");
                     QByteArray sealed = readFile(t.dataPath());
                     sealed[sealed.size() - 20] = static_cast<char>(sealed[sealed.size() - 20] ^ 1);
                     writeFile(t.dataPath(), sealed);
                   }},
        Unreadable{"truncated",
                   [](SecureStoreTest& t) {
                     t.sealIntoFile(R"({"a":"1"})");
                     // Drops the last byte of a correctly sealed file.
                     writeFile(t.dataPath(), readFile(t.dataPath()).chopped(1));
                   }},
        Unreadable{"key_lost",
                   [](SecureStoreTest& t) {
                     t.sealIntoFile(R"({"a":"1"})");
                     // With the key gone the sealed file cannot pass its check and counts as
                     // spoiled, not as unavailable.
                     QFile::remove(t.keyPath());
                   }},
        Unreadable{"not_json", [](SecureStoreTest& t) { t.sealIntoFile("{\"a\":"); }},
        Unreadable{"not_utf8", [](SecureStoreTest& t) { t.sealIntoFile("{\"a\":\"\xc3\"}"); }},
        Unreadable{"json_array", [](SecureStoreTest& t) { t.sealIntoFile(R"(["a","1"])"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A key made unreadable for now; `undo` restores the same key file.
struct KeyNotReadable {
  const char* name;
  // Keeps the key from being read; `undo` lets it be read again.
  std::function<void(SecureStoreTest&)> spoil;
  std::function<void(SecureStoreTest&)> undo;
};
void PrintTo(const KeyNotReadable& c, std::ostream* os) { *os << c.name; }

class KeyNotReadableTest : public SecureStoreTest, public ::testing::WithParamInterface<KeyNotReadable> {};

// A key that cannot be read now is no sign of a spoiled store: reads and
// writes fail without touching either file, the log says so once, and once
// the key reads again the secrets are there.
TEST_P(KeyNotReadableTest, LeavesStoreAndKeyAsTheyAre) {
  // The store and the key are written first, and both files' bytes are saved to compare at the
  // end.
  ASSERT_TRUE(store().write(QStringLiteral("profile_Home_password"), QStringLiteral("pw")).ok());
  const QByteArray sealed = readFile(dataPath());
  const QByteArray key = readFile(keyPath());
  GetParam().spoil(*this);
  {
    test::FileModesBindThisThread bound;
    FileSecureStore s = store();
    // Four operations fail, yet only one warning appears, because _loggedUnavailable holds the
    // message until the store opens again.
    const QStringList warnings = warningsOf([&] {
      StoreResult<std::optional<QString>> read = s.read(QStringLiteral("profile_Home_password"));
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.unavailable());
      EXPECT_TRUE(read.error().contains(QStringLiteral("left as it is"))) << read.error().toStdString();
      const StoreStatus written = s.write(QStringLiteral("other"), QStringLiteral("x"));
      EXPECT_FALSE(written.ok());
      EXPECT_TRUE(written.unavailable());
      EXPECT_FALSE(s.keys().ok());
      // readInOrder shares the same load() and fails the same way.
      EXPECT_TRUE(s.readInOrder({QStringLiteral("profile_Home_password")}).failure.has_value());
    });
    ASSERT_EQ(warnings.size(), 1) << warnings.join(u'\n').toStdString();
    EXPECT_TRUE(warnings.first().contains(dataPath())) << warnings.first().toStdString();
    EXPECT_TRUE(warnings.first().contains(QStringLiteral("left as it is"))) << warnings.first().toStdString();
  }
  // Nothing was set aside, and the data file's bytes are unchanged.
  EXPECT_TRUE(asideFiles().isEmpty());
  EXPECT_EQ(readFile(dataPath()), sealed);
  GetParam().undo(*this);
  // After undo the key's bytes are the original ones, so the key was neither replaced nor made
  // anew, and the old secret reads again.
  EXPECT_EQ(readFile(keyPath()), key);
  EXPECT_EQ(store().read(QStringLiteral("profile_Home_password")).value(), QStringLiteral("pw"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyNotReadableTest,
    ::testing::Values(
        KeyNotReadable{"mode_000",
                       [](SecureStoreTest& t) { ::chmod(QFile::encodeName(t.keyPath()).constData(), 0); },
                       [](SecureStoreTest& t) { ::chmod(QFile::encodeName(t.keyPath()).constData(), 0600); }},
        KeyNotReadable{"a_folder_in_its_place",
                       [](SecureStoreTest& t) {
                         QFile::rename(t.keyPath(), t.keyPath() + QStringLiteral(".moved"));
                         QDir().mkdir(t.keyPath());
                       },
                       [](SecureStoreTest& t) {
                         QDir().rmdir(t.keyPath());
                         QFile::rename(t.keyPath() + QStringLiteral(".moved"), t.keyPath());
                       }},
        KeyNotReadable{"wrong_size",
                       [](SecureStoreTest& t) {
                         QFile::rename(t.keyPath(), t.keyPath() + QStringLiteral(".moved"));
                         // Seven bytes, not kKeyBytes, in place of the real key.
                         writeFile(t.keyPath(), QByteArray(7, 'k'));
                       },
                       [](SecureStoreTest& t) {
                         QFile::remove(t.keyPath());
                         QFile::rename(t.keyPath() + QStringLiteral(".moved"), t.keyPath());
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// Refuses every protect but unprotects through `inner`, so reads work and only writes fail.
class RefusingProtector final : public DataProtector {
 public:
  explicit RefusingProtector(std::shared_ptr<DataProtector> inner) : _inner(std::move(inner)) {}
  StoreResult<QByteArray> protect(QByteArrayView) override { return StoreError{QStringLiteral("refused")}; }
  StoreResult<QByteArray> unprotect(QByteArrayView sealed) override { return _inner->unprotect(sealed); }

 private:
  std::shared_ptr<DataProtector> _inner;
};

TEST_F(SecureStoreTest, FailedProtectionLeavesFileAsItWas) {
  ASSERT_TRUE(store().write(QStringLiteral("a"), QStringLiteral("1")).ok());
  const QByteArray before = readFile(dataPath());
  FileSecureStore refusing(dir.path(), std::make_shared<RefusingProtector>(protector()));
  // The write fails with the protector's reason, the file keeps its bytes, and the old value still
  // reads.
  const StoreStatus status = refusing.write(QStringLiteral("b"), QStringLiteral("2"));
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(status.error().contains(QStringLiteral("refused")));
  EXPECT_EQ(readFile(dataPath()), before);
  EXPECT_EQ(refusing.read(QStringLiteral("a")).value(), QStringLiteral("1"));
}

// A key of the wrong size stops the write; the key keeps its seven bytes and no data file is
// created.
TEST_F(SecureStoreTest, KeyFileOfWrongSizeIsAnErrorAndLeftAlone) {
  writeFile(keyPath(), QByteArray(7, 'k'));
  FileSecureStore s = store();
  EXPECT_FALSE(s.write(QStringLiteral("a"), QStringLiteral("1")).ok());
  EXPECT_EQ(readFile(keyPath()), QByteArray(7, 'k'));
  EXPECT_FALSE(QFile::exists(dataPath()));
}

// Reading with a key widened to 0644 still works and narrows the key back to 0600.
TEST_F(SecureStoreTest, WidenedKeyFileModeIsNarrowedAgain) {
  ASSERT_TRUE(store().write(QStringLiteral("a"), QStringLiteral("1")).ok());
  ASSERT_EQ(::chmod(QFile::encodeName(keyPath()).constData(), 0644), 0);
  EXPECT_EQ(store().read(QStringLiteral("a")).value(), QStringLiteral("1"));
  EXPECT_EQ(modeOf(keyPath()), 0600u);
}

// Callers on two threads each add their own keys; serialized operations
// lose none of them.
TEST_F(SecureStoreTest, ConcurrentWritersLoseNoEntry) {
  // Each thread adds 20 keys of its own prefix; 40 keys remain only if no write stored an object
  // loaded before another write finished. The results of write are not checked.
  FileSecureStore s = store();
  auto writer = [&s](const QString& prefix) {
    for (int i = 0; i < 20; ++i) s.write(prefix + QString::number(i), QStringLiteral("v"));
  };
  std::thread a(writer, QStringLiteral("a"));
  std::thread b(writer, QStringLiteral("b"));
  a.join();
  b.join();
  EXPECT_EQ(s.keys().value().size(), 40);
}

// A sealed file made outside this program with an independent AES-GCM
// implementation (Python's cryptography package):
//   key = bytes(range(32)); nonce = bytes(range(0xa0, 0xac))
//   AESGCM(key).encrypt(nonce, b'{"profile_Home_password":"s\xc3\xa9cret"}', b"VKP1")
// prefixed with b"VKP1" + nonce.
TEST_F(SecureStoreTest, ReadsIndependentlySealedFile) {
  // The key bytes 0 to 31 from the comment above, at the key's expected mode.
  QByteArray key(32, '\0');
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i);
  writeFile(keyPath(), key);
  ::chmod(QFile::encodeName(keyPath()).constData(), 0600);
  writeFile(dataPath(), QByteArray::fromHex("564b5031a0a1a2a3a4a5a6a7a8a9aaab9d3a0c5f2aad6bd3073acfbc6a1f9fae11df2a67fdc5"
                                            "264ea62c5545d6c80764a6543aea1665b236771b6c216461294a30f1ee"));
  // Reading the planted file yields the text sealed outside the program.
  EXPECT_EQ(store().read(QStringLiteral("profile_Home_password")).value(), QStringLiteral("sécret"));
}

// An empty folder makes every operation fail, and a protector with an empty key path refuses to
// protect.
TEST(FileSecureStore, WithoutFolderEveryOperationFails) {
  FileSecureStore s(QString(), std::make_shared<UserKeyProtector>(QString()));
  EXPECT_FALSE(s.read(QStringLiteral("a")).ok());
  EXPECT_FALSE(s.write(QStringLiteral("a"), QStringLiteral("1")).ok());
  EXPECT_FALSE(s.removeAll().ok());
  EXPECT_FALSE(UserKeyProtector(QString()).protect("x").ok());
}

// Two sealings of the same text differ because each takes a fresh nonce.
TEST(UserKeyProtector, SealsWithFreshNonceAndRejectsOtherKeys) {
  QTemporaryDir dir;
  UserKeyProtector first(dir.filePath(QStringLiteral("one.key")));
  UserKeyProtector second(dir.filePath(QStringLiteral("two.key")));
  const QByteArray a = first.protect("same").value();
  const QByteArray b = first.protect("same").value();
  EXPECT_NE(a, b);
  // The four-byte prefix, the 12-byte nonce, the four bytes of "same" and the 16-byte AES-GCM tag.
  EXPECT_EQ(a.size(), 4 + 12 + 4 + 16);
  EXPECT_EQ(first.unprotect(a).value(), QByteArray("same"));
  // An empty plaintext round-trips to an empty result.
  EXPECT_EQ(first.unprotect(first.protect("").value()).value(), QByteArray());
  ASSERT_TRUE(second.protect("x").ok());  // makes the second key
  // The second key cannot open what the first one sealed.
  EXPECT_FALSE(second.unprotect(a).ok());
}

TEST(UserKeyProtector, UnprotectNeverCreatesAKey) {
  QTemporaryDir dir;
  UserKeyProtector protector(dir.filePath(QStringLiteral("k.key")));
  // Unprotecting with no key file fails and leaves no key file behind; only protect makes one.
  EXPECT_FALSE(protector.unprotect(QByteArray("VKP1") + QByteArray(28, '\0')).ok());
  EXPECT_FALSE(QFile::exists(protector.keyFilePath()));
}

// A FIFO in the place of a stored file: a plain open would wait for a writer
// (or, for the log, a reader) that never comes, and the start would hang. Each
// reader refuses it at once; the stores and the key stay as they are.
struct FifoInPlace {
  const char* name;
  const char* file;
  // Uses the file; true when that went as it must.
  std::function<bool(SecureStoreTest&)> use;
  // Where the FIFO is afterwards: the preference store sets aside what is
  // no file of its own, the other readers leave it.
  const char* kept;
};
void PrintTo(const FifoInPlace& c, std::ostream* os) { *os << c.name; }

class FifoInPlaceTest : public SecureStoreTest, public ::testing::WithParamInterface<FifoInPlace> {};

// The store is written first, so the data file and the key both exist before one of them is
// replaced by a FIFO.
TEST_P(FifoInPlaceTest, IsRefusedAtOnce) {
  ASSERT_TRUE(store().write(QStringLiteral("profile_Home_password"), QStringLiteral("pw")).ok());
  const QString path = dir.filePath(QString::fromLatin1(GetParam().file));
  const QByteArray nativePath = QFile::encodeName(path);
  const QByteArray sealed = readFile(dataPath());
  // The existing file is removed so mkfifo can take its name.
  QFile::remove(path);
  ASSERT_EQ(::mkfifo(nativePath.constData(), 0600), 0);
  // Run on another thread so that a hanging open can be timed out instead of hanging the test.
  std::future<bool> used = std::async(std::launch::async, [&] { return GetParam().use(*this); });
  if (used.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the waiting open go on, so that the test ends.
    ::close(::open(nativePath.constData(), O_RDWR | O_NONBLOCK));
    ADD_FAILURE() << "the open waited on the FIFO";
  }
  EXPECT_TRUE(used.get());
  // A FIFO is no regular file, so QDir::System is needed to list it.
  const QStringList kept = QDir(dir.path()).entryList({QString::fromLatin1(GetParam().kept)}, QDir::System);
  ASSERT_EQ(kept.size(), 1);
  struct stat info {};
  ASSERT_EQ(::lstat(QFile::encodeName(dir.filePath(kept.first())).constData(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  // When the FIFO replaced another file, the data file keeps its sealed bytes.
  if (path != dataPath()) {
    EXPECT_EQ(readFile(dataPath()), sealed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FifoInPlaceTest,
    ::testing::Values(
        FifoInPlace{"secure_store", "secure_store.dat",
                    [](SecureStoreTest& t) {
                      const StoreResult<std::optional<QString>> read = t.store().read(QStringLiteral("a"));
                      // A FIFO as the data file is unavailable, not spoiled, so it is never
                      // renamed aside.
                      return !read.ok() && read.unavailable();
                    },
                    "secure_store.dat"},
        FifoInPlace{"key", "secure_store.key",
                    [](SecureStoreTest& t) {
                      const StoreResult<std::optional<QString>> read =
                          t.store().read(QStringLiteral("profile_Home_password"));
                      // With the key a FIFO, the read is unavailable and the write fails too.
                      return !read.ok() && read.unavailable() &&
                             !t.store().write(QStringLiteral("a"), QStringLiteral("1")).ok();
                    },
                    "secure_store.key"},
        FifoInPlace{"preferences", "preferences.json",
                    [](SecureStoreTest& t) {
                      PreferenceStore preferences(t.dir.filePath(QStringLiteral("preferences.json")));
                      // The preference store opens as empty and renames the FIFO aside.
                      return preferences.keys().isEmpty();
                    },
                    "preferences.json.unreadable-*"},
        FifoInPlace{"log", "varnel_vpn.log",
                    [](SecureStoreTest& t) {
                      // The log's opener returns null instead of waiting for a reader.
                      return openPrivateAppendFile(t.dir.filePath(QStringLiteral("varnel_vpn.log"))) == nullptr;
                    },
                    "varnel_vpn.log"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SecretKey {
  const char* name;
  QString profile;
  ProfileSecret secret;
  QString expected;
};
void PrintTo(const SecretKey& c, std::ostream* os) { *os << c.name; }

class SecretKeyTest : public ::testing::TestWithParam<SecretKey> {};

// Builds each profile key and compares it as a std::string, so a failure prints the text.
TEST_P(SecretKeyTest, Builds) {
  const SecretKey& c = GetParam();
  EXPECT_EQ(profileSecretKey(c.profile, c.secret).toStdString(), c.expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecretKeyTest,
    ::testing::Values(SecretKey{"password", "Home", ProfileSecret::Password, "profile_Home_password"},
                      SecretKey{"key_pem", "Home", ProfileSecret::KeyPem, "profile_Home_keyPem"},
                      SecretKey{"cert_pem", "Home", ProfileSecret::CertPem, "profile_Home_certPem"},
                      SecretKey{"proxy_user", "Home", ProfileSecret::ProxyUsername, "profile_Home_proxyUsername"},
                      SecretKey{"proxy_password", "Home", ProfileSecret::ProxyPassword, "profile_Home_proxyPassword"},
                      SecretKey{"name_as_is", "a_b:é", ProfileSecret::Password, "profile_a_b:é_password"}),
    [](const auto& info) { return std::string(info.param.name); });

// The keys an earlier version gave the secrets of later profiles of a name.
TEST(SecretKeys, OfAnEarlierVersionsLaterProfilesOfAName) {
  // In occurrence keys, '_' becomes %5F, ':' becomes %3A, 'é' becomes its two UTF-8 bytes %C3%A9,
  // and a space becomes %20, while '~', '.' and '-' stay.
  EXPECT_EQ(occurrenceSecretKey("Home", 2, ProfileSecret::Password), "profile#2:Home_password");
  EXPECT_EQ(occurrenceSecretKey("a_b:é", 2, ProfileSecret::Password), "profile#2:a%5Fb%3A%C3%A9_password");
  EXPECT_EQ(occurrenceSecretKey("Home", 3, ProfileSecret::ProxyPassword), "profile#3:Home_proxyPassword");
  EXPECT_EQ(occurrenceSecretKey("x y~.-", 12, ProfileSecret::CertPem), "profile#12:x%20y~.-_certPem");
}

// Writing "1" and then an empty text make two changes. Each call made after failWrites or
// failReads is set fails with that text and counts nothing, so changes ends at 2.
TEST(MemorySecureStore, DeletesOnEmptyAndRefusesOnRequest) {
  MemorySecureStore s;
  ASSERT_TRUE(s.write(QStringLiteral("a"), QStringLiteral("1")).ok());
  ASSERT_TRUE(s.write(QStringLiteral("a"), QString()).ok());
  EXPECT_FALSE(s.read(QStringLiteral("a")).value());
  s.failWrites = QStringLiteral("no");
  EXPECT_EQ(s.write(QStringLiteral("a"), QStringLiteral("1")).error(), QStringLiteral("no"));
  EXPECT_FALSE(s.removeAll().ok());
  s.failReads = QStringLiteral("gone");
  EXPECT_EQ(s.read(QStringLiteral("a")).error(), QStringLiteral("gone"));
  EXPECT_EQ(s.changes, 2);
}

}  // namespace
}  // namespace app
