#pragma once

// The deployment's configuration values of provisioning: host and DNS names,
// resolver labels, support address and links, the backend's access tokens
// and the two phrases of the credential cipher. None is built into the
// program; they come from a JSON file supplied with the deployment (see
// app/config/provisioning.example.json for its form; the example's values
// are placeholders, and a working deployment needs the backend's own).
//
// The access tokens and cipher phrases are secrets: never log or show them.

#include <QString>
#include <QStringList>

#include <memory>

#include "core/ordered_json.h"
#include "core/result.h"

namespace app {

struct ProvisioningSettings {
  static constexpr QStringView kFileName = u"provisioning.json";

  // API host taken when discovery finds nothing.
  QString defaultApiHost;
  // DNS name whose CNAME target is the API host.
  QString apiCnameName;
  // DNS name whose TXT records list URLs of API hosts.
  QString apiTxtName;
  // DNS name whose CNAME target is the VPN cluster's host.
  QString clusterCnameName;
  // DNS name whose first TXT record is the VPN cluster's IP address.
  QString clusterTxtName;
  // Names of three resolvers, printed in discovery lines.
  QStringList resolverLabels;
  // The DNS-over-HTTPS resolver that answers in JSON.
  QString dohHost;
  QString supportEmail;
  QString helpPageLink;
  QString makerSiteLink;
  // Display name and address of the public resolver the troubleshooting text
  // names.
  QString fallbackResolverName;
  QString infoToken;
  QString linkToken;
  QString feedbackToken;
  QString cipherKeyPhrase;
  QString cipherIvPhrase;

  // Every key is required and is a non-empty text, "resolverLabels" an
  // array of exactly three texts; keys not listed are ignored (so a file can
  // carry a note). A format error names the first key at fault, never its
  // value.
  static Result<ProvisioningSettings> fromJson(const json::Object& object);
  static Result<ProvisioningSettings> loadFile(const QString& path);

  // Where the deployment's file is looked for, in order: the user's
  // application-data folder, then the program's own folder.
  static QStringList searchPaths();
  // The first file of searchPaths() that exists; a failure when none does or
  // the first one found is unusable (`found` then tells which).
  static Result<ProvisioningSettings> loadDeployed(bool* found = nullptr);

  // The process-wide settings: none until the program sets them at start-up
  // (or a test does).
  static std::shared_ptr<const ProvisioningSettings> current();
  static void setCurrent(ProvisioningSettings settings);
  // Why the program runs without settings (loadDeployed's failure, as the
  // program noted it at start-up); empty while none was noted.
  static QString unavailableReason();
  // Whether that failure was of a file that is there but cannot be used
  // (empty, not JSON, a folder, keys missing), rather than of none there.
  static bool unavailableFileFound();
  static void setUnavailableReason(QString reason, bool fileFound = false);

  bool operator==(const ProvisioningSettings&) const = default;
};

}  // namespace app
