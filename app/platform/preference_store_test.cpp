#include "platform/preference_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <condition_variable>
#include <functional>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "platform/test_files.h"

namespace app {
namespace {

using test::readFile;
using test::warningsOf;
using test::writeFile;

QStringList asideFiles(const QString& folder) {
  return QDir(folder).entryList({QStringLiteral("preferences.json.unreadable-*")}, QDir::Files);
}

struct ExistingFile {
  const char* name;
  std::optional<QByteArray> content;  // nullopt: no file
  QStringList visibleKeys;
  bool keptAside;
  // The file after setting pref "x" to the text "1".
  QByteArray afterWrite;
};
void PrintTo(const ExistingFile& c, std::ostream* os) { *os << c.name; }

class ExistingFileTest : public ::testing::TestWithParam<ExistingFile> {};

TEST_P(ExistingFileTest, ReadsAndWritesBack) {
  const ExistingFile& c = GetParam();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  if (c.content) writeFile(path, *c.content);

  PreferenceStore store(path);
  EXPECT_EQ(store.keys(), c.visibleKeys);
  EXPECT_EQ(asideFiles(dir.path()).size(), c.keptAside ? 1 : 0);
  if (c.keptAside) {
    EXPECT_EQ(readFile(dir.filePath(asideFiles(dir.path()).first())), *c.content);
  }
  ASSERT_TRUE(store.setString(u"x", QStringLiteral("1")).ok());
  ASSERT_TRUE(store.flush().ok());
  EXPECT_EQ(readFile(path).toStdString(), c.afterWrite.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExistingFileTest,
    ::testing::Values(
        ExistingFile{"missing", std::nullopt, {}, false, R"({"pref.x":"1"})"},
        ExistingFile{"empty", QByteArray(), {}, false, R"({"pref.x":"1"})"},
        ExistingFile{"blank", QByteArray(" \n"), {}, false, R"({"pref.x":"1"})"},
        ExistingFile{"json_array", QByteArray("[1,2]"), {}, true, R"({"pref.x":"1"})"},
        ExistingFile{"not_json", QByteArray("{\"pref.a\":"), {}, true, R"({"pref.x":"1"})"},
        ExistingFile{"not_utf8", QByteArray("{\"pref.a\":\"\xff\"}"), {}, true, R"({"pref.x":"1"})"},
        ExistingFile{"foreign_key_kept",
                     QByteArray(R"({"pref.theme_mode":"dark","other":1})"),
                     {QStringLiteral("theme_mode")},
                     false,
                     R"({"pref.theme_mode":"dark","other":1,"pref.x":"1"})"},
        ExistingFile{"existing_key_keeps_place",
                     QByteArray(R"( {"pref.x":"0", "pref.y":2.5} )"),
                     {QStringLiteral("x"), QStringLiteral("y")},
                     false,
                     R"( {"pref.x":"1", "pref.y":2.5} )"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file another program, an earlier version or the user wrote: one start
// and one save of an unrelated preference leave every byte of it as it was
// but the changed entry, whatever this program can make of the rest.
struct UntouchedBytes {
  const char* name;
  QByteArray before;
  QByteArray after;  // once theme_mode is set to "dark"
};
void PrintTo(const UntouchedBytes& c, std::ostream* os) { *os << c.name; }

class UntouchedBytesTest : public ::testing::TestWithParam<UntouchedBytes> {};

TEST_P(UntouchedBytesTest, SurviveASaveOfAnotherEntry) {
  const UntouchedBytes& c = GetParam();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  writeFile(path, c.before);
  {
    PreferenceStore store(path);
    (void)store.keys();
    EXPECT_EQ(readFile(path).toStdString(), c.before.toStdString()) << "a start writes nothing";
    ASSERT_TRUE(store.setString(u"theme_mode", QStringLiteral("dark")).ok());
  }
  EXPECT_EQ(readFile(path).toStdString(), c.after.toStdString());
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("preferences.json")});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UntouchedBytesTest,
    ::testing::Values(
        UntouchedBytes{"integer_beyond_64_bits", R"({"tool.count":18446744073709551615,"pref.theme_mode":"light"})",
                       R"({"tool.count":18446744073709551615,"pref.theme_mode":"dark"})"},
        UntouchedBytes{"too_large_for_a_double", R"({"tool.limit":1e999,"pref.x":-1E+400})",
                       R"({"tool.limit":1e999,"pref.x":-1E+400,"pref.theme_mode":"dark"})"},
        UntouchedBytes{"thirty_digits", R"({"tool.id":123456789012345678901234567890})",
                       R"({"tool.id":123456789012345678901234567890,"pref.theme_mode":"dark"})"},
        UntouchedBytes{"number_forms", R"({"pref.last_bytes_sent":1E3,"tool.n":[-0,2.50,0.1e1]})",
                       R"({"pref.last_bytes_sent":1E3,"tool.n":[-0,2.50,0.1e1],"pref.theme_mode":"dark"})"},
        UntouchedBytes{"escapes", R"({"pref.a":"\u00e9\/","tool.\u006b":["\ud83d\ude00"],"pref.theme_mode":"\u006c"})",
                       R"({"pref.a":"\u00e9\/","tool.\u006b":["\ud83d\ude00"],"pref.theme_mode":"dark"})"},
        UntouchedBytes{"white_space_of_a_hand_edited_file",
                       "\n{\n  \"pref.theme_mode\" : \"light\",\n  \"tool\" : { \"a\" : [ 1, 2 ] }\n}\n",
                       "\n{\n  \"pref.theme_mode\" : \"dark\",\n  \"tool\" : { \"a\" : [ 1, 2 ] }\n}\n"},
        UntouchedBytes{"byte_order_mark", "\xef\xbb\xbf{\"tool\":1}", "\xef\xbb\xbf{\"tool\":1,\"pref.theme_mode\":\"dark\"}"},
        UntouchedBytes{"byte_order_mark_after_white_space", "\n\xef\xbb\xbf{\"tool\":1}\n",
                       "\n\xef\xbb\xbf{\"tool\":1,\"pref.theme_mode\":\"dark\"}\n"},
        UntouchedBytes{"two_byte_order_marks", "\xef\xbb\xbf\xef\xbb\xbf {\"tool\":1}",
                       "\xef\xbb\xbf\xef\xbb\xbf {\"tool\":1,\"pref.theme_mode\":\"dark\"}"},
        UntouchedBytes{"byte_order_marks_between_white_space", " \xef\xbb\xbf\t\xef\xbb\xbf\r\n{\"tool\":1}",
                       " \xef\xbb\xbf\t\xef\xbb\xbf\r\n{\"tool\":1,\"pref.theme_mode\":\"dark\"}"},
        UntouchedBytes{"repeated_key_inside_a_value", R"({"tool":{"a":1,"a":2}})",
                       R"({"tool":{"a":1,"a":2},"pref.theme_mode":"dark"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The last of a repeated key's values is the one read, and the log says so.
// A write gives the key once, with that value in its first place; other
// readers may take another copy, so before the first write of a run the
// file as read is kept beside it, and the log names the copy. The file then
// repeats no key, and a later run makes no copy; a file that repeats a key
// again gets its own.
TEST(PreferenceStore, AFileWithARepeatedKeyIsCopiedBeforeTheFirstWriteOfARun) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  const QByteArray pad(120, 'p');
  const QByteArray before = R"({"pref.vpn_profiles":["first"],"pref.theme_mode":"light","pref.vpn_profiles":["second"],)"
                            R"("pref.pad":")" + pad + R"("})";
  writeFile(path, before);
  const auto copies = [&] {
    return QDir(dir.path()).entryList({QStringLiteral("preferences.json.duplicate-keys-*")}, QDir::Files);
  };
  {
    PreferenceStore store(path);
    const QStringList warnings = warningsOf([&] {
      EXPECT_EQ(store.getStringList(u"vpn_profiles"), QStringList{QStringLiteral("second")});
    });
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.first().contains(QStringLiteral("\"pref.vpn_profiles\""))) << warnings.first().toStdString();
  }
  EXPECT_EQ(readFile(path), before);
  EXPECT_TRUE(copies().isEmpty()) << "a run that writes nothing copies nothing";

  {
    PreferenceStore store(path);
    // A copy that cannot be written stops the write: the new content would
    // fit under this file-size limit, the copy does not.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limit = saved;
    limit.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    (void)store.remove(u"pad");
    const StoreStatus refused = store.flush();
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(readFile(path), before);
    EXPECT_TRUE(copies().isEmpty());

    const QStringList warnings = warningsOf([&] {
      ASSERT_TRUE(store.setString(u"theme_mode", QStringLiteral("dark")).ok());
      ASSERT_TRUE(store.flush().ok());
    });
    ASSERT_EQ(copies().size(), 1);
    const QString copy = dir.filePath(copies().first());
    EXPECT_EQ(readFile(copy), before);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.first().contains(QStringLiteral("\"pref.vpn_profiles\""))) << warnings.first().toStdString();
    EXPECT_TRUE(warnings.first().contains(copy)) << warnings.first().toStdString();
    // The key is written once, where it came first, with the value read.
    EXPECT_EQ(readFile(path), QByteArray(R"({"pref.vpn_profiles":["second"],"pref.theme_mode":"dark"})"));
    ASSERT_TRUE(store.setStringList(u"vpn_profiles", {QStringLiteral("third")}).ok());
    ASSERT_TRUE(store.flush().ok());
    EXPECT_EQ(readFile(path), QByteArray(R"({"pref.vpn_profiles":["third"],"pref.theme_mode":"dark"})"));
    EXPECT_EQ(copies().size(), 1) << "one copy a run";
  }

  {
    // The file repeats no key now: the next run makes no copy.
    PreferenceStore store(path);
    const QStringList warnings = warningsOf([&] {
      ASSERT_TRUE(store.setBool(u"verbose_logging", true).ok());
      ASSERT_TRUE(store.remove(u"vpn_profiles").ok());
      ASSERT_TRUE(store.flush().ok());
    });
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
    EXPECT_EQ(readFile(path), QByteArray(R"({"pref.theme_mode":"dark","pref.verbose_logging":true})"));
    EXPECT_EQ(copies().size(), 1);
  }

  // Another file that repeats a key: a copy of its own.
  const QByteArray other = R"({"pref.theme_mode":"dark","pref.theme_mode":"light"})";
  writeFile(path, other);
  {
    PreferenceStore store(path);
    ASSERT_TRUE(store.setBool(u"verbose_logging", false).ok());
  }
  ASSERT_EQ(copies().size(), 2);
  int copiesOfOther = 0;
  for (const QString& name : copies()) copiesOfOther += readFile(dir.filePath(name)) == other ? 1 : 0;
  EXPECT_EQ(copiesOfOther, 1);
  EXPECT_EQ(readFile(path), QByteArray(R"({"pref.theme_mode":"light","pref.verbose_logging":false})"));
}

// A reader of a stored entry asks for the copy before a write that gives
// once a key the entry's own text repeats: the file as it stands before
// that write is kept beside it, once.
TEST(PreferenceStore, ACopyAskedForIsMadeBeforeTheNextWrite) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  const QByteArray before = R"({"pref.vpn_profiles":["{\"mtu\":1,\"mtu\":2}"]})";
  writeFile(path, before);
  PreferenceStore store(path);
  ASSERT_TRUE(store.setString(u"theme_mode", QStringLiteral("dark")).ok());
  ASSERT_TRUE(store.flush().ok());
  const QByteArray stood = readFile(path);
  const QStringList warnings = warningsOf([&] {
    store.keepCopyBeforeNextWrite(QStringLiteral("a profile whose text gives \"mtu\" more than once"));
    ASSERT_TRUE(store.setStringList(u"vpn_profiles", {QStringLiteral(R"({"mtu":2})")}).ok());
    ASSERT_TRUE(store.setBool(u"verbose_logging", true).ok());
    ASSERT_TRUE(store.flush().ok());
  });
  const QStringList copies =
      QDir(dir.path()).entryList({QStringLiteral("preferences.json.duplicate-keys-*")}, QDir::Files);
  ASSERT_EQ(copies.size(), 1);
  EXPECT_EQ(readFile(dir.filePath(copies.first())), stood);
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings.first().contains(QStringLiteral("\"mtu\" more than once"))) << warnings.first().toStdString();
}

