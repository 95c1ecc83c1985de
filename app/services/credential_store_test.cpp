/*
 * Tests CredentialStore against an in-memory secure store and a PreferenceStore file in a
 * temporary directory, with a fixed clock so the written times are known. A parameterized suite
 * swaps in FixedReadStore to force each answer a read can give, and checks that loadConnectionInfo
 * turns every one of them into none. The last test runs over the file-backed secure store to check
 * that a payload persists across instances.
 */
#include "services/credential_store.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <string>

#include "platform/data_protector.h"
#include "platform/test_files.h"

namespace app {
namespace {

// A secure store whose every read gives one fixed answer.
class FixedReadStore final : public SecureStore {
 public:
  // Writes and removals report success and keep nothing, so only the fixed read answer shapes what
  // CredentialStore sees.
  explicit FixedReadStore(StoreResult<std::optional<QString>> answer) : _answer(std::move(answer)) {}
  StoreResult<std::optional<QString>> read(const QString&) override { return _answer; }
  StoreStatus write(const QString&, const std::optional<QString>&) override { return Done{}; }
  StoreStatus remove(const QString&) override { return Done{}; }
  StoreStatus removeAll() override { return Done{}; }
  StoreResult<QStringList> keys() override { return QStringList(); }

 private:
  StoreResult<std::optional<QString>> _answer;
};

using test::readFile;

class CredentialStoreTest : public ::testing::Test {
 protected:
  // Must name the same file the preferences member was given, because the file checks read that
  // file directly.
  QString preferencePath() const { return dir.filePath(QStringLiteral("preferences.json")); }

