/*
 * Tests for ProvisioningSettings. They check that a complete JSON object is read field by field
 * and that a broken one fails with a message that names the key but not the secret value. They
 * also cover loading from a file, the shipped example, where the deployed file is looked for and
 * how an unusable one is told apart from a missing one. Two process-wide values are exercised as
 * well: the recorded reason for running without settings, and the current settings. Tests that
 * change these values leave them changed for the tests that run after them.
 */
#include "services/provisioning_settings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <optional>
#include <string>

#include "platform/app_folders.h"

namespace app {
namespace {

// Test values of the shapes the backend uses; no deployment has them.
const char* const kComplete = R"json({
  "_note": "test values",
  "defaultApiHost": "api.test.invalid", "apiCnameName": "a.test.invalid", "apiTxtName": "b.test.invalid",
  "clusterCnameName": "c.test.invalid", "clusterTxtName": "d.test.invalid",
  "resolverLabels": ["192.0.2.1", "192.0.2.2", "192.0.2.3"], "dohHost": "doh.test.invalid",
  "supportEmail": "help@test.invalid", "helpPageLink": "https://test.invalid/faq",
  "makerSiteLink": "https://test.invalid/", "fallbackResolverName": "Test DNS (192.0.2.1)",
  "infoToken": "abcdefghijklmnopqrstuvwxyz", "linkToken": "abcdefghijklmnopqrstuvw",
  "feedbackToken": "abcdefghijklmnopqrstuvwxy", "cipherKeyPhrase": "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",
  "cipherIvPhrase": "0123456789ABCDEF"})json";

// Assumes kComplete parses to an object, since the optional from json::parse is dereferenced
// unchecked. Each call returns a fresh value that a test may change without affecting the others.
json::Object complete() { return json::parse(QString::fromUtf8(kComplete))->toObject(); }

TEST(ProvisioningSettings, ReadsEveryValue) {
  const Result<ProvisioningSettings> read = ProvisioningSettings::fromJson(complete());
  // The streamed message is only built when the assertion fails, so errorOrNull() is dereferenced
  // only when there is an error to print.
  ASSERT_TRUE(read.isSuccess()) << read.errorOrNull()->toString().toStdString();
  const ProvisioningSettings s = *read.valueOrNull();
  EXPECT_EQ(s.defaultApiHost, QStringLiteral("api.test.invalid"));
  EXPECT_EQ(s.apiCnameName, QStringLiteral("a.test.invalid"));
  EXPECT_EQ(s.apiTxtName, QStringLiteral("b.test.invalid"));
  EXPECT_EQ(s.clusterCnameName, QStringLiteral("c.test.invalid"));
  EXPECT_EQ(s.clusterTxtName, QStringLiteral("d.test.invalid"));
  // Order matters: the list must keep the three labels in file order, because callers pick a label
  // by its index.
  EXPECT_EQ(s.resolverLabels,
            (QStringList{QStringLiteral("192.0.2.1"), QStringLiteral("192.0.2.2"), QStringLiteral("192.0.2.3")}));
  EXPECT_EQ(s.dohHost, QStringLiteral("doh.test.invalid"));
  EXPECT_EQ(s.supportEmail, QStringLiteral("help@test.invalid"));
  EXPECT_EQ(s.helpPageLink, QStringLiteral("https://test.invalid/faq"));
  EXPECT_EQ(s.makerSiteLink, QStringLiteral("https://test.invalid/"));
  EXPECT_EQ(s.fallbackResolverName, QStringLiteral("Test DNS (192.0.2.1)"));
  EXPECT_EQ(s.infoToken, QStringLiteral("abcdefghijklmnopqrstuvwxyz"));
  EXPECT_EQ(s.linkToken, QStringLiteral("abcdefghijklmnopqrstuvw"));
  EXPECT_EQ(s.feedbackToken, QStringLiteral("abcdefghijklmnopqrstuvwxy"));
  EXPECT_EQ(s.cipherKeyPhrase, QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"));
  EXPECT_EQ(s.cipherIvPhrase, QStringLiteral("0123456789ABCDEF"));
}

// One way of breaking complete(). The key names the field to damage, and the value, when present,
// is JSON text that replaces that field's value.
struct Broken {
  const char* name;
  const char* key;
  const char* value;  // JSON, or nullptr to remove the key
};
// Makes gtest print a case by its short name instead of dumping the struct's bytes.
void PrintTo(const Broken& c, std::ostream* os) { *os << c.name; }

class BrokenTest : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenTest, FailsNamingTheKeyNotTheValue) {
  json::Object object = complete();
  if (GetParam().value) {
    // insert overwrites the existing key. The case's value must be valid JSON, because the parsed
    // optional is dereferenced unchecked.
    object.insert(QString::fromLatin1(GetParam().key), *json::parse(QString::fromUtf8(GetParam().value)));
  } else {
    object.remove(QString::fromLatin1(GetParam().key));
  }
  const Result<ProvisioningSettings> read = ProvisioningSettings::fromJson(object);
  ASSERT_TRUE(read.isFailure());
  const QString text = read.errorOrNull()->toString();
  EXPECT_TRUE(text.contains(QString::fromLatin1(GetParam().key))) << text.toStdString();
  // This text is the whole linkToken and also the start of infoToken and feedbackToken, so one
  // check catches any of the three tokens leaking into the message.
  EXPECT_FALSE(text.contains(QStringLiteral("abcdefghijklmnopqrstuvw")));
}