// A link the user made at the file's name (a dotfile manager's) says where
// the user keeps the file: it is read and written there, and the link
// stays. One that leads nowhere now (a disk not mounted) is left as it is,
// and the run's writes fail rather than put a file in its place.
TEST(PreferenceStore, ALinkOfTheUsersOwnIsReadAndWrittenThrough) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("dotfiles")));
  const QString kept = dir.filePath(QStringLiteral("dotfiles/prefs.json"));
  writeFile(kept, R"({"pref.theme_mode":"light", "tool":1})");
  ASSERT_EQ(::symlink("dotfiles/prefs.json", QFile::encodeName(path).constData()), 0);
  {
    PreferenceStore store(path);
    EXPECT_EQ(store.getString(u"theme_mode"), QStringLiteral("light"));
    ASSERT_TRUE(store.setString(u"theme_mode", QStringLiteral("dark")).ok());
  }
  EXPECT_TRUE(QFileInfo(path).isSymLink());
  EXPECT_EQ(readFile(kept), QByteArray(R"({"pref.theme_mode":"dark", "tool":1})"));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden),
            QStringList{QStringLiteral("preferences.json")});
  EXPECT_EQ(QDir(dir.filePath(QStringLiteral("dotfiles"))).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("prefs.json")});

  const QString nowhere = dir.filePath(QStringLiteral("unmounted/prefs.json"));
  ASSERT_TRUE(QFile::remove(path));
  ASSERT_EQ(::symlink(QFile::encodeName(nowhere).constData(), QFile::encodeName(path).constData()), 0);
  PreferenceStore store(path);
  EXPECT_TRUE(store.keys().isEmpty());
  const StoreStatus refused = store.setString(u"theme_mode", QStringLiteral("dark"));
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(refused.unavailable());
  EXPECT_EQ(QFileInfo(path).symLinkTarget(), nowhere);
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("unmounted"))));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden),
            QStringList{QStringLiteral("preferences.json")});
}

