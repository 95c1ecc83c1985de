#include "services/profile_repository.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>

#include "core/gtest_qt_printers.h"
#include "platform/data_protector.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "platform/test_files.h"

namespace app {
namespace {

// The profile with the change made.
template <typename Change>
VpnProfile changed(VpnProfile profile, Change change) {
  change(profile);
  return profile;
}

// A secure store whose failures are chosen per key, and which keeps an empty
// text as it is, like a file written by an earlier version.
class ScriptedSecureStore final : public SecureStore {
 public:
  StoreResult<std::optional<QString>> read(const QString& key) override {
    ++reads;
    if (failReads.count(key) || failEveryRead) return StoreError{QStringLiteral("read refused")};
    const auto it = values.find(key);
    if (it == values.end()) return std::optional<QString>();
    return std::optional<QString>(it->second);
  }
  StoreStatus write(const QString& key, const std::optional<QString>& value) override {
    if (failWrites) return StoreError{QStringLiteral("write refused")};
    if (!value || value->isEmpty()) {
      values.erase(key);
    } else {
      values[key] = *value;
    }
    return Done{};
  }
  StoreStatus remove(const QString& key) override {
    if (failWrites) return StoreError{QStringLiteral("write refused")};
    values.erase(key);
    return Done{};
  }
  StoreStatus removeAll() override {
    values.clear();
    return Done{};
  }
  StoreResult<QStringList> keys() override {
    QStringList list;
    for (const auto& [key, value] : values) list << key;
    return list;
  }

  std::map<QString, QString> values;
  std::set<QString> failReads;
  bool failEveryRead = false;
  bool failWrites = false;
  int reads = 0;
};

VpnProfile profile(const QString& name, const QString& hub = QStringLiteral("VPN")) {
  VpnProfile p;
  p.name = name;
  p.hub = hub;
  return p;
}

ConnectionRecord record(int n) {
  const QDateTime start(QDate(2024, 5, 1), QTime(9, 0, 0), Qt::UTC);
  return {QStringLiteral("P%1").arg(n), QStringLiteral("192.0.2.1"), QStringLiteral("VPN"),
          start.addSecs(n), start.addSecs(n + 60), n, n, std::nullopt};
}

class ProfileRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }

  QString prefPath() const { return dir.filePath(QStringLiteral("preferences.json")); }