// The cases cover a key removed, an empty phrase, a number where text is expected, two resolver
// labels where complete() has three, a non-text label, and a comma-joined string instead of a
// list. The final lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenTest,
    ::testing::Values(Broken{"missing_token", "infoToken", nullptr},
                      Broken{"empty_phrase", "cipherKeyPhrase", "\"\""},
                      Broken{"number_host", "dohHost", "5"},
                      Broken{"two_resolver_labels", "resolverLabels", R"(["a","b"])"},
                      Broken{"resolver_label_not_text", "resolverLabels", R"(["a","b",3])"},
                      Broken{"resolver_labels_text", "resolverLabels", R"("a,b,c")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProvisioningSettings, LoadsFilesAndReportsUnusableOnes) {
  // The temporary folder and both files in it are deleted when dir goes out of scope.
  QTemporaryDir dir;
  const QString good = dir.filePath(QStringLiteral("provisioning.json"));
  const QString bad = dir.filePath(QStringLiteral("bad.json"));
  QFile file(good);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(kComplete);
  // Closing flushes the bytes to disk before loadFile reads them back.
  file.close();
  QFile broken(bad);
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  // The JSON is cut off after a key, so the text itself fails to parse rather than a field check.
  broken.write("{\"infoToken\":");
  broken.close();
  EXPECT_TRUE(ProvisioningSettings::loadFile(good).isSuccess());
  EXPECT_TRUE(ProvisioningSettings::loadFile(bad).isFailure());
  // A path with no file must fail too, not give empty settings.
  EXPECT_TRUE(ProvisioningSettings::loadFile(dir.filePath(QStringLiteral("absent.json"))).isFailure());
}

// The example shipped in the repository must stay a complete, readable file.
TEST(ProvisioningSettings, ShippedExampleIsComplete) {
  // The macro must expand to a string literal, because QStringLiteral only accepts one.
  const Result<ProvisioningSettings> read = ProvisioningSettings::loadFile(QStringLiteral(VARNEL_EXAMPLE_PROVISIONING));
  ASSERT_TRUE(read.isSuccess()) << read.errorOrNull()->toString().toStdString();
  // .invalid is a reserved top-level name, so the shipped example can never point at a reachable
  // host.
  EXPECT_TRUE(read.valueOrNull()->defaultApiHost.endsWith(QStringLiteral(".invalid")));
}

// The deployed file is looked for in the data folder first; a file there
// that cannot be used (empty, not JSON, a folder, keys missing) is told
// from none there at all.
TEST(ProvisioningSettings, DeployedFileIsFoundInTheDataFolderFirst) {
  int argc = 1;
  char name[] = "provisioning_settings_test";
  char* argv[] = {name, nullptr};
  // QStandardPaths and applicationDirPath both need a QCoreApplication to exist.
  QCoreApplication application(argc, argv);
  // Test mode points the data folder away from the user's real one, and the fixed names keep the
  // first search path predictable.
  QStandardPaths::setTestModeEnabled(true);
  QCoreApplication::setOrganizationName(QString());
  QCoreApplication::setApplicationName(QStringLiteral("ProvisioningSettingsTest"));
  const QStringList paths = ProvisioningSettings::searchPaths();
  // Exactly two candidates are expected, the data folder first and the executable's folder second.
  ASSERT_EQ(paths.size(), 2);
  EXPECT_EQ(paths[0], appDataFolder() + QStringLiteral("/provisioning.json"));
  EXPECT_EQ(paths[1], QCoreApplication::applicationDirPath() + QStringLiteral("/provisioning.json"));
  // found starts as true so that the test can see loadDeployed set it to false.
  bool found = true;
  EXPECT_TRUE(ProvisioningSettings::loadDeployed(&found).isFailure());
  EXPECT_FALSE(found) << "none there";

  // Each entry is put at the first search path in turn. An absent content means a folder with the
  // file's name is made there instead.
  const struct {
    const char* name;
    std::optional<QByteArray> content;  // a folder when none
  } unusable[] = {
      {"an empty file", QByteArray()},
      {"garbage", QByteArray("not json at all")},
      {"a JSON array", QByteArray("[]")},
      {"a folder", std::nullopt},
      {"keys missing", QByteArray(R"({"defaultApiHost":"api.test.invalid"})")},
  };
  for (const auto& kind : unusable) {
    // Clears whatever the previous entry left, whether a file or a folder, before the next entry
    // is written.
    QFile::remove(paths[0]);
    QDir(paths[0]).removeRecursively();
    if (kind.content) {
      // The QFile closes and flushes when it leaves this scope, before loadDeployed reads it.
      QFile file(paths[0]);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(*kind.content);
    } else {
      ASSERT_TRUE(QDir().mkpath(paths[0]));
    }
    // Reset before each call so that a true value can only come from this call.
    found = false;
    EXPECT_TRUE(ProvisioningSettings::loadDeployed(&found).isFailure()) << kind.name;
    EXPECT_TRUE(found) << kind.name;
  }
  QDir(paths[0]).removeRecursively();

  QFile file(paths[0]);
  // WriteOnly truncates the file the last entry left behind, so only kComplete is read.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(kComplete);
  file.close();
  const Result<ProvisioningSettings> read = ProvisioningSettings::loadDeployed(&found);
  // Cleans up before the assertions, so a failing ASSERT still leaves no file behind for later
  // runs.
  QDir(appDataFolder()).removeRecursively();
  ASSERT_TRUE(read.isSuccess());
  EXPECT_TRUE(found);
  EXPECT_EQ(read.valueOrNull()->defaultApiHost, QStringLiteral("api.test.invalid"));
}

// What the program notes at start-up when it runs without settings: the
// reason, and whether a file was there.
TEST(ProvisioningSettings, TheUnavailableReasonKeepsWhetherAFileWasThere) {
  ProvisioningSettings::setUnavailableReason(QStringLiteral("provisioning settings: x is not a JSON object"), true);
  EXPECT_EQ(ProvisioningSettings::unavailableReason(), QStringLiteral("provisioning settings: x is not a JSON object"));
  EXPECT_TRUE(ProvisioningSettings::unavailableFileFound());
  ProvisioningSettings::setUnavailableReason(QStringLiteral("provisioning settings: none of x exists"));
  EXPECT_FALSE(ProvisioningSettings::unavailableFileFound());
  // Clears the process-wide reason so that later tests start with none.
  ProvisioningSettings::setUnavailableReason({});
}

// Relies on no earlier test in the process having set the current settings. Once set here, they
// stay set for the rest of the process.
TEST(ProvisioningSettings, CurrentIsNoneUntilSet) {
  EXPECT_EQ(ProvisioningSettings::current(), nullptr);
  ProvisioningSettings::setCurrent(*ProvisioningSettings::fromJson(complete()).valueOrNull());
  ASSERT_NE(ProvisioningSettings::current(), nullptr);
  EXPECT_EQ(ProvisioningSettings::current()->dohHost, QStringLiteral("doh.test.invalid"));
}

}  // namespace
}  // namespace app