TEST(PreferenceStore, StoresEachKindInFirstStoredOrder) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("sub/preferences.json"));  // folder made on write
  PreferenceStore store(path);
  ASSERT_TRUE(store.setString(u"theme_mode", QStringLiteral("dark \"quoted\" é")).ok());
  ASSERT_TRUE(store.setBool(u"verbose_logging", true).ok());
  ASSERT_TRUE(store.setInt(u"last_bytes_sent", 9007199254740993LL).ok());
  ASSERT_TRUE(store.setStringList(u"vpn_profiles", {QStringLiteral(R"({"name":"a"})"), QString()}).ok());
  ASSERT_TRUE(store.setBool(u"verbose_logging", false).ok());  // stays in place
  ASSERT_TRUE(store.flush().ok());
  EXPECT_EQ(readFile(path).toStdString(),
            std::string(R"({"pref.theme_mode":"dark \"quoted\" é","pref.verbose_logging":false,)"
                        R"("pref.last_bytes_sent":9007199254740993,"pref.vpn_profiles":["{\"name\":\"a\"}",""]})"));

  PreferenceStore reopened(path);
  EXPECT_EQ(reopened.getString(u"theme_mode"), QStringLiteral("dark \"quoted\" é"));
  EXPECT_EQ(reopened.getBool(u"verbose_logging"), false);
  EXPECT_EQ(reopened.getInt(u"last_bytes_sent"), 9007199254740993LL);
  EXPECT_EQ(reopened.getStringList(u"vpn_profiles"), (QStringList{QStringLiteral(R"({"name":"a"})"), QString()}));
  EXPECT_EQ(reopened.keys(),
            (QStringList{QStringLiteral("theme_mode"), QStringLiteral("verbose_logging"),
                         QStringLiteral("last_bytes_sent"), QStringLiteral("vpn_profiles")}));
}

