/*
 * Loads the deployment's provisioning settings from a JSON file and holds the process-wide copy.
 * loadDeployed tries searchPaths() in order and hands the first existing path to loadFile, which
 * reads the file, parses it and passes the object to fromJson for key-by-key checks. current,
 * setCurrent and the unavailable-reason accessors share one mutex that guards three function-local
 * statics, so a swap of the shared pointer is seen whole.
 */
#include "services/provisioning_settings.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <mutex>

#include "platform/app_folders.h"
#include "platform/atomic_file.h"

namespace app {

namespace {

// Size cap of one mebibyte passed to readWholeFile for the settings file.
constexpr qsizetype kMaxFileBytes = 1024 * 1024;

// Function-local statics are built on first use, so these are ready even when called during static
// initialization elsewhere.
std::mutex& currentMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const ProvisioningSettings>& currentSettings() {
  static std::shared_ptr<const ProvisioningSettings> settings;
  return settings;
}

QString& currentUnavailableReason() {
  static QString reason;
  return reason;
}

bool& currentUnavailableFileFound() {
  static bool found = false;
  return found;
}

// The message carries only the key and the expected form, never the value; for example, a missing
// "dohHost" gives "\"dohHost\" must be a non-empty text".
Failure missing(QStringView key, QStringView expected) {
  return Failure{Exception::format(
      QStringLiteral("provisioning settings: \"%1\" must be %2").arg(key, expected))};
}

}  // namespace

Result<ProvisioningSettings> ProvisioningSettings::fromJson(const json::Object& object) {
  ProvisioningSettings settings;
  // Each key is paired with the field it fills, and the loop returns at the first key in this
  // order that is absent, not text, or empty.
  const std::pair<QStringView, QString*> texts[] = {
      {u"defaultApiHost", &settings.defaultApiHost},
      {u"apiCnameName", &settings.apiCnameName},
      {u"apiTxtName", &settings.apiTxtName},
      {u"clusterCnameName", &settings.clusterCnameName},
      {u"clusterTxtName", &settings.clusterTxtName},
      {u"dohHost", &settings.dohHost},
      {u"supportEmail", &settings.supportEmail},
      {u"helpPageLink", &settings.helpPageLink},
      {u"makerSiteLink", &settings.makerSiteLink},
      {u"fallbackResolverName", &settings.fallbackResolverName},
      {u"infoToken", &settings.infoToken},
      {u"linkToken", &settings.linkToken},
      {u"feedbackToken", &settings.feedbackToken},
      {u"cipherKeyPhrase", &settings.cipherKeyPhrase},
      {u"cipherIvPhrase", &settings.cipherIvPhrase},
  };
  for (const auto& [key, field] : texts) {
    const json::Value* value = object.find(key);
    if (!value || !value->isString() || value->toString().isEmpty()) {
      return missing(key, u"a non-empty text");
    }
    *field = value->toString();
  }
  const json::Value* labels = object.find(u"resolverLabels");
  // A missing key and a failed conversion both leave no list, and the size check then rejects two
  // or four labels as it does none.
  std::optional<QStringList> list = labels ? labels->toStringList() : std::nullopt;
  if (!list || list->size() != 3) return missing(u"resolverLabels", u"an array of three texts");
  settings.resolverLabels = *list;
  return Success<ProvisioningSettings>{std::move(settings)};
}

Result<ProvisioningSettings> ProvisioningSettings::loadFile(const QString& path) {
  StoreResult<std::optional<QByteArray>> content = readWholeFile(path, kMaxFileBytes);
  if (!content.ok()) return Failure{Exception(QStringLiteral("provisioning settings: ") + content.error())};
  // An ok result with an empty optional means no file at the path, which is kept apart from a read
  // error.
  if (!content.value()) {
    return Failure{Exception(QStringLiteral("provisioning settings: no file %1").arg(path))};
  }
  json::ParseError error;
  std::optional<json::Value> parsed = json::parseUtf8(*content.value(), &error);
  // The parser's message is appended only when parsing failed; valid JSON that is not an object,
  // such as an array, gets no suffix.
  if (!parsed || !parsed->isObject()) {
    return Failure{Exception::format(QStringLiteral("provisioning settings: %1 is not a JSON object%2")
                                         .arg(path, parsed ? QString() : QStringLiteral(" (") +
                                                                             error.message + u')'))};
  }
  return fromJson(parsed->toObject());
}

QStringList ProvisioningSettings::searchPaths() {
  QStringList paths;
  const QString dataFolder = appDataFolder();
  if (!dataFolder.isEmpty()) paths.append(dataFolder + u'/' + kFileName.toString());
  // applicationDirPath needs a QCoreApplication instance, so without one only the data folder is
  // searched.
  const QString programFolder = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
  if (!programFolder.isEmpty()) paths.append(programFolder + u'/' + kFileName.toString());
  return paths;
}

Result<ProvisioningSettings> ProvisioningSettings::loadDeployed(bool* found) {
  const QStringList paths = searchPaths();
  for (const QString& path : paths) {
    // Only existence is tested, so a folder or bad file at an earlier path ends the search with
    // found set to true, and later paths are not tried.
    if (QFileInfo::exists(path)) {
      if (found) *found = true;
      return loadFile(path);
    }
  }
  if (found) *found = false;
  return Failure{Exception(QStringLiteral("provisioning settings: none of %1 exists").arg(paths.join(u", ")))};
}

std::shared_ptr<const ProvisioningSettings> ProvisioningSettings::current() {
  std::lock_guard lock(currentMutex());
  return currentSettings();
}

void ProvisioningSettings::setCurrent(ProvisioningSettings settings) {
  // The object is built before locking to keep the critical section short, and holders of the old
  // pointer keep their copy alive.
  auto shared = std::make_shared<const ProvisioningSettings>(std::move(settings));
  std::lock_guard lock(currentMutex());
  currentSettings() = std::move(shared);
}

QString ProvisioningSettings::unavailableReason() {
  std::lock_guard lock(currentMutex());
  return currentUnavailableReason();
}

bool ProvisioningSettings::unavailableFileFound() {
  std::lock_guard lock(currentMutex());
  return currentUnavailableFileFound();
}

// The reason and the flag are written under one lock, so they change together.
void ProvisioningSettings::setUnavailableReason(QString reason, bool fileFound) {
  std::lock_guard lock(currentMutex());
  currentUnavailableReason() = std::move(reason);
  currentUnavailableFileFound() = fileFound;
}

}  // namespace app