  void writePreferences(const QByteArray& content) {
    QFile file(prefPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }
  // What the file holds once the store's writes are done.
  QByteArray preferencesFile() {
    if (preferences) {
      EXPECT_TRUE(preferences->flush().ok());
    }
    QFile file(prefPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // Stores the given profile texts as an earlier run would have.
  void storeProfileTexts(const QStringList& texts) {
    PreferenceStore seed(prefPath());
    ASSERT_TRUE(seed.setStringList(u"vpn_profiles", texts).ok());
  }
  QStringList storedProfileTexts() {
    return reopened()->getStringList(u"vpn_profiles").value_or(QStringList{"?"});
  }
  // A store over the file once the store's writes are done, as after a restart.
  std::unique_ptr<PreferenceStore> reopened() {
    if (preferences) {
      EXPECT_TRUE(preferences->flush().ok());
    }
    return std::make_unique<PreferenceStore>(prefPath());
  }

  // A fresh repository over fresh store objects, as after a restart.
  std::unique_ptr<ProfileRepository> open(SecureStore& store) {
    preferences = std::make_unique<PreferenceStore>(prefPath());
    return std::make_unique<ProfileRepository>(
        [this](LogLevel level, const QString& text) {
          warnings << text;
          EXPECT_EQ(level, LogLevel::warning);
        },
        *preferences, store);
  }

  QTemporaryDir dir;
  std::unique_ptr<PreferenceStore> preferences;
  QStringList warnings;
};

TEST_F(ProfileRepositoryTest, LegacySecretsMoveIntoTheSecureStore) {
  const QString password = QString::fromUtf8("p\u00e4ss w\u00f6rd \u2713");
  const QString legacy =
      QStringLiteral(R"({"name":"Home","hub":"VPN","password_b64":"%1","keyPem_b64":"%2",)"
                     R"("proxyUsername_b64":"%3","proxyPassword_b64":""})")
          .arg(QString::fromLatin1(password.toUtf8().toBase64()),
               QString::fromLatin1(QByteArray("KEY").toBase64()),
               QString::fromLatin1(QByteArray("pu").toBase64()));
  storeProfileTexts({legacy});

  // The real file-backed store, sealed under a key of its own.
  FileSecureStore secure(dir.path(), std::make_shared<UserKeyProtector>(
                                         dir.filePath(QStringLiteral("secure_store.key"))));
  auto repo = open(secure);
  ASSERT_TRUE(repo->loadProfiles().isSuccess());

  ASSERT_EQ(repo->profiles().size(), 1);
  const VpnProfile loaded = repo->profiles().first();
  EXPECT_EQ(loaded.password, password);
  EXPECT_EQ(loaded.keyPem, QStringLiteral("KEY"));
  EXPECT_FALSE(loaded.certPem.has_value());
  EXPECT_EQ(loaded.proxyUsername, "pu");
  EXPECT_EQ(loaded.proxyPassword, "");

  // The stored text lost its legacy fields, and nothing else; the secrets
  // are in the secure store.
  EXPECT_EQ(storedProfileTexts(), QStringList{R"({"name":"Home","hub":"VPN"})"});
  EXPECT_EQ(secure.read("profile_Home_password").value(), password);
  EXPECT_EQ(secure.read("profile_Home_keyPem").value(), QStringLiteral("KEY"));
  EXPECT_EQ(secure.read("profile_Home_proxyUsername").value(), QStringLiteral("pu"));
  EXPECT_EQ(secure.keys().value().size(), 3);

  // A restart reads them from the secure store alone.
  auto again = open(secure);
  ASSERT_TRUE(again->loadProfiles().isSuccess());
  EXPECT_EQ(again->profiles().first(), loaded);
  EXPECT_TRUE(warnings.isEmpty());
}

TEST(DecodeBase64Test, LegacyFieldForms) {
  struct Row {
    const char* name;
    const char* object;
    std::optional<QString> expected;
  };
  const Row rows[] = {
      {"ASCII", R"({"k":"c2VjcmV0"})", QStringLiteral("secret")},
      {"letters outside ASCII", R"({"k":"w6TDtuKckw=="})", QString::fromUtf8("\u00e4\u00f6\u2713")},
      {"missing", R"({})", std::nullopt},
      {"empty", R"({"k":""})", std::nullopt},
      {"null", R"({"k":null})", std::nullopt},
      {"not a text", R"({"k":5})", std::nullopt},
      {"not Base64", R"({"k":"c2Vj*mV0"})", std::nullopt},
      {"characters beyond Latin-1", R"({"k":"c2Vj\u2713mV0"})", std::nullopt},
      {"not UTF-8 after decoding", R"({"k":"/w=="})", std::nullopt},
      {"cut-off UTF-8 sequence", R"({"k":"YeI="})", std::nullopt},
      {"Latin-1 text", R"({"k":"cORzcw=="})", std::nullopt},
      {"in lines", R"({"k":"c2Vj\ncmV0\r\nIHRl\nc3Q="})", QStringLiteral("secret test")},
      {"in lines with blanks", R"({"k":" c2VjcmV0\t"})", QStringLiteral("secret")},
      {"URL-safe alphabet", R"({"k":"w7w_PnVzZXI-Pg=="})", QString::fromUtf8("\u00fc?>user>>")},
      {"without padding", R"({"k":"YWI"})", QStringLiteral("ab")},
      {"without one of two padding characters", R"({"k":"YQ="})", QStringLiteral("a")},
      {"a lone last character", R"({"k":"YWJjZ"})", std::nullopt},
      {"padding inside", R"({"k":"YQ==YQ=="})", std::nullopt},
      {"only padding", R"({"k":"=="})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto object = json::parse(QString::fromUtf8(row.object))->toObject();
    EXPECT_EQ(ProfileRepository::_decodeBase64(object, u"k"), row.expected);
  }
}

TEST_F(ProfileRepositoryTest, WhereEachSecretComesFrom) {
  // Secure entries win over legacy fields, an empty secure password still
  // counts as found, and empty proxy entries never replace anything.
  storeProfileTexts({QStringLiteral(
      R"({"name":"P","hub":"H","password_b64":"bGVnYWN5","keyPem_b64":"bGVnYWN5",)"
      R"("certPem_b64":"bGVnYWN5","proxyUsername_b64":"bGVnYWN5","proxyPassword_b64":"!!"})")});
  ScriptedSecureStore secure;
  secure.values = {{"profile_P_password", ""},
                   {"profile_P_keyPem", "secure key"},
                   {"profile_P_proxyUsername", ""}};
  auto repo = open(secure);
  ASSERT_TRUE(repo->loadProfiles().isSuccess());
  const VpnProfile p = repo->profiles().first();
  EXPECT_EQ(p.password, "");
  EXPECT_EQ(p.keyPem, QStringLiteral("secure key"));
  EXPECT_EQ(p.certPem, QStringLiteral("legacy"));
  EXPECT_EQ(p.proxyUsername, "");
  EXPECT_EQ(p.proxyPassword, "");
}

// An empty secret writes nothing and deletes nothing: the earlier entry
// stays, and the next start brings it back.
TEST_F(ProfileRepositoryTest, EmptySecretKeepsTheStoredOne) {
  ScriptedSecureStore secure;
  auto repo = open(secure);
  VpnProfile p = profile("Home");
  p.password = "old";
  p.proxyPassword = "proxy";
  ASSERT_TRUE(repo->addProfile(p).isSuccess());
  EXPECT_EQ(secure.values.at("profile_Home_password"), "old");

  ASSERT_TRUE(repo->updateProfile(changed(p, [](VpnProfile& q) {
                    q.password = "";
                    q.proxyPassword = "";
                  })).isSuccess());
  EXPECT_EQ(secure.values.at("profile_Home_password"), "old");
  EXPECT_EQ(secure.values.at("profile_Home_proxyPassword"), "proxy");

  auto again = open(secure);
  ASSERT_TRUE(again->loadProfiles().isSuccess());
  EXPECT_EQ(again->profiles().first().password, "old");
  EXPECT_EQ(again->profiles().first().proxyPassword, "proxy");
}

TEST_F(ProfileRepositoryTest, UnreadableSecretFallsBackAndIsNotErased) {
  storeProfileTexts({QStringLiteral(R"({"name":"P","hub":"H","certPem_b64":"bGVnYWN5"})")});
  ScriptedSecureStore secure;
  secure.values = {{"profile_P_password", "pw"},
                   {"profile_P_certPem", "cert"},
                   {"profile_P_proxyPassword", "pp"}};
  secure.failReads = {"profile_P_keyPem"};
  auto repo = open(secure);
  ASSERT_TRUE(repo->loadProfiles().isSuccess());

  // The read of keyPem failed: it and every later secret count as absent,
  // so certPem comes from the legacy field and proxyPassword is lost for now.
  const VpnProfile p = repo->profiles().first();
  EXPECT_EQ(p.password, "pw");
  EXPECT_FALSE(p.keyPem.has_value());
  EXPECT_EQ(p.certPem, QStringLiteral("legacy"));
  EXPECT_EQ(p.proxyPassword, "");
  EXPECT_EQ(warnings,
            QStringList{"Could not read credentials for \"P\" from keychain: read refused"});
  EXPECT_EQ(secure.reads, 2);

  // The save after the load must not erase what it could not read.
  EXPECT_EQ(secure.values.at("profile_P_proxyPassword"), "pp");
  EXPECT_EQ(secure.values.at("profile_P_certPem"), "legacy");
  secure.failReads.clear();
  auto again = open(secure);
  ASSERT_TRUE(again->loadProfiles().isSuccess());
  EXPECT_EQ(again->profiles().first().proxyPassword, "pp");
}

TEST_F(ProfileRepositoryTest, RefusedWritesKeepSecretsInMemoryAndSetTheFlag) {
  ScriptedSecureStore secure;
  secure.failWrites = true;
  auto repo = open(secure);
  VpnProfile p = profile("Home");
  p.password = "pw";
  p.proxyUsername = "pu";
  ASSERT_TRUE(repo->addProfile(p).isSuccess());

  EXPECT_TRUE(repo->keychainUnavailable());
  EXPECT_EQ(warnings, QStringList{"Secure storage write failed for \"Home\": write refused"});
  EXPECT_EQ(repo->profiles().first(), p);
  EXPECT_EQ(storedProfileTexts(), QStringList{json::encode(p.toJson())});
  EXPECT_FALSE(storedProfileTexts().first().contains("pw"));

  // Once the store works again the next save stores them and clears the flag.
  secure.failWrites = false;
  ASSERT_TRUE(repo->updateProfile(changed(repo->profiles().first(), [](VpnProfile& q) { q.mtu = 1300; })).isSuccess());
  EXPECT_FALSE(repo->keychainUnavailable());
  EXPECT_EQ(secure.values.at("profile_Home_password"), "pw");
  EXPECT_EQ(secure.values.at("profile_Home_proxyUsername"), "pu");
}

// Whatever shape the stored list has, a start writes nothing, and a save
// writes every entry that cannot be read back as it was, in its place.
TEST_F(ProfileRepositoryTest, StoredProfileListsOfEveryShape) {
  struct Row {
    const char* name;
    std::optional<QByteArray> file;  // nullopt: no preference file
    QStringList names;
    // The stored list, as a JSON array: one value in place of the list
    // counts as a list of it.
    QByteArray entries;
    int warnings;
  };
  const QByteArray good = R"("{\"name\":\"A\",\"hub\":\"H\"}")";
  const QByteArray unreadable = R"("not json","[1]","{\"name\":\"B\"}")";
  const QByteArray defaulted = R"("{\"name\":\"C\",\"hub\":\"H\",\"mtu\":\"x\"}")";
  const Row rows[] = {
      {"no file", std::nullopt, {}, "[]", 0},
      {"no entry", R"({"pref.theme_mode":"dark"})", {}, "[]", 0},
      {"one profile", "{\"pref.vpn_profiles\":[" + good + "]}", {"A"}, "[" + good + "]", 0},
      {"unreadable texts kept, a field of the wrong type defaulted",
       "{\"pref.vpn_profiles\":[" + unreadable + "," + good + "," + defaulted + "]}", {"A", "C"},
       "[" + unreadable + "," + good + "," + defaulted + "]", 4},
      // Written by hand or by another program: entries that are not texts.
      {"entries that are not texts kept",
       "{\"pref.vpn_profiles\":[5," + good + R"(,{"name":"D","hub":"H"},null,["x"]]})", {"A"},
       "[5," + good + R"(,{"name":"D","hub":"H"},null,["x"]])", 4},
      {"a text in place of the list", R"({"pref.vpn_profiles":"A"})", {}, R"(["A"])", 1},
      {"an object in place of the list", R"({"pref.vpn_profiles":{"name":"E","hub":"H"}})", {},
       R"([{"name":"E","hub":"H"}])", 1},
      {"a profile's text in place of the list", "{\"pref.vpn_profiles\":" + good + "}", {"A"}, "[" + good + "]", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QFile::remove(prefPath());
    if (row.file) writePreferences(*row.file);
    ScriptedSecureStore secure;
    warnings.clear();
    auto repo = open(secure);
    ASSERT_TRUE(repo->loadProfiles().isSuccess());
    QStringList names;
    for (const VpnProfile& p : repo->profiles()) names << p.name;
    EXPECT_EQ(names, row.names);
    EXPECT_EQ(warnings.size(), row.warnings) << warnings.join(u'\n').toStdString();
    EXPECT_EQ(QFile::exists(prefPath()), row.file.has_value());
    EXPECT_EQ(preferencesFile(), row.file.value_or(QByteArray()));

    ASSERT_TRUE(repo->addProfile(profile("Z")).isSuccess());
    std::optional<json::Value> expected = json::parseUtf8(row.entries);
    ASSERT_TRUE(expected && expected->isArray());
    expected->asArray().emplace_back(json::encode(profile("Z").toJson()));
    EXPECT_EQ(json::encode(*reopened()->getValue(u"vpn_profiles")), json::encode(*expected));
  }
  // Only clearing the profiles removes what could not be read.
  writePreferences(R"({"pref.vpn_profiles":"A"})");
  ScriptedSecureStore secure;
  auto repo = open(secure);
  ASSERT_TRUE(repo->loadProfiles().isSuccess());
  ASSERT_TRUE(repo->addProfile(profile("New")).isSuccess());
  EXPECT_EQ(storedProfileTexts(), (QStringList{"A", json::encode(profile("New").toJson())}));
  ASSERT_TRUE(repo->clearAll().isSuccess());
  EXPECT_EQ(storedProfileTexts(), QStringList());
}

// A profile written by another version with one value of an unexpected kind
// keeps its place, its other settings and its legacy secret, and says so in
// the log; the value takes its default in memory only and stays in the text.
TEST_F(ProfileRepositoryTest, AFieldOfTheWrongTypeCostsOnlyThatField) {
  const QString legacy = QStringLiteral(
      R"({"name":"Home","hub":"VPN","address":"192.0.2.1","mtu":"1300","qos":1,"username":"u",)"
      R"("password_b64":"%1"})")
                             .arg(QString::fromLatin1(QByteArray("pw").toBase64()));
  storeProfileTexts({legacy, QStringLiteral(R"({"name":"Work","hub":"VPN","port":443.0})")});
  ScriptedSecureStore secure;
  auto repo = open(secure);
  ASSERT_TRUE(repo->loadProfiles().isSuccess());

  ASSERT_EQ(repo->profiles().size(), 2);
  const VpnProfile home = repo->profiles()[0];
  EXPECT_EQ(home.name, "Home");
  EXPECT_EQ(home.address, "192.0.2.1");
  EXPECT_EQ(home.username, "u");
  EXPECT_EQ(home.password, "pw");
  EXPECT_EQ(home.mtu, 1400);
  EXPECT_FALSE(home.qos);
  EXPECT_EQ(repo->profiles()[1].port, 443);
  EXPECT_EQ(warnings, (QStringList{R"(Stored profile "Home" read with defaults: "mtu" is not an integer, )"
                                   R"("qos" is not a boolean)",
                                   R"(Stored profile "Work" read with defaults: "port" is not an integer)"}));
  EXPECT_EQ(secure.values.at("profile_Home_password"), "pw");
  // Only the legacy secret, now in the secure store, left the text.
  EXPECT_EQ(storedProfileTexts(),
            (QStringList{R"({"name":"Home","hub":"VPN","address":"192.0.2.1","mtu":"1300","qos":1,"username":"u"})",
                         R"({"name":"Work","hub":"VPN","port":443.0})"}));
}

// With a key file of the wrong size every secure write fails: the legacy
// copy of a secret stays in the stored text until the secure store has it.
TEST_F(ProfileRepositoryTest, ALegacySecretStaysUntilTheSecureStoreHoldsIt) {
  const QString legacy = QStringLiteral(R"({"name":"Home","hub":"VPN","password_b64":"%1","keyPem_b64":"%2"})")
                             .arg(QString::fromLatin1(QByteArray("pw").toBase64()),
                                  QString::fromLatin1(QByteArray("KEY").toBase64()));
  storeProfileTexts({legacy});
  const QString keyFile = dir.filePath(QStringLiteral("secure_store.key"));
  test::writeFile(keyFile, QByteArray(31, 'k'));
  FileSecureStore secure(dir.path(), std::make_shared<UserKeyProtector>(keyFile));

  auto repo = open(secure);
  ASSERT_TRUE(repo->loadProfiles().isSuccess());
  EXPECT_TRUE(repo->keychainUnavailable());
  EXPECT_EQ(repo->profiles().first().password, "pw");
  ASSERT_EQ(storedProfileTexts().size(), 1);
  const json::Object stored = json::parse(storedProfileTexts().first())->toObject();
  EXPECT_EQ(stored.value(u"password_b64").toString(), QByteArray("pw").toBase64());
  EXPECT_EQ(stored.value(u"keyPem_b64").toString(), QByteArray("KEY").toBase64());

  // A later save while the store still refuses keeps them too.
  ASSERT_TRUE(repo->updateProfile(changed(repo->profiles().first(), [](VpnProfile& q) { q.mtu = 1300; })).isSuccess());
  EXPECT_TRUE(storedProfileTexts().first().contains("password_b64"));

  // Once the store works the secrets move and the legacy copies go.
  ASSERT_TRUE(QFile::remove(keyFile));
  auto again = open(secure);
  ASSERT_TRUE(again->loadProfiles().isSuccess());
  EXPECT_FALSE(again->keychainUnavailable());
  EXPECT_EQ(again->profiles().first().password, "pw");
  EXPECT_EQ(again->profiles().first().mtu, 1300);
  EXPECT_FALSE(storedProfileTexts().first().contains("_b64"));
  EXPECT_EQ(secure.read("profile_Home_password").value(), QStringLiteral("pw"));
  EXPECT_EQ(secure.read("profile_Home_keyPem").value(), QStringLiteral("KEY"));
}

// A legacy copy leaves its profile's text only once the secure store holds
// that same secret under the name. Two profiles of one name whose texts
// carry different passwords share one entry, which takes the last; the
// first one's copy stays in its text (and is logged) instead of being lost,
// at this start and the next. So does a copy the store holds another value
// for, and one that cannot be used beside a stored entry.
TEST_F(ProfileRepositoryTest, ALegacySecretTheStoreHoldsAnotherValueForStaysInItsText) {
  const auto b64 = [](const char* text) { return QString::fromLatin1(QByteArray(text).toBase64()); };
  const QString first = QStringLiteral(R"({"name":"Home","hub":"A","password_b64":"%1"})").arg(b64("pw1"));
  const QString second = QStringLiteral(R"({"name":"Home","hub":"B","password_b64":"%1"})").arg(b64("pw2"));
  const QString stale = QStringLiteral(R"({"name":"Work","hub":"A","password_b64":"%1","keyPem_b64":"not Base64!"})")
                            .arg(b64("old"));
  storeProfileTexts({first, second, stale});
  ScriptedSecureStore secure;
  secure.values = {{"profile_Work_password", "new"}, {"profile_Work_keyPem", "key"}};
  auto repo = open(secure);
  ASSERT_TRUE(repo->loadProfiles().isSuccess());
  ASSERT_EQ(repo->profiles().size(), 3);
  EXPECT_EQ(repo->profiles()[0].password, "pw1");
  EXPECT_EQ(repo->profiles()[1].password, "pw2");
  EXPECT_EQ(repo->profiles()[2].password, "new");
  EXPECT_EQ(secure.values, (std::map<QString, QString>{{"profile_Home_password", "pw2"},
                                                       {"profile_Work_password", "new"},
                                                       {"profile_Work_keyPem", "key"}}));
  EXPECT_EQ(storedProfileTexts(), (QStringList{first, R"({"name":"Home","hub":"B"})", stale}));
  EXPECT_EQ(warnings.size(), 2) << warnings.join(u'\n').toStdString();
  for (const QString& warning : std::as_const(warnings)) EXPECT_FALSE(warning.contains(u"pw"));
  const QByteArray started = preferencesFile();

  // A save keeps them and logs nothing more; so does the next start.
  ASSERT_TRUE(repo->updateProfile(changed(repo->profiles()[0], [](VpnProfile& q) { q.mtu = 1300; })).isSuccess());
  EXPECT_TRUE(storedProfileTexts().first().contains(b64("pw1"))) << storedProfileTexts().first().toStdString();
  EXPECT_EQ(warnings.size(), 2);
  writePreferences(started);
  auto again = open(secure);
  ASSERT_TRUE(again->loadProfiles().isSuccess());
  EXPECT_EQ(again->profiles()[0].password, "pw2");
  EXPECT_EQ(preferencesFile(), started);
}

// A name that leaves the list takes its secure entries with it; the others
// keep theirs.
TEST_F(ProfileRepositoryTest, ARemovedProfilesSecretsAreDeleted) {
  ScriptedSecureStore secure;
  secure.values = {{"kelvravpn_encrypted_creds", "payload"}};
  auto repo = open(secure);
  VpnProfile home = profile("Home");
  home.password = "home";
  home.proxyPassword = "proxy";
  VpnProfile twin = profile("Home", "B");
  twin.password = "twin";
  VpnProfile work = profile("Work");
  work.password = "work";
  ASSERT_TRUE(repo->replaceProfiles({home, twin, work}).isSuccess());
  // The two "Home" profiles share their entries; the later one's password
  // was written last.
  EXPECT_EQ(secure.values, (std::map<QString, QString>{{"kelvravpn_encrypted_creds", "payload"},
                                                       {"profile_Home_password", "twin"},
                                                       {"profile_Home_proxyPassword", "proxy"},
                                                       {"profile_Work_password", "work"}}));

  // The first "Home" goes: the entries stay with the second.
  ASSERT_TRUE(repo->replaceProfiles({twin, work}).isSuccess());
  EXPECT_EQ(secure.values, (std::map<QString, QString>{{"kelvravpn_encrypted_creds", "payload"},
                                                       {"profile_Home_password", "twin"},
                                                       {"profile_Home_proxyPassword", "proxy"},
                                                       {"profile_Work_password", "work"}}));

  // Replaced by a profile of another name.
  VpnProfile office = profile("Office");
  office.password = "office";
  ASSERT_TRUE(repo->updateProfile(office).isSuccess());
  EXPECT_EQ(secure.values, (std::map<QString, QString>{{"kelvravpn_encrypted_creds", "payload"},
                                                       {"profile_Office_password", "office"},
                                                       {"profile_Work_password", "work"}}));

  // A deletion the store refuses is tried again at the next save.
  secure.failWrites = true;
  ASSERT_TRUE(repo->replaceProfiles({work}).isSuccess());
  EXPECT_EQ(secure.values.count("profile_Office_password"), 1u);
  secure.failWrites = false;
  ASSERT_TRUE(repo->updateProfile(work).isSuccess());
  EXPECT_EQ(secure.values, (std::map<QString, QString>{{"kelvravpn_encrypted_creds", "payload"},
                                                       {"profile_Work_password", "work"}}));
  // After a restart the loaded profiles' keys are known as well.
  auto again = open(secure);
  ASSERT_TRUE(again->loadProfiles().isSuccess());
  ASSERT_TRUE(again->replaceProfiles({}).isSuccess());
  EXPECT_EQ(secure.values, (std::map<QString, QString>{{"kelvravpn_encrypted_creds", "payload"}}));
}

TEST_F(ProfileRepositoryTest, ForeignPreferencesSurviveAProfileSave) {
  writePreferences(R"({"pref.theme_mode":"dark","other":1})");
  ScriptedSecureStore secure;
  auto repo = open(secure);
  ASSERT_TRUE(repo->addProfile(profile("A")).isSuccess());
  EXPECT_EQ(preferencesFile(),
            QByteArray(R"({"pref.theme_mode":"dark","other":1,"pref.vpn_profiles":[)") + "\"" +
                json::encode(profile("A").toJson()).toUtf8().replace("\"", "\\\"") + "\"]}");
}

// A preference file holding the given profile texts, then `rest` (members
// with a leading comma).
QByteArray profilesFile(const QStringList& records, const QByteArray& rest = {}) {
  QByteArray file = R"({"pref.vpn_profiles":[)";
  for (qsizetype i = 0; i < records.size(); ++i) {
    if (i > 0) file += ',';
    file += json::encodeUtf8(json::Value(records[i]));
  }
  return file + ']' + rest + '}';
}

QString base64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

// The stored files as a start finds them: one start (profiles and history
// loaded) and one save of an unrelated preference leave every byte as it was
// but that preference, whatever this version can make of the rest. Only the
// legacy secrets the secure store takes over leave their profile's text.
TEST_F(ProfileRepositoryTest, AStartAndAnUnrelatedSaveKeepEveryStoredByte) {
  // A secret of 60 bytes, Base64 in lines of 76 characters and the URL-safe
  // alphabet with '-' and '_', one without its padding.
  const QByteArray longKey = "-----BEGIN KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASC\n-----END KEY-----";
  // In the profile's JSON text the line breaks are escapes.
  QString wrapped = base64(longKey);
  wrapped.insert(40, QStringLiteral("\\r\\n")).insert(20, QStringLiteral("\\n"));
  struct Row {
    const char* name;
    QByteArray before;
    std::optional<QByteArray> afterStart;  // nullopt: as before
    std::map<QString, QString> secrets;    // what the secure store then holds
  };
  const Row rows[] = {
      {"values this version cannot use",
       profilesFile({R"({"name":"Home","hub":"VPN","port":"5556","useEncryption":"false",)"
                     R"("verifyCertificate":"no","mtu":1400.5,"futureField":{"x":[1,2.50]}})",
                     R"({"name":"Work","hub":"VPN","port":99999999999,"connectionMode":"turbo","qos":1})"}),
       std::nullopt,
       {}},
      {"other programs' keys and history",
       R"({"tool.size":18446744073709551615,"pref.vpn_profiles":["{\"name\":\"A\",\"hub\":\"H\"}"],)"
       R"("tool.limit":1e999,"tool.id":123456789012345678901234567890,"pref.connection_history":)"
       R"(["{\"profileName\":\"A\",\"server\":\"s\",\"hub\":\"H\",\"connectedAt\":\"2024-01-01T10:00:00Z\",)"
       R"(\"disconnectedAt\":\"2024-01-01T10:01:00Z\",\"bytesSent\":1}"],"pref.last_bytes_sent":1E3})",
       std::nullopt,
       {}},
      {"white space and escapes of a hand-edited file",
       "{\n  \"pref.vpn_profiles\" : [ \"{ \\\"name\\\" : \\\"\\u00c4\\\", \\\"hub\\\" : \\\"H\\\" }\" ],\n"
       "  \"pref.theme_mode\" : \"light\"\n}\n",
       std::nullopt,
       {}},
      {"legacy secrets that cannot be used stay",
       profilesFile({QStringLiteral(R"({"name":"Home","hub":"VPN","password_b64":"%1","keyPem_b64":"not Base64!",)"
                                    R"("certPem_b64":5})")
                         .arg(base64("p\xe4ss"))}),  // Latin-1, not UTF-8
       std::nullopt,
       {}},
      {"legacy secrets in lines, URL-safe and unpadded move",
       profilesFile({QStringLiteral(R"({"name":"Home","hub":"VPN","password_b64":"w7w_Pg","keyPem_b64":"%1",)"
                                    R"("certPem_b64":"YWI","proxyUsername_b64":"dXNlcj4-","proxyPassword_b64":""})")
                         .arg(wrapped)},
                    R"(,"tool":1)"),
       profilesFile({R"({"name":"Home","hub":"VPN"})"}, R"(,"tool":1)"),
       {{"profile_Home_password", QString::fromUtf8("\xc3\xbc?>")},
        {"profile_Home_keyPem", QString::fromLatin1(longKey)},
        {"profile_Home_certPem", "ab"},
        {"profile_Home_proxyUsername", "user>>"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QFile::remove(prefPath());
    QFile::remove(dir.filePath(QStringLiteral("secure_store.dat")));
    writePreferences(row.before);
    FileSecureStore secure(dir.path(), std::make_shared<UserKeyProtector>(dir.filePath(QStringLiteral("secure_store.key"))));
    auto repo = open(secure);
    ASSERT_TRUE(repo->loadProfiles().isSuccess());
    repo->loadHistory();
    const QByteArray started = row.afterStart.value_or(row.before);
    EXPECT_EQ(preferencesFile().toStdString(), started.toStdString()) << warnings.join(u'\n').toStdString();

    ASSERT_TRUE(preferences->setString(u"theme_mode", QStringLiteral("dark")).ok());
    QByteArray expected = started;
    if (expected.contains(R"("pref.theme_mode" : "light")")) {
      expected.replace(R"("pref.theme_mode" : "light")", R"("pref.theme_mode" : "dark")");
    } else {
      expected.insert(expected.lastIndexOf('}'), R"(,"pref.theme_mode":"dark")");
    }
    EXPECT_EQ(preferencesFile().toStdString(), expected.toStdString());
    for (const auto& [key, value] : row.secrets) {
      EXPECT_EQ(secure.read(key).value(), value) << key.toStdString();
    }
    EXPECT_EQ(secure.keys().value().size(), static_cast<qsizetype>(row.secrets.size()));
  }
}

// Editing one profile rewrites only the fields that changed in its text; the
// other profile's text, the fields this version cannot use and what it does
// not know stay as stored.
TEST_F(ProfileRepositoryTest, AnEditRewritesOnlyTheChangedFields) {
  const QString home = R"({"name":"Home","hub":"VPN","port":"5556","mtu":1400.5,"futureField":true,"qos":false})";
  const QString work = R"({ "name":"Work", "hub":"VPN", "port":99999999999 })";
  writePreferences(profilesFile({home, "not a profile", work}, R"(,"tool.n":1e999)"));
  ScriptedSecureStore secure;
  auto repo = open(secure);
  ASSERT_TRUE(repo->loadProfiles().isSuccess());
  ASSERT_EQ(repo->profiles().size(), 2);
  EXPECT_EQ(repo->profiles()[0].port, 443);
  EXPECT_EQ(repo->profiles()[0].mtu, 1400);

  ASSERT_TRUE(repo->updateProfile(changed(repo->profiles()[0], [](VpnProfile& q) { q.qos = true; })).isSuccess());
  EXPECT_EQ(preferencesFile().toStdString(),
            profilesFile({R"({"name":"Home","hub":"VPN","port":"5556","mtu":1400.5,"futureField":true,"qos":true})",
                          "not a profile", work},
                         R"(,"tool.n":1e999)")
                .toStdString());
  ASSERT_TRUE(repo->updateProfile(changed(repo->profiles()[0], [](VpnProfile& q) { q.mtu = 1300; })).isSuccess());
  EXPECT_EQ(storedProfileTexts(),
            (QStringList{R"({"name":"Home","hub":"VPN","port":"5556","mtu":1300,"futureField":true,"qos":true})",
                         "not a profile", work}));

  auto again = open(secure);
  ASSERT_TRUE(again->loadProfiles().isSuccess());
  EXPECT_TRUE(again->profiles()[0].qos);
  EXPECT_EQ(again->profiles()[0].mtu, 1300);
}

// A stored profile edited in the settings: the start leaves the file as it
// was, and the edit rewrites only the field it changed, whatever else the
// profile's text holds (a field this version does not know, values in forms
// it cannot use, legacy fields beside their successors); a key the text
// gives twice (once through an escape) is written once, with the value read,
// and the file as it stood is kept beside it first. The other profile's
// text and the other programs' keys stay as stored.
TEST_F(ProfileRepositoryTest, AnEditKeepsEveryByteOfTheProfileItDoesNotChange) {
  struct Row {
    const char* name;
    QString stored;
    std::function<void(VpnProfile&)> edit;
    QString written;
    bool copied = true;  // the file is kept beside itself before the edit
  };
  const auto qos = [](VpnProfile& q) { q.qos = true; };
  const Row rows[] = {
      {"a field given twice, another edited", R"({"name":"A","hub":"H","mtu":1300,"mtu":1200})", qos,
       R"({"name":"A","hub":"H","mtu":1200,"qos":true})"},
      {"the field given twice edited", R"({"name":"A","hub":"H","mtu":1300,"qos":false,"mtu":1200})",
       [](VpnProfile& q) { q.mtu = 1250; }, R"({"name":"A","hub":"H","mtu":1250,"qos":false})"},
      {"a key given through an escape and plainly", R"({"name":"A","hub":"H","\u0070ort":5555,"port":"x"})", qos,
       R"({"name":"A","hub":"H","\u0070ort":"x","qos":true})"},
      {"an unknown field given twice", R"({"name":"A","hub":"H","future":{"a":1},"future":[2]})", qos,
       R"({"name":"A","hub":"H","future":[2],"qos":true})"},
      {"the name given twice", R"({"name":"Old","hub":"H","name":"A"})", qos,
       R"({"name":"A","hub":"H","qos":true})"},
      {"values in forms this version cannot use", R"({"name":"A","hub":"H","port":"5556","useEncryption":"false","mtu":1e3})",
       [](VpnProfile& q) { q.verifyCertificate = false; },
       R"({"name":"A","hub":"H","port":"5556","useEncryption":"false","mtu":1e3,"verifyCertificate":false})", false},
      {"legacy fields beside their successors",
       R"({"name":"A","hub":"H","server":"old.example","hostname":"new.example","maxConnections":2,)"
       R"("halfConnection":true,"connectionMode":"full"})",
       qos,
       R"({"name":"A","hub":"H","server":"old.example","hostname":"new.example","maxConnections":2,)"
       R"("halfConnection":true,"connectionMode":"full","qos":true})", false},
  };
  const QString other = R"({ "name" : "B", "hub" : "H", "mtu" : 1300, "mtu" : 1200 })";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QByteArray before = profilesFile({row.stored, other}, R"(,"tool":{"x":1,"x":2})");
    writePreferences(before);
    ScriptedSecureStore secure;
    auto repo = open(secure);
    ASSERT_TRUE(repo->loadProfiles().isSuccess());
    repo->loadHistory();
    EXPECT_EQ(preferencesFile().toStdString(), before.toStdString());
    ASSERT_EQ(repo->profiles().size(), 2);
    VpnProfile edited = repo->profiles().first();
    row.edit(edited);
    ASSERT_TRUE(repo->updateProfile(edited).isSuccess());
    EXPECT_EQ(preferencesFile().toStdString(),
              profilesFile({row.written, other}, R"(,"tool":{"x":1,"x":2})").toStdString());
    const QStringList copies =
        QDir(dir.path()).entryList({QStringLiteral("preferences.json.duplicate-keys-*")}, QDir::Files);
    ASSERT_EQ(copies.size(), row.copied ? 1 : 0);
    if (row.copied) {
      EXPECT_EQ(test::readFile(dir.filePath(copies.first())).toStdString(), before.toStdString());
      ASSERT_TRUE(QFile::remove(dir.filePath(copies.first())));
    }
    auto again = open(secure);
    ASSERT_TRUE(again->loadProfiles().isSuccess());
    EXPECT_EQ(again->profiles().first(), edited);
  }
}

// A file written by hand: an edit of one profile and a recorded session
// keep the lists' white space and line ends and every entry they do not
// change as it was; the edited entry takes the compact form.
TEST_F(ProfileRepositoryTest, AnEditAndARecordKeepTheLayoutOfAHandWrittenFile) {
  const QByteArray record1 = json::encodeUtf8(json::Value(json::encode(record(1).toJson())));
  const QByteArray before = "{\r\n  \"pref.vpn_profiles\" : [\r\n"
                            R"(    "{\"name\":\"\u00c4\/x\",\"hub\":\"H\",\"f\":\"\u00e9\"}" ,)" "\r\n"
                            R"(    "{\"name\":\"B\",\"hub\":\"H\"}")" "\r\n  ],\r\n"
                            "  \"pref.connection_history\" : [\r\n    " + record1 + "\r\n  ]\r\n}\r\n";
  writePreferences(before);
  ScriptedSecureStore secure;
  auto repo = open(secure);
  ASSERT_TRUE(repo->loadProfiles().isSuccess());
  repo->loadHistory();
  EXPECT_EQ(preferencesFile().toStdString(), before.toStdString());
  ASSERT_EQ(repo->profiles().first().name, QString::fromUtf8("\xc3\x84/x"));

  ASSERT_TRUE(repo->updateProfile(changed(repo->profiles().first(), [](VpnProfile& q) { q.mtu = 1300; })).isSuccess());
  QByteArray expected = before;
  expected.replace(R"("{\"name\":\"\u00c4\/x\",\"hub\":\"H\",\"f\":\"\u00e9\"}")",
                   R"("{\"name\":\")" "\xc3\x84" R"(/x\",\"hub\":\"H\",\"f\":\")" "\xc3\xa9" R"(\",\"mtu\":1300}")");
  EXPECT_EQ(preferencesFile().toStdString(), expected.toStdString());

  repo->recordSession(record(2));
  const QByteArray record2 = json::encodeUtf8(json::Value(json::encode(record(2).toJson())));
  expected.replace("[\r\n    " + record1, "[\r\n    " + record2 + ',' + record1);
  EXPECT_EQ(preferencesFile().toStdString(), expected.toStdString());

  // So does the next edit of the run.
  ASSERT_TRUE(repo->updateProfile(changed(repo->profiles().first(), [](VpnProfile& q) { q.qos = true; })).isSuccess());
  expected.replace(R"(\"mtu\":1300}")", R"(\"mtu\":1300,\"qos\":true}")");
  EXPECT_EQ(preferencesFile().toStdString(), expected.toStdString());
}

// Two profiles of the same text whose entries escape it differently keep
// their own entries when another profile is edited.
TEST_F(ProfileRepositoryTest, ProfilesOfOneTextKeepTheirOwnEntries) {
  const QByteArray before = R"({"pref.vpn_profiles":["{\"name\":\"A\",\"hub\":\"H\"}",)"
                            R"("{\"name\":\"\u0041\",\"hub\":\"H\"}","{\"name\":\"C\",\"hub\":\"H\"}"]})";
  writePreferences(before);
  ScriptedSecureStore secure;
  auto repo = open(secure);
  ASSERT_TRUE(repo->loadProfiles().isSuccess());
  ASSERT_EQ(repo->profiles().size(), 3);
  QList<VpnProfile> edited = repo->profiles();
  edited[2].qos = true;
  ASSERT_TRUE(repo->replaceProfiles(edited).isSuccess());
  QByteArray expected = before;
  expected.replace(R"(\"C\",\"hub\":\"H\"})", R"(\"C\",\"hub\":\"H\",\"qos\":true})");
  EXPECT_EQ(preferencesFile().toStdString(), expected.toStdString());
}

// Profiles with the same name share their secure entries: a store an
// earlier version wrote gives both its password, and a save makes no entry
// of its own for the second.
TEST_F(ProfileRepositoryTest, SameNamedProfilesShareTheirSecrets) {
  storeProfileTexts({R"({"name":"Home","hub":"A"})", R"({"name":"Home","hub":"B"})", R"({"name":"Work","hub":"A"})"});
  ScriptedSecureStore secure;
  secure.values = {{"profile_Home_password", "pw"}, {"profile_Work_password", "work"}};
  auto repo = open(secure);
  ASSERT_TRUE(repo->loadProfiles().isSuccess());
  ASSERT_EQ(repo->profiles().size(), 3);
  EXPECT_EQ(repo->profiles()[0].password, "pw");
  EXPECT_EQ(repo->profiles()[1].password, "pw");
  EXPECT_EQ(repo->profiles()[2].password, "work");
  EXPECT_EQ(secure.values, (std::map<QString, QString>{{"profile_Home_password", "pw"}, {"profile_Work_password", "work"}}));

  // A new password for the second is the first's too.
  QList<VpnProfile> changed = repo->profiles();
  changed[1].password = "new";
  changed[0].password.clear();
  ASSERT_TRUE(repo->replaceProfiles(changed).isSuccess());
  EXPECT_EQ(secure.values.at("profile_Home_password"), "new");
  EXPECT_EQ(secure.values.size(), 2u);
  // One of the two going leaves the entries to the other.
  ASSERT_TRUE(repo->replaceProfiles({changed[1], changed[2]}).isSuccess());
  EXPECT_EQ(secure.values.at("profile_Home_password"), "new");
  auto again = open(secure);
  ASSERT_TRUE(again->loadProfiles().isSuccess());
  EXPECT_EQ(again->profiles()[0].password, "new");
}

// An earlier version kept the secrets of the second and later profiles of a
// name under keys of their own ("profile#2:Home_password"). Where the name's
// shared entry holds nothing, such a secret is read for its profile and
// stored under the name, and its own entry goes once the name's holds the
// same value; an entry whose value another profile of the name put there
// instead, and every entry beside a shared one, stays in the store.
TEST_F(ProfileRepositoryTest, SecretsAnEarlierVersionKeptPerOccurrenceAreNeverLost) {
  using Secrets = std::map<QString, QString>;
  struct Row {
    const char* name;
    QStringList profiles;       // the names of the stored profiles, in order
    Secrets before;             // the secure store as the earlier version left it
    QStringList loaded;         // each profile's password after the start
    Secrets after;              // the secure store after the start
    QStringList restarted;      // each profile's password at the next start
    int warnings;
  };
  const Row rows[] = {
      {"the second profile's own password", {"Home", "Home"}, {{"profile#2:Home_password", "pw2"}},
       {"", "pw2"}, {{"profile_Home_password", "pw2"}}, {"pw2", "pw2"}, 0},
      {"a name that is encoded in the key", {"B\u00fcro_1:x", "B\u00fcro_1:x"},
       {{"profile#2:B%C3%BCro%5F1%3Ax_password", "pw2"}}, {"", "pw2"},
       {{"profile_B\u00fcro_1:x_password", "pw2"}}, {"pw2", "pw2"}, 0},
      {"a shared password beside it", {"Home", "Home"},
       {{"profile_Home_password", "pw1"}, {"profile#2:Home_password", "pw2"}}, {"pw1", "pw1"},
       {{"profile_Home_password", "pw1"}, {"profile#2:Home_password", "pw2"}}, {"pw1", "pw1"}, 0},
      {"two later profiles of the name", {"Home", "Home", "Home"},
       {{"profile#2:Home_password", "pw2"}, {"profile#3:Home_password", "pw3"}}, {"", "pw2", "pw3"},
       {{"profile_Home_password", "pw3"}, {"profile#2:Home_password", "pw2"}}, {"pw3", "pw3", "pw3"}, 1},
      {"the same password in both", {"Home", "Home"},
       {{"profile_Home_password", "pw"}, {"profile#2:Home_password", "pw"}}, {"pw", "pw"},
       {{"profile_Home_password", "pw"}, {"profile#2:Home_password", "pw"}}, {"pw", "pw"}, 0},
      {"an entry of a profile that is gone", {"Home", "Home"}, {{"profile#3:Home_password", "pw3"}}, {"", ""},
       {{"profile#3:Home_password", "pw3"}}, {"", ""}, 0},
      {"the first profile of a name", {"Home", "Work"}, {{"profile#1:Home_password", "pw"}}, {"", ""},
       {{"profile#1:Home_password", "pw"}}, {"", ""}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QStringList texts;
    for (const QString& name : row.profiles) texts << json::encode(profile(name).toJson());
    storeProfileTexts(texts);
    ScriptedSecureStore secure;
    secure.values = row.before;
    warnings.clear();
    auto repo = open(secure);
    ASSERT_TRUE(repo->loadProfiles().isSuccess());
    QStringList loaded;
    for (const VpnProfile& p : repo->profiles()) loaded << p.password;
    EXPECT_EQ(loaded, row.loaded);
    EXPECT_EQ(secure.values, row.after);
    EXPECT_EQ(warnings.size(), row.warnings) << warnings.join(u'\n').toStdString();
    for (const QString& warning : std::as_const(warnings)) EXPECT_FALSE(warning.contains(u"pw"));
    auto again = open(secure);
    ASSERT_TRUE(again->loadProfiles().isSuccess());
    QStringList restarted;
    for (const VpnProfile& p : again->profiles()) restarted << p.password;
    EXPECT_EQ(restarted, row.restarted);
    EXPECT_EQ(secure.values, row.after);
  }
}

// Every secret of a later profile comes over, and a store that refuses the
// write keeps the earlier entry until a save can store it under the name.
TEST_F(ProfileRepositoryTest, EverySecretOfAnEarlierVersionsLaterProfileComesOver) {
  storeProfileTexts({json::encode(profile("Home").toJson()), json::encode(profile("Home").toJson())});
  ScriptedSecureStore secure;
  const std::map<QString, QString> earlier = {
      {"profile#2:Home_password", "pw"},  {"profile#2:Home_keyPem", "key"}, {"profile#2:Home_certPem", "cert"},
      {"profile#2:Home_proxyUsername", "pu"}, {"profile#2:Home_proxyPassword", "pp"}};
  secure.values = earlier;
  secure.failWrites = true;
  auto repo = open(secure);
  ASSERT_TRUE(repo->loadProfiles().isSuccess());
  EXPECT_TRUE(repo->keychainUnavailable());
  EXPECT_EQ(secure.values, earlier);
  const VpnProfile second = repo->profiles()[1];
  EXPECT_EQ(second.password, "pw");
  EXPECT_EQ(second.keyPem, QStringLiteral("key"));
  EXPECT_EQ(second.certPem, QStringLiteral("cert"));
  EXPECT_EQ(second.proxyUsername, "pu");
  EXPECT_EQ(second.proxyPassword, "pp");

  secure.failWrites = false;
  ASSERT_TRUE(repo->updateProfile(changed(repo->profiles()[0], [](VpnProfile& q) { q.mtu = 1300; })).isSuccess());
  EXPECT_EQ(secure.values, (std::map<QString, QString>{{"profile_Home_password", "pw"},
                                                       {"profile_Home_keyPem", "key"},
                                                       {"profile_Home_certPem", "cert"},
                                                       {"profile_Home_proxyUsername", "pu"},
                                                       {"profile_Home_proxyPassword", "pp"}}));
  auto again = open(secure);
  ASSERT_TRUE(again->loadProfiles().isSuccess());
  const auto mtu1400 = [](VpnProfile& q) { q.mtu = 1400; };
  EXPECT_EQ(changed(again->profiles()[0], mtu1400), changed(second, mtu1400));
}

// Counts what the secure store asks of its protector: each read or write of
// the file store opens the whole file, each change seals it again.
class CountingProtector final : public DataProtector {
 public:
  explicit CountingProtector(std::shared_ptr<DataProtector> inner) : _inner(std::move(inner)) {}
  StoreResult<QByteArray> protect(QByteArrayView plain) override {
    ++sealed;
    return _inner->protect(plain);
  }
  StoreResult<QByteArray> unprotect(QByteArrayView data) override {
    ++opened;
    return _inner->unprotect(data);
  }
  int sealed = 0;
  int opened = 0;

 private:
  std::shared_ptr<DataProtector> _inner;
};

// A start, and a save, open the secure store a few times and seal it at most
// once however many profiles there are (each secret on its own opened the
// whole file: 2000 profiles with legacy secrets took 24 s to start).
TEST_F(ProfileRepositoryTest, TheSecureStoreIsOpenedAFewTimesWhateverTheNumberOfProfiles) {
  for (const int count : {1, 300}) {
    SCOPED_TRACE(count);
    QFile::remove(dir.filePath(QStringLiteral("secure_store.dat")));
    QStringList texts;
    for (int n = 0; n < count; ++n) {
      // Half of them of one name, and every one with legacy secrets.
      texts << QStringLiteral(R"({"name":"P%1","hub":"H","password_b64":"%2","keyPem_b64":"S0VZ"})")
                   .arg(n % 2 == 0 ? n : 1)
                   .arg(base64("pw" + QByteArray::number(n)));
    }
    storeProfileTexts(texts);
    auto protector = std::make_shared<CountingProtector>(
        std::make_shared<UserKeyProtector>(dir.filePath(QStringLiteral("secure_store.key"))));
    FileSecureStore secure(dir.path(), protector);
    auto repo = open(secure);
    ASSERT_TRUE(repo->loadProfiles().isSuccess());
    EXPECT_EQ(repo->profiles().last().keyPem, QStringLiteral("KEY"));
    EXPECT_LE(protector->opened, 4);
    EXPECT_EQ(protector->sealed, 1);

    *protector = CountingProtector(std::make_shared<UserKeyProtector>(dir.filePath(QStringLiteral("secure_store.key"))));
    auto again = open(secure);
    ASSERT_TRUE(again->loadProfiles().isSuccess());
    EXPECT_EQ(again->profiles().first().password, "pw0");
    const VpnProfile renewed = changed(again->profiles().first(), [](VpnProfile& q) { q.password = "new"; });
    ASSERT_TRUE(again->updateProfile(renewed).isSuccess());
    QList<VpnProfile> fewer = again->profiles();
    if (fewer.size() > 1) fewer.removeLast();
    ASSERT_TRUE(again->replaceProfiles(fewer).isSuccess());
    EXPECT_LE(protector->opened, 8);
    EXPECT_LE(protector->sealed, 2);
    EXPECT_EQ(secure.read(QStringLiteral("profile_P0_password")).value(), QStringLiteral("new"));
  }
}

// A key file that cannot be read now says nothing about the secrets: the
// store, the key and the profiles stay as they are, the run goes on without
// the secrets with one line in the log, and the next start has them again.
TEST_F(ProfileRepositoryTest, AKeyThatCannotBeReadLeavesEveryFileAndTheNextStartReadsIt) {
  const QString keyFile = dir.filePath(QStringLiteral("secure_store.key"));
  FileSecureStore secure(dir.path(), std::make_shared<UserKeyProtector>(keyFile));
  {
    auto repo = open(secure);
    VpnProfile p = profile("Home");
    p.password = "pw";
    p.proxyPassword = "proxy";
    ASSERT_TRUE(repo->addProfile(p).isSuccess());
  }
  const auto snapshot = [&] {
    if (preferences) {
      EXPECT_TRUE(preferences->flush().ok());
    }
    std::map<QString, QByteArray> files;
    for (const QString& name : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden)) {
      files[name] = test::readFile(dir.filePath(name));
    }
    return files;
  };
  const std::map<QString, QByteArray> before = snapshot();
  ASSERT_EQ(before.size(), 3u);

  ASSERT_EQ(::chmod(QFile::encodeName(keyFile).constData(), 0), 0);
  {
    test::FileModesBindThisThread bound;
    warnings.clear();
    auto repo = open(secure);
    ASSERT_TRUE(repo->loadProfiles().isSuccess());
    EXPECT_EQ(repo->profiles().first().password, "");
    ASSERT_EQ(warnings.size(), 1) << warnings.join(u'\n').toStdString();
    EXPECT_TRUE(warnings.first().startsWith(R"(Could not read credentials for "Home" from keychain: )"));
    // A save during the run cannot write the secrets, and loses none.
    const VpnProfile typed = changed(repo->profiles().first(), [](VpnProfile& q) { q.password = "typed"; });
    ASSERT_TRUE(repo->updateProfile(typed).isSuccess());
    EXPECT_TRUE(repo->keychainUnavailable());
  }
  ASSERT_EQ(::chmod(QFile::encodeName(keyFile).constData(), 0600), 0);
  std::map<QString, QByteArray> after = snapshot();
  EXPECT_EQ(after.size(), 3u) << "nothing set aside";
  EXPECT_EQ(after[QStringLiteral("secure_store.dat")], before.at(QStringLiteral("secure_store.dat")));
  EXPECT_EQ(after[QStringLiteral("secure_store.key")], before.at(QStringLiteral("secure_store.key")));
  EXPECT_EQ(after[QStringLiteral("preferences.json")], before.at(QStringLiteral("preferences.json")));

  auto again = open(secure);
  ASSERT_TRUE(again->loadProfiles().isSuccess());
  EXPECT_EQ(again->profiles().first().password, "pw");
  EXPECT_EQ(again->profiles().first().proxyPassword, "proxy");
}

TEST_F(ProfileRepositoryTest, UpdateWithoutProfilesIsARangeErrorAndStoresNothing) {
  ScriptedSecureStore secure;
  auto repo = open(secure);
  const VoidResult result = repo->updateProfile(profile("A"));
  ASSERT_TRUE(result.isFailure());
  EXPECT_EQ(result.errorOrNull()->kind(), Exception::Kind::range);
  EXPECT_TRUE(repo->profiles().isEmpty());
  EXPECT_FALSE(QFile::exists(prefPath()));
  EXPECT_TRUE(secure.values.empty());
}

TEST_F(ProfileRepositoryTest, PropagateResolvedAddress) {
  struct Row {
    const char* name;
    QString hub;
    QString address;
    bool changed;
  };
  const Row rows[] = {
      {"empty address", "VPN", "", true},
      {"host name", "VPN", "vpn.example.net", true},
      {"IPv4 literal", "VPN", "192.0.2.9", false},
      {"digits that only look like IPv4", "VPN", "999.1.1.1", false},
      {"IPv6 literal", "VPN", "2001:db8::1", false},
      {"anything with a colon", "VPN", "host:443", false},
      {"three groups", "VPN", "192.0.2", true},
      {"IPv4 followed by a line feed", "VPN", "192.0.2.9\n", true},
      {"other hub", "OTHER", "", false},
  };
  ScriptedSecureStore secure;
  auto repo = open(secure);
  for (const Row& row : rows) {
    VpnProfile p = profile(QString::fromLatin1(row.name), row.hub);
    p.address = row.address;
    p.hostname = "old.example";
    p.password = "pw";
    ASSERT_TRUE(repo->addProfile(p).isSuccess());
  }
  const QStringList before = storedProfileTexts();

  ASSERT_TRUE(repo->propagateResolvedAddress("", "h.example", "VPN").isSuccess());
  EXPECT_EQ(storedProfileTexts(), before) << "an empty address changes nothing";

  ASSERT_TRUE(repo->propagateResolvedAddress("192.0.2.7", "H", "VPN").isSuccess());
  const QList<VpnProfile> after = repo->profiles();
  for (qsizetype i = 0; i < after.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    VpnProfile expected = profile(QString::fromLatin1(row.name), row.hub);
    expected.password = "pw";
    expected.address = row.changed ? QStringLiteral("192.0.2.7") : row.address;
    expected.hostname = row.changed ? QStringLiteral("H") : QStringLiteral("old.example");
    EXPECT_EQ(after[i], expected);
    EXPECT_EQ(storedProfileTexts()[i], json::encode(expected.toJson()));
  }

  // An empty host name is put in as well.
  ASSERT_TRUE(repo->propagateResolvedAddress("192.0.2.8", "", "OTHER").isSuccess());
  EXPECT_EQ(repo->profiles().last().address, "192.0.2.8");
  EXPECT_EQ(repo->profiles().last().hostname, "");
}

TEST_F(ProfileRepositoryTest, ClearAllRemovesProfilesAndAllTheirSecrets) {
  storeProfileTexts({QStringLiteral(R"({"name":"unreadable"})")});
  ScriptedSecureStore secure;
  secure.values = {{"kelvravpn_encrypted_creds", "payload"}};
  auto repo = open(secure);
  ASSERT_TRUE(repo->loadProfiles().isSuccess());
  VpnProfile p = profile("Home");
  p.password = "pw";
  p.keyPem = "k";
  p.certPem = "c";
  p.proxyUsername = "pu";
  p.proxyPassword = "pp";
  ASSERT_TRUE(repo->addProfile(p).isSuccess());
  ASSERT_TRUE(repo->addProfile(p).isSuccess());  // same name, same entries
  EXPECT_EQ(secure.values.size(), 6u);

  ASSERT_TRUE(repo->clearAll().isSuccess());
  EXPECT_TRUE(repo->profiles().isEmpty());
  EXPECT_EQ(storedProfileTexts(), QStringList()) << "the unreadable text goes too";
  EXPECT_EQ(secure.values.size(), 1u) << "only the profiles' own entries go";
  EXPECT_EQ(secure.values.count("kelvravpn_encrypted_creds"), 1u);
}

TEST_F(ProfileRepositoryTest, LostSecureFileLoadsProfilesWithoutSecrets) {
  FileSecureStore secure(dir.path(), std::make_shared<UserKeyProtector>(
                                         dir.filePath(QStringLiteral("secure_store.key"))));
  auto repo = open(secure);
  VpnProfile p = profile("Home");
  p.password = "pw";
  ASSERT_TRUE(repo->addProfile(p).isSuccess());
  ASSERT_TRUE(QFile::remove(secure.filePath()));

  auto again = open(secure);
  ASSERT_TRUE(again->loadProfiles().isSuccess());
  EXPECT_EQ(again->profiles().first().password, "");
  EXPECT_TRUE(warnings.isEmpty());
}

TEST_F(ProfileRepositoryTest, HistoryIsNewestFirstAndCappedWhenRecording) {
  ScriptedSecureStore secure;
  auto repo = open(secure);
  for (int n = 1; n <= 101; ++n) repo->recordSession(record(n));
  ASSERT_EQ(repo->history().size(), 100);
  EXPECT_EQ(repo->history().first(), record(101));
  EXPECT_EQ(repo->history().last(), record(2)) << "the oldest was dropped";

  auto again = open(secure);
  again->loadHistory();
  EXPECT_EQ(again->history(), repo->history());
  const QStringList stored =
      reopened()->getStringList(u"connection_history").value_or(QStringList());
  ASSERT_EQ(stored.size(), 100);
  EXPECT_EQ(stored.first(), json::encode(record(101).toJson()));
}

TEST_F(ProfileRepositoryTest, LongStoredHistoryLoadsWholeAndIsCutAtTheNextRecord) {
  // Entries that cannot be read stand between the records and after them.
  QStringList texts{"x"};
  for (int n = 150; n >= 1; --n) texts << json::encode(record(n).toJson()) << QStringList(n == 76 ? 1 : 0, "x");
  texts << "x";
  {
    PreferenceStore seed(prefPath());
    ASSERT_TRUE(seed.setStringList(u"connection_history", texts).ok());
  }
  ScriptedSecureStore secure;
  auto repo = open(secure);
  repo->loadHistory();
  EXPECT_EQ(repo->history().size(), 150);

  repo->recordSession(record(151));
  ASSERT_EQ(repo->history().size(), 100);
  EXPECT_EQ(repo->history().first(), record(151));
  EXPECT_EQ(repo->history().last(), record(52));
  // The oldest records went; what could not be read stays in its place.
  QStringList kept{json::encode(record(151).toJson()), "x"};
  for (int n = 150; n >= 52; --n) kept << json::encode(record(n).toJson()) << QStringList(n == 76 ? 1 : 0, "x");
  kept << "x";
  EXPECT_EQ(reopened()->getStringList(u"connection_history"), kept);

  ASSERT_TRUE(repo->clearHistory().isSuccess());
  EXPECT_TRUE(repo->history().isEmpty());
  EXPECT_EQ(reopened()->getStringList(u"connection_history"), QStringList());
}

// The history as another version, the user or this one wrote it: the start
// leaves the file as it was, and recording a session adds its record at the
// head and writes every earlier entry back as it was stored (times in other
// forms, fields this version does not know, a key given twice, escapes),
// also when the oldest record has to go.
TEST_F(ProfileRepositoryTest, RecordingASessionKeepsEveryEarlierEntryAsStored) {
  struct Row {
    const char* name;
    QByteArray entries;  // the stored list's items, as JSON
    int records;         // how many of them are records
  };
  const QByteArray good = json::encodeUtf8(json::Value(json::encode(record(1).toJson())));
  const Row rows[] = {
      {"times in other forms",
       R"("{\"profileName\":\"A\",\"hub\":\"H\",\"connectedAt\":\"2024-01-01T10:00:00Z\",)"
       R"(\"disconnectedAt\":\"2024-01-01T12:00:00+02:00\"}","{\"profileName\":\"B\",\"hub\":\"H\",)"
       R"(\"connectedAt\":\"2024-01-01T10:00:00.123456\",\"disconnectedAt\":\"2024-01-01T10:00:01.5\"}")",
       2},
      {"fields of other versions and legacy ones",
       R"("{\"profileName\":\"A\",\"server\":\"s.example\",\"hub\":\"H\",\"connectedAt\":)"
       R"(\"2024-01-01T10:00:00.000\",\"disconnectedAt\":\"2024-01-01T10:00:00.000\",\"bytesSent\":7,)"
       R"(\"future\":{\"x\":[1,2.50,1e999]},\"error\":\"\"}")",
       1},
      {"a key given twice",
       R"("{\"profileName\":\"A\",\"profileName\":\"B\",\"hub\":\"H\",\"connectedAt\":)"
       R"(\"2024-01-01T10:00:00Z\",\"disconnectedAt\":\"2024-01-01T10:00:00Z\"}")",
       1},
      {"escapes in the entry and in its text",
       R"("{\"profileName\":\"\\u00c4\\/\",\"hub\":\"\u00c4\",\"connectedAt\":)"
       R"(\"2024-01-01T10:00:00Z\",\"disconnectedAt\":\"2024-01-01T10:00:00Z\"}")",
       1},
      {"entries that cannot be read between the records", "\"not json\"," + good + R"(,7,null,)" + good + R"(,"[]")", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QByteArray before = R"({"pref.connection_history":[)" + row.entries + R"(],"tool":1e999})";
    writePreferences(before);
    ScriptedSecureStore secure;
    auto repo = open(secure);
    ASSERT_TRUE(repo->loadProfiles().isSuccess());
    repo->loadHistory();
    EXPECT_EQ(preferencesFile().toStdString(), before.toStdString());
    ASSERT_EQ(repo->history().size(), row.records) << warnings.join(u'\n').toStdString();

    const QList<ConnectionRecord> earlier = repo->history();
    repo->recordSession(record(9));
    const QByteArray added = json::encodeUtf8(json::Value(json::encode(record(9).toJson())));
    EXPECT_EQ(preferencesFile().toStdString(),
              (R"({"pref.connection_history":[)" + added + ',' + row.entries + R"(],"tool":1e999})").toStdString());
    auto again = open(secure);
    again->loadHistory();
    EXPECT_EQ(again->history(), QList<ConnectionRecord>{record(9)} + earlier);
  }
}

TEST_F(ProfileRepositoryTest, UnreadableHistoryEntriesAreSkippedAndKept) {
  const QString good = json::encode(record(1).toJson());
  const QString legacy = QStringLiteral(
      R"({"profileName":"Old","server":"s.example","hub":"H",)"
      R"("connectedAt":"2023-01-01T10:00:00.000","disconnectedAt":"2023-01-01T10:30:00.000"})");
  {
    PreferenceStore seed(prefPath());
    ASSERT_TRUE(seed.setStringList(u"connection_history",
                                   {"not json", "[]", R"({"profileName":"X"})", good, legacy})
                    .ok());
  }
  ScriptedSecureStore secure;
  auto repo = open(secure);
  repo->loadHistory();
  ASSERT_EQ(repo->history().size(), 2);
  EXPECT_EQ(repo->history()[0], record(1));
  EXPECT_EQ(repo->history()[1].address, "s.example");
  EXPECT_EQ(repo->history()[1].formattedDuration(), "30m 0s");
  EXPECT_EQ(warnings, (QStringList{"Stored history entry 1 cannot be read; it is kept as stored",
                                   "Stored history entry 2 cannot be read; it is kept as stored",
                                   "Stored history entry 3 cannot be read; it is kept as stored"}));

  // Recording a session writes them back in their places, and the records
  // as they were stored; only clearing the history removes them.
  repo->recordSession(record(2));
  EXPECT_EQ(reopened()->getStringList(u"connection_history"),
            (QStringList{json::encode(record(2).toJson()), "not json", "[]", R"({"profileName":"X"})", good, legacy}));
  ASSERT_TRUE(repo->clearHistory().isSuccess());
  EXPECT_EQ(reopened()->getStringList(u"connection_history"), QStringList());

  // Entries that are not texts, and a value in place of the list, are kept
  // as they were too.
  struct Row {
    const char* name;
    QByteArray stored;  // the value of pref.connection_history
    QStringList read;   // the texts of the records read from it
    QByteArray kept;    // the stored list as the next record finds it
  } rows[] = {
      {"entries that are not texts", "[7," + json::encodeUtf8(json::Value(good)) + R"(,{"a":1},null])", {good},
       "[7," + json::encodeUtf8(json::Value(good)) + R"(,{"a":1},null])"},
      {"an object in place of the list", R"({"a":1})", {}, R"([{"a":1}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writePreferences("{\"pref.connection_history\":" + row.stored + "}");
    auto again = open(secure);
    again->loadHistory();
    ASSERT_EQ(again->history().size(), row.read.size());
    again->recordSession(record(3));
    EXPECT_EQ(preferencesFile().toStdString(),
              ("{\"pref.connection_history\":[" + json::encodeUtf8(json::Value(json::encode(record(3).toJson()))) +
               "," + row.kept.sliced(1) + "}")
                  .toStdString());
  }
}

TEST_F(ProfileRepositoryTest, LibraryVersion) {
  ScriptedSecureStore secure;
  auto repo = open(secure);
  EXPECT_EQ(repo->libraryVersion(), "unknown");
  repo->setLibraryVersionSource([] { return std::optional<QString>(); });
  EXPECT_EQ(repo->libraryVersion(), "unknown");
  repo->setLibraryVersionSource([] { return std::optional<QString>("1.2.3"); });
  EXPECT_EQ(repo->libraryVersion(), "1.2.3");
}

}  // namespace
}  // namespace app