TEST(PreferenceStore, RemovedKeyStoredAgainMovesToEnd) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  PreferenceStore store(path);
  store.setInt(u"a", 1);
  store.setInt(u"b", 2);
  ASSERT_TRUE(store.remove(u"a").ok());
  EXPECT_FALSE(store.contains(u"a"));
  ASSERT_TRUE(store.flush().ok());
  EXPECT_EQ(readFile(path), QByteArray(R"({"pref.b":2})"));
  store.setInt(u"a", 3);
  ASSERT_TRUE(store.flush().ok());
  EXPECT_EQ(readFile(path), QByteArray(R"({"pref.b":2,"pref.a":3})"));
}

TEST(PreferenceStore, SeveralValuesGoOutInOrderInOneWrite) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  PreferenceStore store(path);
  store.setInt(u"b", 1);
  ASSERT_TRUE(store.setValues({{QStringLiteral("a"), json::Value(QStringLiteral("x"))},
                               {QStringLiteral("b"), json::Value(2LL)},
                               {QStringLiteral("c"), json::Value(true)}})
                  .ok());
  ASSERT_TRUE(store.flush().ok());
  EXPECT_EQ(readFile(path), QByteArray(R"({"pref.b":2,"pref.a":"x","pref.c":true})"));
  // Nothing to store is no write: a file removed meanwhile stays absent.
  ASSERT_TRUE(QFile::remove(path));
  EXPECT_TRUE(store.setValues({}).ok());
  EXPECT_FALSE(QFile::exists(path));
}