  // Declared before preferences because members are built in declaration order, and preferences
  // takes its path from dir.
  QTemporaryDir dir;
  PreferenceStore preferences{dir.filePath(QStringLiteral("preferences.json"))};
  MemorySecureStore secure;
  // The fixed time carries milliseconds so the preference check can confirm that they are written.
  CredentialStore store{preferences, secure, [] {
                          return QDateTime(QDate(2026, 12, 16), QTime(6, 49, 55, 123), Qt::UTC);
                        }};
};

TEST_F(CredentialStoreTest, PayloadSavedLoadedAndRemovedWhenEmpty) {
  EXPECT_FALSE(store.hasEncryptedCredentials().value());
  EXPECT_FALSE(store.loadEncryptedCredentials().value());
  ASSERT_TRUE(store.saveEncryptedCredentials(QStringLiteral("cGF5bG9hZA==")).ok());
  // Read under the literal key, so a renamed constant fails here.
  EXPECT_EQ(secure.read(QStringLiteral("kelvravpn_encrypted_creds")).value(), QStringLiteral("cGF5bG9hZA=="));
  EXPECT_TRUE(store.hasEncryptedCredentials().value());
  // An empty QString removes the entry, so both load and has report nothing afterwards.
  ASSERT_TRUE(store.saveEncryptedCredentials(QString()).ok());
  EXPECT_FALSE(store.loadEncryptedCredentials().value());
  EXPECT_FALSE(store.hasEncryptedCredentials().value());
}

TEST_F(CredentialStoreTest, StoreErrorsArePassedOn) {
  // As the expectations show, failWrites and failReads make the memory store fail with that text;
  // reads still work when saveConnectionInfo runs, so its failure comes from the write.
  secure.failWrites = QStringLiteral("locked");
  EXPECT_EQ(store.saveEncryptedCredentials(QStringLiteral("p")).error(), QStringLiteral("locked"));
  EXPECT_EQ(store.saveConnectionInfo(ConnectionInfo()).error(), QStringLiteral("locked"));
  secure.failReads = QStringLiteral("unreadable");
  // The read error is passed on rather than turned into false.
  EXPECT_EQ(store.hasEncryptedCredentials().error(), QStringLiteral("unreadable"));
  EXPECT_EQ(store.loadEncryptedCredentials().error(), QStringLiteral("unreadable"));
}

TEST_F(CredentialStoreTest, ConnectionInfoStoredAsCompactTextAndReadBack) {
  ConnectionInfo info;
  info.address = QStringLiteral("192.0.2.7");
  info.hub = QStringLiteral("VPN");
  info.password = QStringLiteral("pw");
  ASSERT_TRUE(store.saveConnectionInfo(info).ok());
  // The secure entry holds exactly toJsonText's compact form.
  EXPECT_EQ(secure.read(QStringLiteral("kelvravpn_connection_info")).value(), info.toJsonText());
  EXPECT_EQ(store.loadConnectionInfo(), info);
}

// New settings saved over stored ones (the backend's, after a refresh)
// change only what they change: members this version does not know and the
// stored text's forms of unchanged values stay.
TEST_F(CredentialStoreTest, NewSettingsKeepWhatTheStoredOnesHoldBeyondThem) {
  // Holds the port as a text and a member ConnectionInfo does not know; after the save, only the
  // address changes in the text.
  const QString stored = QStringLiteral(R"({"address":"192.0.2.7","port":"443","hub":"VPN","future":[1]})");
  ASSERT_TRUE(secure.write(QStringLiteral("kelvravpn_connection_info"), stored).ok());
  ConnectionInfo fresh;
  fresh.address = QStringLiteral("192.0.2.8");
  fresh.hub = QStringLiteral("VPN");
  ASSERT_TRUE(store.saveConnectionInfo(fresh).ok());
  EXPECT_EQ(secure.read(QStringLiteral("kelvravpn_connection_info")).value()->toStdString(),
            std::string(R"({"address":"192.0.2.8","port":"443","hub":"VPN","future":[1]})"));
  EXPECT_EQ(store.loadConnectionInfo(), fresh);
}

struct StoredInfo {
  const char* name;
  StoreResult<std::optional<QString>> stored;
};
void PrintTo(const StoredInfo& c, std::ostream* os) { *os << c.name; }

class LoadConnectionInfoTest : public ::testing::TestWithParam<StoredInfo> {};

// Each case builds its own stores around a FixedReadStore instead of using the fixture's.
TEST_P(LoadConnectionInfoTest, GivesNoneNeverAnError) {
  QTemporaryDir dir;
  PreferenceStore preferences(dir.filePath(QStringLiteral("preferences.json")));
  FixedReadStore secure(GetParam().stored);
  CredentialStore store(preferences, secure);
  EXPECT_FALSE(store.loadConnectionInfo());
}

// The cases cover no entry, an empty text, a store error, cut-off JSON, an array instead of an
// object, and a hub of the wrong kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadConnectionInfoTest,
    ::testing::Values(StoredInfo{"nothing", std::optional<QString>()},
                      StoredInfo{"empty_text", std::optional<QString>(QString())},
                      StoredInfo{"store_error", StoreError{QStringLiteral("cannot unprotect")}},
                      StoredInfo{"not_json", std::optional<QString>(QStringLiteral("{\"address\":"))},
                      StoredInfo{"json_array", std::optional<QString>(QStringLiteral("[]"))},
                      StoredInfo{"conversion_fails", std::optional<QString>(QStringLiteral(R"({"hub":5})"))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CredentialStoreTest, PreferencesUnderTheirKeys) {
  EXPECT_FALSE(store.loadApiDomain());
  ASSERT_TRUE(store.saveApiDomain(QStringLiteral("api.test.invalid")).ok());
  ASSERT_TRUE(store.saveClusterServer(QStringLiteral("vpn.test.invalid:443")).ok());
  ASSERT_TRUE(store.saveLastStartup().ok());
  EXPECT_EQ(store.loadApiDomain(), QStringLiteral("api.test.invalid"));
  EXPECT_EQ(store.loadClusterServer(), QStringLiteral("vpn.test.invalid:443"));
  // Flushed first so the file holds the values set above before it is read.
  ASSERT_TRUE(preferences.flush().ok());
  // Each key appears in the file with a pref. prefix, and the time is written in UTC with
  // milliseconds and Z.
  EXPECT_EQ(readFile(preferencePath()).toStdString(),
            std::string(R"({"pref.kelvravpn_api_domain":"api.test.invalid",)"
                        R"("pref.kelvravpn_cluster_server":"vpn.test.invalid:443",)"
                        R"("pref.kelvravpn_last_startup":"2026-12-16T06:49:55.123Z"})"));
}

TEST_F(CredentialStoreTest, ClearAllRemovesEverySecretAndTheProvisioningPreferences) {
  secure.write(QStringLiteral("kelvravpn_encrypted_creds"), QStringLiteral("p"));
  secure.write(QStringLiteral("kelvravpn_connection_info"), QStringLiteral("{}"));
  secure.write(QStringLiteral("profile_Home_password"), QStringLiteral("pw"));
  secure.write(QStringLiteral("profile_Home_proxyUsername"), QStringLiteral("proxy-user"));
  secure.write(QStringLiteral("profile_Home_proxyPassword"), QStringLiteral("proxy-pw"));
  // These literals are keys clearAll removes, since only theme_mode is expected to remain.
  for (QStringView key : {u"kelvravpn_api_domain", u"kelvravpn_cluster_server", u"kelvravpn_last_startup",
                          u"kelvravpn_connection_info", u"startup_completed"}) {
    preferences.setString(key, QStringLiteral("x"));
  }
  preferences.setString(u"theme_mode", QStringLiteral("dark"));

  ASSERT_TRUE(store.clearAll().ok());
  // removeAll also took the profile and proxy secrets, which no provisioning key names.
  EXPECT_TRUE(secure.keys().value().isEmpty());
  EXPECT_EQ(preferences.keys(), QStringList{QStringLiteral("theme_mode")});
}

TEST_F(CredentialStoreTest, ClearAllStopsWhenTheSecureStoreFails) {
  secure.write(QStringLiteral("kelvravpn_encrypted_creds"), QStringLiteral("p"));
  preferences.setString(u"kelvravpn_api_domain", QStringLiteral("api.test.invalid"));
  // Failing writes also make removeAll fail, as the expected error shows, so the preference set
  // before stays.
  secure.failWrites = QStringLiteral("locked");
  EXPECT_EQ(store.clearAll().error(), QStringLiteral("locked"));
  EXPECT_EQ(store.loadApiDomain(), QStringLiteral("api.test.invalid"));
}

// Over the real file store: what the credential dialogs save survives a
// restart, and the file never holds it in the clear.
TEST_F(CredentialStoreTest, FileStoreKeepsPayloadAcrossInstances) {
  // Both instances share one key file, so the second can read what the first protected.
  auto protector = std::make_shared<UserKeyProtector>(dir.filePath(QStringLiteral("secure_store.key")));
  {
    // The writer goes out of scope before the reader is built, so the payload is read back from
    // the file and not from a live instance.
    FileSecureStore file(dir.path(), protector);
    CredentialStore writer(preferences, file);
    ASSERT_TRUE(writer.saveEncryptedCredentials(QStringLiteral("secret-payload")).ok());
  }
  FileSecureStore file(dir.path(), protector);
  CredentialStore reader(preferences, file);
  EXPECT_EQ(reader.loadEncryptedCredentials().value(), QStringLiteral("secret-payload"));
  // Checks the raw file, not the store, for the payload in clear text.
  EXPECT_FALSE(readFile(file.filePath()).contains("secret-payload"));
}

}  // namespace
}  // namespace app