// A file writer that can be held at its start, the way a slow disk would
// hold a write, and that counts the writes and the threads they ran on.
class HeldWriter {
 public:
  PreferenceStore::FileWriter writer() {
    return [this](const QString& path, QByteArrayView content) {
      std::unique_lock lock(_mutex);
      ++_writes;
      _threads.insert(std::this_thread::get_id());
      _changed.notify_all();
      _changed.wait(lock, [&] { return !_held; });
      if (_fail) return StoreStatus(StoreError{QStringLiteral("disk full")});
      lock.unlock();
      return writeFileAtomically(path, content, 0600);
    };
  }
  void hold(bool held) {
    std::lock_guard lock(_mutex);
    _held = held;
    _changed.notify_all();
  }
  void fail(bool fail) {
    std::lock_guard lock(_mutex);
    _fail = fail;
  }
  // Waits until `count` writes have started.
  bool waitForWrites(int count) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _writes >= count; });
  }
  int writes() {
    std::lock_guard lock(_mutex);
    return _writes;
  }
  bool ranOn(std::thread::id thread) {
    std::lock_guard lock(_mutex);
    return _threads.count(thread) > 0;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _held = false;
  bool _fail = false;
  int _writes = 0;
  std::set<std::thread::id> _threads;
};

// Writes leave the calling thread: every set and remove returns while the
// disk holds a write, the ones made meanwhile fold into one write of the
// latest content, and the file ends up as one write of each would leave it.
TEST(PreferenceStore, WritesLeaveTheCallingThreadAndFoldIntoTheLatest) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  HeldWriter disk;
  PreferenceStore store(path, disk.writer());
  disk.hold(true);
  ASSERT_TRUE(store.setString(u"theme_mode", QStringLiteral("dark")).ok());
  ASSERT_TRUE(disk.waitForWrites(1));
  // The disk holds that write: each of these returns at once.
  for (long long n = 1; n <= 50; ++n) {
    ASSERT_TRUE(store.setValues({{QStringLiteral("last_bytes_sent"), json::Value(n)},
                                 {QStringLiteral("last_bytes_recv"), json::Value(2 * n)}})
                    .ok());
    ASSERT_TRUE(store.setBool(u"verbose_logging", n % 2 == 0).ok());
  }
  ASSERT_TRUE(store.setInt(u"gone", 1).ok());
  ASSERT_TRUE(store.remove(u"gone").ok());
  EXPECT_EQ(store.getInt(u"last_bytes_sent"), 50);  // memory is current at once
  EXPECT_EQ(disk.writes(), 1);
  disk.hold(false);
  ASSERT_TRUE(store.flush().ok());
  EXPECT_EQ(disk.writes(), 2) << "everything made meanwhile, one write";
  EXPECT_FALSE(disk.ranOn(std::this_thread::get_id()));
  EXPECT_EQ(readFile(path),
            QByteArray(R"({"pref.theme_mode":"dark","pref.last_bytes_sent":50,"pref.last_bytes_recv":100,)"
                       R"("pref.verbose_logging":true})"));
}

// A write that failed is logged and reported by the next call, or by flush;
// a later write that goes through leaves the file current.
TEST(PreferenceStore, AFailedWriteIsReportedByTheNextCallOrByFlush) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  HeldWriter disk;
  PreferenceStore store(path, disk.writer());
  ASSERT_TRUE(store.setInt(u"a", 1).ok());
  ASSERT_TRUE(store.flush().ok());
  disk.fail(true);
  QStringList warnings = warningsOf([&] {
    ASSERT_TRUE(store.setInt(u"a", 2).ok());
    ASSERT_TRUE(disk.waitForWrites(2));
    const StoreStatus flushed = store.flush();
    EXPECT_FALSE(flushed.ok());
    EXPECT_TRUE(flushed.error().contains(QStringLiteral("disk full"))) << flushed.error().toStdString();
  });
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings.first().contains(QStringLiteral("disk full")));
  EXPECT_EQ(readFile(path), QByteArray(R"({"pref.a":1})"));

  // Reported once: the next call goes on, and reports the next failure.
  ASSERT_TRUE(store.setInt(u"a", 3).ok());
  StoreStatus reported;
  for (int n = 0; n < 5000 && reported.ok(); ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reported = store.setInt(u"b", 1);
  }
  EXPECT_FALSE(reported.ok()) << "the next call reports it";
  // The write of "b" may still be failing; its report goes with this flush.
  (void)store.flush();
  disk.fail(false);
  ASSERT_TRUE(store.setInt(u"b", 5).ok());
  ASSERT_TRUE(store.flush().ok());
  EXPECT_EQ(readFile(path), QByteArray(R"({"pref.a":3,"pref.b":5})"));
}

// A store that goes away writes what was queued first.
TEST(PreferenceStore, TheLastQueuedContentReachesTheFileWhenTheStoreGoes) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  {
    PreferenceStore store(path);
    for (long long n = 1; n <= 20; ++n) store.setValues({{QStringLiteral("n"), json::Value(n)}});
    store.setString(u"theme_mode", QStringLiteral("dark"));
  }
  EXPECT_EQ(readFile(path), QByteArray(R"({"pref.n":20,"pref.theme_mode":"dark"})"));
}

struct KindMismatch {
  const char* name;
  const char* stored;
};
void PrintTo(const KindMismatch& c, std::ostream* os) { *os << c.name; }

class KindMismatchTest : public ::testing::TestWithParam<KindMismatch> {};

// A value of another kind than asked reads as absent, and the others stay
// readable.
TEST_P(KindMismatchTest, ReadsAsAbsent) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  writeFile(path, QByteArray(R"({"pref.v":)") + GetParam().stored + R"(,"pref.ok":"yes"})");
  PreferenceStore store(path);
  const QByteArray stored(GetParam().stored);
  EXPECT_EQ(store.getString(u"v").has_value(), stored.startsWith('"'));
  EXPECT_EQ(store.getBool(u"v").has_value(), stored == "true");
  EXPECT_EQ(store.getInt(u"v").has_value(), stored == "7");
  EXPECT_EQ(store.getStringList(u"v").has_value(), stored == R"(["s"])");
  EXPECT_EQ(store.getString(u"ok"), QStringLiteral("yes"));
}

INSTANTIATE_TEST_SUITE_P(Cases, KindMismatchTest,
                         ::testing::Values(KindMismatch{"text", R"("7")"}, KindMismatch{"boolean", "true"},
                                           KindMismatch{"integer", "7"}, KindMismatch{"double", "7.5"},
                                           KindMismatch{"null", "null"}, KindMismatch{"object", "{}"},
                                           KindMismatch{"string_list", R"(["s"])"},
                                           KindMismatch{"mixed_list", R"(["s",1])"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The write of the new file is cut off by the file-size limit, the way a
// full disk would: the old file must survive whole and no temporary file
// may stay behind; memory keeps the new value.
TEST(PreferenceStore, FailedWriteLeavesFileAsItWas) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  PreferenceStore store(path);
  ASSERT_TRUE(store.setString(u"a", QStringLiteral("old")).ok());
  ASSERT_TRUE(store.flush().ok());
  const QByteArray before = readFile(path);

  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit tiny = saved;
  tiny.rlim_cur = 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  ASSERT_TRUE(store.setString(u"a", QStringLiteral("a much longer new value")).ok());
  const StoreStatus status = store.flush();
  setrlimit(RLIMIT_FSIZE, &saved);

  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.error().isEmpty());
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("preferences.json")});
  EXPECT_EQ(store.getString(u"a"), QStringLiteral("a much longer new value"));
}

// Under umask 000 the file and the folder made for it are the user's alone;
// a file an earlier version left readable by others is made owner-only when
// it is read.
TEST(PreferenceStore, TheFileIsOwnerOnlyWhateverTheUmask) {
  QTemporaryDir dir;
  const auto modeOf = [](const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  const QString path = dir.filePath(QStringLiteral("sub/preferences.json"));
  const mode_t saved = ::umask(0);
  const StoreStatus written = PreferenceStore(path).setString(u"a", QStringLiteral("1"));
  ::umask(saved);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("sub"))), 0700u);

  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
  PreferenceStore reopened(path);
  EXPECT_EQ(reopened.getString(u"a"), QStringLiteral("1"));
  EXPECT_EQ(modeOf(path), 0600u);
}

// A file that cannot be read now (its mode, too many open files) says
// nothing about what it holds: it is neither set aside nor replaced, the
// run's writes fail, and the next start reads it whole.
struct NotReadableNow {
  const char* name;
  // Keeps the file from being read while `read` runs.
  std::function<void(const QString& path, const std::function<void()>& read)> around;
};
void PrintTo(const NotReadableNow& c, std::ostream* os) { *os << c.name; }

class NotReadableNowTest : public ::testing::TestWithParam<NotReadableNow> {};

TEST_P(NotReadableNowTest, TheFileStaysAsItIsAndTheNextStartReadsIt) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  const QByteArray before = R"({"pref.onboarding_completed":true,"pref.vpn_profiles":["{\"name\":\"A\"}"]})";
  writeFile(path, before);
  QStringList warnings;
  {
    PreferenceStore store(path);
    GetParam().around(path, [&] { warnings = warningsOf([&] { EXPECT_TRUE(store.keys().isEmpty()); }); });
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.first().contains(path)) << warnings.first().toStdString();
    const StoreStatus set = store.setBool(u"onboarding_completed", false);
    EXPECT_FALSE(set.ok());
    EXPECT_TRUE(set.unavailable());
    EXPECT_FALSE(store.remove(u"vpn_profiles").ok());
    EXPECT_FALSE(store.setValues({{QStringLiteral("last_bytes_sent"), json::Value(1)}}).ok());
    EXPECT_TRUE(store.flush().ok());
  }
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("preferences.json")});
  EXPECT_EQ(readFile(path), before);
  PreferenceStore next(path);
  EXPECT_EQ(next.getBool(u"onboarding_completed"), true);
  EXPECT_EQ(next.keys().size(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotReadableNowTest,
    ::testing::Values(
        NotReadableNow{"mode_000",
                       [](const QString& path, const std::function<void()>& read) {
                         ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);
                         {
                           test::FileModesBindThisThread bound;
                           read();
                         }
                         ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
                       }},
        NotReadableNow{"too_many_open_files",
                       [](const QString&, const std::function<void()>& read) {
                         // The next descriptor number is the limit: the open fails with EMFILE.
                         const int next = ::dup(0);
                         ASSERT_GE(next, 0);
                         ::close(next);
                         rlimit saved{};
                         ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
                         rlimit none = saved;
                         none.rlim_cur = static_cast<rlim_t>(next);
                         ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
                         read();
                         setrlimit(RLIMIT_NOFILE, &saved);
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// A registered preference reads its default while none is stored, or one
// of another kind, and its stored value otherwise.
TEST(PreferenceStore, ARegisteredPreferenceReadsItsDefaultUntilOneIsStored) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  writeFile(path, R"({"pref.verbose_logging":"yes","pref.last_bytes_sent":7})");
  PreferenceStore store(path);
  EXPECT_FALSE(store.value(preferences::autoConnectOnLaunch));
  EXPECT_FALSE(store.value(preferences::verboseLogging));
  EXPECT_EQ(store.value(preferences::themeMode), QStringLiteral("system"));
  EXPECT_EQ(store.value(preferences::lastBytesSent), 7);
  ASSERT_TRUE(store.setBool(preferences::autoConnectOnLaunch.key, true).ok());
  EXPECT_TRUE(store.value(preferences::autoConnectOnLaunch));
}

TEST(PreferenceStore, WithoutFolderStartsEmptyAndRefusesWrites) {
  PreferenceStore store{QString()};
  EXPECT_TRUE(store.keys().isEmpty());
  EXPECT_FALSE(store.setBool(u"onboarding_completed", true).ok());
  EXPECT_EQ(store.getBool(u"onboarding_completed"), true);  // memory still changes
}

}  // namespace
}  // namespace app
