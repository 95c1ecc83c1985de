/*
 * Drives application start-up and the account actions that follow it. runSteps clears the previous
 * run, checks for stored credentials, finds the API host and the VPN cluster, probes the host when
 * needed, sends feedback and, for an existing user, loads account info; it moves the stage forward
 * and records diagnostics along the way. runAsync turns any error that runSteps returns into the
 * error stage, and other paths set that stage themselves. The API client created by a run is kept
 * and used by the later entry points (saving credentials, manual configuration, refresh and
 * links), which each start a task and call a QML callback when it ends. After dispose() no signals
 * are emitted, but state still changes. ClusterServer's text form and the IP and expiry checks are
 * also here.
 */
#include "services/startup_service.h"

#include <QHostAddress>
#include <QJSEngine>
#include <QRegularExpression>
#include <QTimeZone>

#include "core/console.h"
#include "core/ordered_json.h"
#include "services/cipher_service.h"
#include "services/tray_service.h"

namespace app {

namespace {

const QString kCategory = QStringLiteral("startup");

// Wraps a store's error text as an Exception, so runSteps can return it as the RunStep that
// runAsync turns into the error stage.
Exception storeFailure(const QString& message) { return Exception(message); }

QString optionalText(const std::optional<QString>& text) { return text.value_or(QString()); }

// None reaches QML as null.
QVariant optionalInfo(const std::optional<ConnectionInfo>& info) {
  return info ? QVariant::fromValue(*info) : QVariant::fromValue(nullptr);
}

// The callback is optional: any value that cannot be called, such as undefined from QML, is
// ignored.
void callBack(const QJSValue& done, const QJSValueList& arguments) {
  if (done.isCallable()) done.call(arguments);
}

// A missing link reaches JavaScript callbacks as null rather than as an empty string.
QJSValue linkValue(const std::optional<QString>& link) {
  return link ? QJSValue(*link) : QJSValue(QJSValue::NullValue);
}

QVariant linkVariant(const std::optional<QString>& link) {
  return link ? QVariant(*link) : QVariant::fromValue(nullptr);
}

}  // namespace

// --- ClusterServer ---

ClusterServer ClusterServer::parse(const QString& text) {
  // Port text that is not a number, including an empty piece, falls back to 443. For example,
  // "host:" and "host:abc" both give 443.
  auto portFrom = [](const QString& piece) {
    bool ok = false;
    const int port = piece.toInt(&ok);
    return ok ? port : 443;
  };
  // Bracketed form: "[::1]:992" gives host "::1" and port 992, and "[::1]" gives port 443. A "["
  // with no closing "]" falls through to the checks below.
  if (text.startsWith(u'[')) {
    const qsizetype close = text.indexOf(u']');
    if (close > 0) {
      const QString rest = text.mid(close + 1);
      return {text.mid(1, close - 1), rest.startsWith(u':') ? portFrom(rest.mid(1)) : 443};
    }
  }
  // A bare IPv6 address such as "2001:db8::1" is kept whole with port 443, rather than being cut
  // at its first colon.
  if (text.count(u':') >= 2 && StartupService::isIpAddress(text)) return {text, 443};
  const qsizetype colon = text.indexOf(u':');
  if (colon < 0) return {text, 443};
  // "vpn.test:992" gives ("vpn.test", 992). Only the piece after the first colon is read, so
  // "h:8443:x" gives 8443.
  return {text.left(colon), portFrom(text.split(u':').at(1))};
}

QString ClusterServer::toString() const {
  const bool bracketed = host.startsWith(u'[') && host.endsWith(u']');
  // An IPv6 host is bracketed so that parse reads it back: ("::1", 443) becomes "[::1]:443". A
  // host that already has brackets is left as it is.
  const QString shownHost = host.contains(u':') && !bracketed ? QLatin1Char('[') + host + QLatin1Char(']') : host;
  return shownHost + QLatin1Char(':') + QString::number(port);
}

// --- construction and state ---

StartupService::StartupService(QObject* parent) : StartupService(Dependencies{}, parent) {}

// Each missing dependency falls back to a default: the shared credential store, the current
// provisioning settings, the system host lookup and the UTC clock.
StartupService::StartupService(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      _store(dependencies.store ? dependencies.store : &CredentialStore::shared()),
      _settings(dependencies.settings ? std::move(dependencies.settings) : ProvisioningSettings::current()),
      _apiOptions(std::move(dependencies.apiOptions)),
      _lookupHost(std::move(dependencies.lookupHost)),
      _now(std::move(dependencies.now)) {
  // Without deployed settings (a loaded file always names a default API
  // host) there is nothing to look for: every run ends at once in the error
  // stage, saying so (runSteps).
  _configured = _settings && !_settings->defaultApiHost.isEmpty();
  // Unusable means no usable settings but a file was found. This only changes the wording and
  // message that endRunUnconfigured produces.
  _configurationUnusable = !_configured && ProvisioningSettings::unavailableFileFound();
  // After this line _settings is never null. An unconfigured service reads empty settings instead.
  if (!_settings) _settings = std::make_shared<const ProvisioningSettings>();
  if (!_lookupHost) _lookupHost = lookupHostAddresses;
  if (!_now) _now = [] { return QDateTime::currentDateTimeUtc(); };
}

StartupService::~StartupService() = default;

QVariant StartupService::connectionInfoVariant() const { return optionalInfo(_connectionInfo); }

// An index past the configured labels gives an empty label instead of failing.
QString StartupService::resolverLabel(int index) const {
  return index < settings().resolverLabels.size() ? settings().resolverLabels.at(index) : QString();
}

// Every client gets the same options and shares the same settings object.
std::shared_ptr<ApiClient> StartupService::makeClient(const QString& host) const {
  return std::make_shared<ApiClient>(host, _apiOptions, _settings);
}

// Lines are still recorded after dispose(); only the signal is suppressed.
void StartupService::append(const QString& line) {
  _diagnostics.append(line);
  if (!_disposed) emit diagnosticsChanged();
}

void StartupService::notify() {
  if (!_disposed) emit changed();
}

void StartupService::setStage(StartupStage stage) {
  _stage = stage;
  notify();
}

// The handler set from QML runs even after dispose(). Only the signal is suppressed.
void StartupService::deliverConnectionInfo(const ConnectionInfo& info, const std::optional<ConnectionInfo>& previous) {
  if (_onConnectionInfo) _onConnectionInfo(info, previous);
  if (!_disposed) emit connectionInfoDelivered(QVariant::fromValue(info), optionalInfo(previous));
}

// The same error text goes into the diagnostics and into errorMessage, so both show the same
// cause.
void StartupService::endRunWithError(const Exception& error) {
  append(QStringLiteral("Startup error: ") + error.toString());
  _stage = StartupStage::error;
  _errorMessage = error.toString();
  notify();
}

// --- the start-up run ---

Task<std::monostate> StartupService::runAsync() {
  // A store or a conversion that fails ends the run here rather than
  // leaving it in its stage for good.
  const RunStep stopped = co_await runSteps();
  // Only failures that runSteps returns reach here. An unreachable API and a missing configuration
  // set the error stage themselves and return none.
  if (stopped) endRunWithError(*stopped);
  // Kept past a manual configuration saved after it, which moves the
  // stage on (the stage's own notification told the listeners).
  _lastRunFailed = _stage == StartupStage::error;
  // Emitted after every run, whether it succeeded or failed.
  if (!_disposed) emit runFinished();
  co_return std::monostate{};
}

Task<StartupService::RunStep> StartupService::runSteps() {
  _stage = StartupStage::resolvingDns;
  _errorMessage.reset();
  // Probes of an earlier run say nothing about this one.
  _apiProbe.reset();
  _clusterProbe.reset();
  _diagnostics.clear();
  append(QStringLiteral("=== Startup Diagnostics ==="));
  append(QStringLiteral("App version: ") + kAppVersion.toString());
  append(QString());
  CrashReporting::breadcrumb(kCategory, QStringLiteral("Startup — resolving API"));
  notify();

  // This is read before the configuration check, so _isExistingUser is current even when the run
  // stops as unconfigured.
  const StoreResult<bool> existing = _store->hasEncryptedCredentials();
  if (!existing) co_return storeFailure(existing.error());
  _isExistingUser = existing.value();

  if (!_configured) {
    endRunUnconfigured();
    co_return std::nullopt;
  }

  // Always gives a host, the configured default at worst. _apiProbe is set only when a discovered
  // candidate was admitted.
  _apiDomain = co_await discoverApiDomain();
  // Stored even when it is the default, so the next run tries it first from the cache.
  if (const StoreStatus saved = _store->saveApiDomain(*_apiDomain); !saved) co_return storeFailure(saved.error());

  setStage(StartupStage::probingApi);
  const std::shared_ptr<ApiClient> client = makeClient(*_apiDomain);
  // A client left by an earlier run is disposed before it is replaced.
  if (_apiClient) _apiClient->dispose();
  _apiClient = client;

  // Discovery keeps a probe result only for a host it admitted; none means
  // the default host, which has not been probed yet.
  if (!_apiProbe) {
    append(QStringLiteral("No cached/default API result, probing default..."));
    const Result<ApiProbeResult> probe = co_await client->probeApi();
    std::optional<QString> errorText;
    if (const auto* success = probe.asSuccess()) {
      // Reachability is enough for the default host; the clock is not checked.
      if (success->value.reachable) {
        _apiProbe = success->value;
      } else {
        errorText = optionalText(success->value.error);
      }
    } else {
      errorText = probe.asFailure()->error.toString();
    }
    // Set both when the probe ran but reported the host unreachable, and when the request itself
    // failed.
    if (errorText) {
      append(QStringLiteral("Default API probe failed: ") + *errorText);
      append(QString());
      append(QStringLiteral("=== STARTUP FAILED ==="));
      append(QStringLiteral("Unable to reach KelvraVPN API servers. Check your internet connection."));
      append(QStringLiteral("If you are in a restricted region, try a different network."));
      // A deployment without a support address gets no line with a hole in it.
      if (!settings().supportEmail.isEmpty()) append(QStringLiteral("Support: ") + settings().supportEmail);
      CrashReporting::breadcrumb(kCategory, QStringLiteral("Startup failed — API unreachable"), QStringLiteral("error"),
                                 {{QStringLiteral("error"), *errorText}, {QStringLiteral("apiDomain"), *_apiDomain}});
      // _apiDomain and _apiClient stay set on this path, unlike on the store failures above.
      _stage = StartupStage::error;
      _errorMessage = *errorText;
      notify();
      // The client stays usable: the sign-up and login screens still need
      // the backend after a failed run.
      co_return std::nullopt;
    }
  }

  append(QStringLiteral("API resolved: ") + *_apiDomain);
  setStage(StartupStage::discoveringCluster);

  const ClusterServer cluster = co_await discoverCluster(client);
  // An empty host from discoverCluster means nothing was found. The port is still recorded, as
  // 443.
  _clusterHost = cluster.host.isEmpty() ? std::nullopt : std::optional<QString>(cluster.host);
  _clusterPort = cluster.port;
  if (!_clusterHost) {
    append(QStringLiteral("WARNING: No cluster server discovered"));
  } else {
    append(QStringLiteral("Cluster resolved: ") + cluster.toString());
    // Stored in the form ClusterServer::parse reads, so the next run's cache step can use it.
    if (const StoreStatus saved = _store->saveClusterServer(cluster.toString()); !saved) {
      co_return storeFailure(saved.error());
    }
  }

  append(QStringLiteral("Sending feedback to API..."));
  // The report says whether a cluster was found.
  const QString appVersion = kPlatform.toString() + kAppVersion.toString();
  const std::optional<QString> reportedCluster = _clusterHost;
  // The last argument is true exactly when no cluster host was found.
  const bool sent = co_await client->sendFeedback(_apiDomain, appVersion, reportedCluster, !reportedCluster.has_value());
  append(sent ? QStringLiteral("Feedback sent") : QStringLiteral("Feedback failed"));

  // A user without stored credentials skips the account step and goes straight to ready.
  if (_isExistingUser) {
    _stage = StartupStage::loadingAccount;
    append(QStringLiteral("Loading account info..."));
    notify();
    const StoreResult<std::optional<QString>> payload = _store->loadEncryptedCredentials();
    if (!payload) co_return storeFailure(payload.error());
    if (payload.value()) {
      const QString stored = *payload.value();
      const Result<std::optional<ConnectionInfo>> loaded = co_await loadConnectionInfo(client, stored);
      // A conversion failure from the backend's answer ends the run through runAsync. No account
      // info at all only adds a diagnostic line.
      if (const Failure* failure = loaded.asFailure()) co_return failure->error;
      _connectionInfo = loaded.asSuccess()->value;
      if (!_connectionInfo) {
        append(QStringLiteral("Failed to load account info"));
      } else {
        // Read before the save, so listeners receive both the old record and the new one.
        const std::optional<ConnectionInfo> previous = _store->loadConnectionInfo();
        if (const StoreStatus saved = _store->saveConnectionInfo(*_connectionInfo); !saved) {
          co_return storeFailure(saved.error());
        }
        append(QStringLiteral("Account loaded: %1 (expires: %2)")
                   .arg(_connectionInfo->username, _connectionInfo->expiry.value_or(QStringLiteral("N/A"))));
        deliverConnectionInfo(*_connectionInfo, previous);
      }
    }
  }

  // Recorded only after every earlier step has succeeded.
  if (const StoreStatus saved = _store->saveLastStartup(); !saved) co_return storeFailure(saved.error());
  CrashReporting::breadcrumb(kCategory, QStringLiteral("Startup complete"), std::nullopt,
                             {{QStringLiteral("apiDomain"), *_apiDomain},
                              {QStringLiteral("clusterHost"), _clusterHost ? QVariant(*_clusterHost) : QVariant()},
                              {QStringLiteral("clusterPort"), _clusterPort},
                              {QStringLiteral("isExistingUser"), _isExistingUser},
                              {QStringLiteral("connectionInfo"), _connectionInfo.has_value()}});
  _lastRunFailed = false;
  setStage(StartupStage::ready);
  co_return std::nullopt;
}

QString StartupService::unusableConfigurationMessage(const QString& reason) {
  const QLatin1String prefix("provisioning settings: ");
  // For example, "provisioning settings: x is not a JSON object" becomes "The service
  // configuration (" + kFileName + ") cannot be used: x is not a JSON object. Manual Configuration
  // works without it."
  const QString cause = reason.startsWith(prefix) ? reason.mid(prefix.size()) : reason;
  return QStringLiteral("The service configuration (") + ProvisioningSettings::kFileName.toString() +
         QStringLiteral(") cannot be used: ") + cause + QStringLiteral(". Manual Configuration works without it.");
}

void StartupService::endRunUnconfigured() {
  const QString reason = ProvisioningSettings::unavailableReason();
  if (_configurationUnusable) {
    append(QStringLiteral("The service configuration cannot be used: ") + reason);
  } else {
    // With no recorded reason, the line names the missing file instead of ending empty.
    append(QStringLiteral("No service configuration: ") +
           (reason.isEmpty() ? QStringLiteral("no ") + ProvisioningSettings::kFileName.toString() : reason));
  }
  append(QString());
  append(QStringLiteral("=== STARTUP FAILED ==="));
  append(_configurationUnusable
             ? QStringLiteral("The service configuration cannot be used, so no KelvraVPN server can be looked for.")
             : QStringLiteral("No service configuration is present, so no KelvraVPN server can be looked for."));
  append(QStringLiteral("Manual Configuration works without it: enter your server and credentials."));
  CrashReporting::breadcrumb(kCategory, QStringLiteral("Startup failed — no service configuration"),
                             QStringLiteral("error"));
  _stage = StartupStage::error;
  // The user-facing message explains the cause only when a file was found. Otherwise the fixed
  // no-configuration text is used.
  _errorMessage = _configurationUnusable ? unusableConfigurationMessage(reason) : kNoServiceConfiguration.toString();
  notify();
}

void StartupService::takeStoredAccount() {
  // Never replaces an account that is already loaded. A store error counts the same as having no
  // credentials.
  if (_connectionInfo) return;
  const StoreResult<bool> existing = _store->hasEncryptedCredentials();
  if (!existing || !existing.value()) return;
  std::optional<ConnectionInfo> stored = _store->loadConnectionInfo();
  if (!stored) return;
  _isExistingUser = true;
  _connectionInfo = std::move(stored);
  notify();
}

// --- account settings ---

Task<Result<std::optional<ConnectionInfo>>> StartupService::loadConnectionInfo(std::shared_ptr<ApiClient> client,
                                                                                QString payload) {
  using Answer = Success<std::optional<ConnectionInfo>>;
  const std::optional<ConnectionInfo> stored = _store->loadConnectionInfo();
  // A stored record whose expiry is absent, unparsable or still in the future is used without
  // asking the backend.
  if (stored && isExpiryValid(stored->expiry, _now())) {
    const ConnectionInfo current = overrideWithCluster(*stored);
    const ConnectionInfo resolved = co_await resolveServerAddress(current);
    co_return Answer{resolved};
  }
  const Result<json::Object> answer = co_await client->getInfo(payload);
  if (const auto* success = answer.asSuccess()) {
    const Result<ConnectionInfo> converted = accountFromAnswer(success->value, payload);
    // An answer that cannot be converted is a failure, which ends the start-up run.
    if (const Failure* failure = converted.asFailure()) co_return *failure;
    const ConnectionInfo& record = converted.asSuccess()->value;
    const ConnectionInfo fresh = overrideWithCluster(record);
    const ConnectionInfo resolved = co_await resolveServerAddress(fresh);
    co_return Answer{resolved};
  }
  // An expired record still beats none when the backend cannot be asked.
  if (!stored) co_return Answer{std::nullopt};
  const ConnectionInfo expired = overrideWithCluster(*stored);
  const ConnectionInfo resolved = co_await resolveServerAddress(expired);
  co_return Answer{resolved};
}

Result<ConnectionInfo> StartupService::accountFromAnswer(const json::Object& answer, const QString& payload) const {
  Result<ConnectionInfo> converted = ConnectionInfo::fromApiResponse(answer);
  // Only a successful conversion can have its password filled in from the payload.
  if (ConnectionInfo* record = converted.asSuccess() ? &converted.asSuccess()->value : nullptr) {
    // The backend may leave the password out; the payload carries it.
    if (record->password.isEmpty()) {
      if (const std::optional<QString> password = extractPassword(payload)) record->password = *password;
    }
  }
  return converted;
}

ConnectionInfo StartupService::overrideWithCluster(const ConnectionInfo& record) const {
  // Without a cluster discovered in this run, the record keeps its own server. Otherwise the
  // cluster host and port are copied in.
  if (!_clusterHost) return record;
  return record.copyWith(*_clusterHost, std::nullopt, std::nullopt, _clusterPort);
}

std::optional<QString> StartupService::extractPassword(const QString& payload) const {
  // Every step that fails gives none: decryption, parsing an object from the plain text, or
  // finding a text "password" in it.
  const CipherService cipher(settings().cipherKeyPhrase, settings().cipherIvPhrase);
  const std::optional<QString> plain = cipher.decryptText(payload).valueOrNull();
  if (!plain) return std::nullopt;
  const std::optional<json::Value> value = json::parse(*plain);
  if (!value || !value->isObject()) return std::nullopt;
  const json::Value* password = value->toObject().find(u"password");
  if (!password || !password->isString()) return std::nullopt;
  return password->toString();
}

Task<ConnectionInfo> StartupService::resolveServerAddress(ConnectionInfo record) {
  // address wins over hostname. Only when address is empty is the hostname resolved.
  const QString name = record.address.isEmpty() ? record.hostname : record.address;
  if (name.isEmpty()) co_return record;
  if (isIpAddress(name)) {
    // An IP held in hostname alone is copied into address without a lookup.
    if (record.address.isEmpty()) co_return record.copyWith(name);
    co_return record;
  }
  append(QStringLiteral("[DNS] Resolving ") + name + QStringLiteral("..."));
  const HostAddresses found = co_await _lookupHost(name);
  if (const Failure* failure = found.asFailure()) {
    append(QStringLiteral("[DNS] Failed to resolve ") + name + QStringLiteral(": ") + failure->error.toString());
    co_return record;
  }
  const QList<QHostAddress>& addresses = found.asSuccess()->value;
  if (addresses.isEmpty()) {
    append(QStringLiteral("[DNS] No addresses found for ") + name);
    co_return record;
  }
  QHostAddress chosen = addresses.front();
  for (const QHostAddress& address : addresses) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
      chosen = address;
      break;
    }
  }
  const QString text = chosen.toString();
  append(QStringLiteral("[DNS] Resolved ") + name + QStringLiteral(" -> ") + text);
  // The looked-up name becomes the hostname when the record had none, so the name survives the
  // address being replaced by an IP.
  co_return record.copyWith(text, record.hostname.isEmpty() ? name : record.hostname);
}

// --- credentials, manual configuration, refresh and links ---

// The account answer's failures name what went wrong (ApiClient::getInfo):
// "getInfo: " followed by an HTTP status, the backend's "ERR:" text or an
// empty answer means the backend answered and refused; every other failure
// (no connection, timeouts, certificates, no usable host) means it could not
// be asked.
StartupService::BackendOutcome StartupService::outcomeOfFailedAnswer(const Exception& error) {
  return error.message().startsWith(u"getInfo: ") ? BackendOutcome::rejected : BackendOutcome::unreachable;
}

Task<bool> StartupService::saveCredentials(QString payload) {
  const QString who = QStringLiteral("saveCredentialsFromSignup: ");
  // The local copy keeps the client alive across the await, even if a new run replaces _apiClient
  // in the meantime.
  const std::shared_ptr<ApiClient> client = _apiClient;
  if (!client) {
    consoleLine(who + QStringLiteral("_apiClient is null"));
    _lastCredentialOutcome = BackendOutcome::unreachable;
    co_return false;
  }
  const Result<json::Object> answer = co_await client->getInfo(payload);
  if (const Failure* failure = answer.asFailure()) {
    consoleLine(who + QStringLiteral("getInfo failed: ") + failure->error.toString());
    _lastCredentialOutcome = outcomeOfFailedAnswer(failure->error);
    co_return false;
  }
  consoleLine(who + QStringLiteral("API validation OK"));
  // The backend answered but the answer could not be turned into an account, which counts as a
  // refusal.
  const Result<ConnectionInfo> converted = accountFromAnswer(answer.asSuccess()->value, payload);
  if (const Failure* failure = converted.asFailure()) {
    consoleLine(who + QStringLiteral("unexpected error: ") + failure->error.toString());
    _lastCredentialOutcome = BackendOutcome::rejected;
    co_return false;
  }
  ConnectionInfo record = converted.asSuccess()->value;
  const ConnectionInfo resolved = co_await resolveServerAddress(record);
  record = resolved;
  // Credentials that were not kept are not a sign-in: the caller hears so.
  StoreStatus saved = _store->saveEncryptedCredentials(payload);
  // Connection info is written only if the payload was stored. The error reported is from the
  // first write that failed.
  if (saved) saved = _store->saveConnectionInfo(record);
  if (!saved) {
    consoleLine(who + QStringLiteral("storage error: ") + saved.error());
    _lastCredentialOutcome = BackendOutcome::notStored;
    co_return false;
  }
  // Memory changes only after both writes succeed, so a notStored outcome leaves the previous
  // account in place.
  _connectionInfo = record;
  _isExistingUser = true;
  _lastCredentialOutcome = BackendOutcome::succeeded;
  co_return true;
}

Task<bool> StartupService::saveCredentialsFromSignupAsync(QString payload) {
  const bool ok = co_await saveCredentials(std::move(payload));
  if (!_disposed) emit credentialsSaved(ok);
  co_return ok;
}

Task<bool> StartupService::saveCredentialsFromQrAsync(QString payload) {
  // Same path as sign-up, so the QR flow also emits credentialsSaved.
  const bool ok = co_await saveCredentialsFromSignupAsync(std::move(payload));
  co_return ok;
}

Task<std::optional<QString>> StartupService::fetchSignupLinkAsync() {
  setStage(StartupStage::requestingSignupLink);
  const std::shared_ptr<ApiClient> client = _apiClient;
  if (!client) {
    consoleLine(QStringLiteral("fetchSignupLink: ") + Exception::badState(QStringLiteral("no backend client yet")).toString());
    _stage = StartupStage::error;
    // With no client, the user sees the text friendlyError gives for no error, and listeners still
    // get a null link.
    _errorMessage = ApiClient::friendlyError(std::nullopt);
    notify();
    if (!_disposed) emit signupLinkFetched(linkVariant(std::nullopt));
    co_return std::nullopt;
  }
  const Result<QString> link = co_await client->getStartLink();
  // Back to ready whether or not a link came back. A failed request shows up only as a null link.
  setStage(StartupStage::ready);
  const std::optional<QString> answer = link.valueOrNull();
  if (!_disposed) emit signupLinkFetched(linkVariant(answer));
  co_return answer;
}

Task<bool> StartupService::applyManualConfigAsync(QString address, int port, QString username, QString password) {
  append(QStringLiteral("--- Manual Configuration ---"));
  append(QStringLiteral("Address: ") + address + QLatin1Char(':') + QString::number(port));
  append(QStringLiteral("Username: ") + username);

  auto failed = [this](const Exception& error) {
    append(QStringLiteral("Manual config failed: ") + error.toString());
    _stage = StartupStage::error;
    _errorMessage = QStringLiteral("Failed to save configuration: ") + error.toString();
    notify();
    if (!_disposed) emit manualConfigApplied(false);
    return false;
  };

  // The port is checked before anything is encrypted or written.
  if (port < 1 || port > 65535) co_return failed(Exception::range(QStringLiteral("port %1 is not between 1 and 65535").arg(port)));
  json::Object credentials;
  credentials.insert(QStringLiteral("username"), username);
  credentials.insert(QStringLiteral("password"), password);
  const CipherService cipher(settings().cipherKeyPhrase, settings().cipherIvPhrase);
  // The credentials are sealed as a JSON object with username and password, the same form that
  // extractPassword opens later.
  const Result<QString> payload = cipher.encryptText(json::encode(json::Value(credentials)));
  if (const Failure* failure = payload.asFailure()) co_return failed(failure->error);

  ConnectionInfo record;
  record.address = address;
  record.port = port;
  record.hub = QStringLiteral("VPN");
  record.username = username;
  record.password = password;
  record.connectionMode = ConnectionMode::full;
  const ConnectionInfo resolved = co_await resolveServerAddress(record);
  record = resolved;

  const QString& sealed = payload.asSuccess()->value;
  const std::function<StoreStatus()> writes[] = {
      [&] { return _store->saveEncryptedCredentials(sealed); },
      [&] { return _store->saveConnectionInfo(record); },
      [&] { return _store->saveApiDomain(settings().defaultApiHost); },
      // The next run probes this server first.
      [&] { return _store->saveClusterServer(ClusterServer{address, port}.toString()); },
  };
  // Writes run in order and stop at the first failure. Writes that already succeeded stay in the
  // store.
  for (const auto& write : writes) {
    if (const StoreStatus saved = write(); !saved) co_return failed(storeFailure(saved.error()));
  }
  // In-memory state changes only after all four writes have succeeded.
  _connectionInfo = record;
  _isExistingUser = true;
  _stage = StartupStage::ready;
  append(QStringLiteral("Manual configuration saved successfully"));
  notify();
  if (!_disposed) emit manualConfigApplied(true);
  co_return true;
}

Task<std::monostate> StartupService::refreshConnectionInfoAsync() {
  const std::shared_ptr<ApiClient> client = _apiClient;
  // Without a service configuration there is no backend to ask.
  if (!_configured) {
    _lastRefreshOutcome = BackendOutcome::notConfigured;
    co_return std::monostate{};
  }
  const StoreResult<std::optional<QString>> payload = _store->loadEncryptedCredentials();
  // A store error, no payload and an empty payload all count as having no account.
  if (!payload || !payload.value() || payload.value()->isEmpty()) {
    _lastRefreshOutcome = BackendOutcome::noAccount;
    co_return std::monostate{};
  }
  if (!client) {
    _lastRefreshOutcome = BackendOutcome::unreachable;
    co_return std::monostate{};
  }
  const std::optional<ConnectionInfo> previous = _store->loadConnectionInfo();
  const QString creds = *payload.value();
  const Result<json::Object> answer = co_await client->getInfo(creds);
  if (const Failure* failure = answer.asFailure()) {
    _lastRefreshOutcome = outcomeOfFailedAnswer(failure->error);
    co_return std::monostate{};
  }
  const Result<ConnectionInfo> converted = accountFromAnswer(answer.asSuccess()->value, creds);
  if (const Failure* failure = converted.asFailure()) {
    consoleLine(QStringLiteral("refreshConnectionInfo: ") + failure->error.toString());
    _lastRefreshOutcome = BackendOutcome::rejected;
    co_return std::monostate{};
  }
  ConnectionInfo record = converted.asSuccess()->value;
  const ConnectionInfo resolved = co_await resolveServerAddress(record);
  record = resolved;
  _lastRefreshOutcome = BackendOutcome::succeeded;
  // A failed save still updates memory and delivers the record. Only the outcome becomes
  // notStored.
  if (const StoreStatus saved = _store->saveConnectionInfo(record); !saved) {
    consoleLine(QStringLiteral("refreshConnectionInfo: storage error: ") + saved.error());
    _lastRefreshOutcome = BackendOutcome::notStored;
  }
  _connectionInfo = record;
  deliverConnectionInfo(record, previous);
  notify();
  if (!_disposed) emit connectionInfoRefreshed();
  co_return std::monostate{};
}

Task<std::optional<QString>> StartupService::linkWithPayload(bool admin) {
  const std::shared_ptr<ApiClient> client = _apiClient;
  const StoreResult<std::optional<QString>> payload = _store->loadEncryptedCredentials();
  // Any missing piece gives no link, without asking the backend.
  if (!client || !payload || !payload.value() || payload.value()->isEmpty()) co_return std::nullopt;
  const QString creds = *payload.value();
  std::optional<QString> link;
  if (admin) {
    const Result<QString> answer = co_await client->getAdminLink(creds);
    link = answer.valueOrNull();
  } else {
    const Result<QString> answer = co_await client->getExtendLink(creds);
    link = answer.valueOrNull();
  }
  co_return link;
}

Task<std::optional<QString>> StartupService::getAdminLinkAsync() {
  const std::optional<QString> link = co_await linkWithPayload(true);
  if (!_disposed) emit adminLinkFetched(linkVariant(link));
  co_return link;
}

Task<std::optional<QString>> StartupService::getExtendLinkAsync() {
  const std::optional<QString> link = co_await linkWithPayload(false);
  if (!_disposed) emit extendLinkFetched(linkVariant(link));
  co_return link;
}

// The API client, API domain and cluster are kept, so later entry points can still reach the
// backend. Only run and account state is cleared.
void StartupService::reset() {
  _stage = StartupStage::initializing;
  _lastRunFailed = false;
  _errorMessage.reset();
  _connectionInfo.reset();
  _isExistingUser = false;
  _diagnostics.clear();
  if (!_disposed) emit diagnosticsChanged();
  notify();
}

void StartupService::dispose() {
  if (_apiClient) _apiClient->dispose();
  // After this, no signals are emitted. The disposed client stays in _apiClient.
  _disposed = true;
}

// --- QML entry points ---

void StartupService::setOnConnectionInfo(const QJSValue& handler) {
  if (!handler.isCallable()) {
    _onConnectionInfo = nullptr;
    return;
  }
  // The handler's engine is looked up on each call. With no engine the call is dropped, and it
  // captures this, so it must not outlive the service.
  _onConnectionInfo = [this, handler](const ConnectionInfo& info, const std::optional<ConnectionInfo>& previous) {
    QJSEngine* engine = qjsEngine(this);
    if (!engine) return;
    QJSValue function = handler;
    function.call({engine->toScriptValue(QVariant::fromValue(info)), engine->toScriptValue(optionalInfo(previous))});
  };
}

void StartupService::run(const QJSValue& done) {
  // done is called with no arguments after the run has ended, whatever its outcome.
  startTask(runAsync(), [done](std::monostate) { callBack(done, {}); });
}

void StartupService::fetchSignupLink(const QJSValue& done) {
  startTask(fetchSignupLinkAsync(), [done](std::optional<QString> link) { callBack(done, {linkValue(link)}); });
}

void StartupService::saveCredentialsFromSignup(const QString& payload, const QJSValue& done) {
  startTask(saveCredentialsFromSignupAsync(payload), [done](bool ok) { callBack(done, {QJSValue(ok)}); });
}

void StartupService::saveCredentialsFromQr(const QString& payload, const QJSValue& done) {
  startTask(saveCredentialsFromQrAsync(payload), [done](bool ok) { callBack(done, {QJSValue(ok)}); });
}

void StartupService::applyManualConfig(const QString& address, int port, const QString& username,
                                       const QString& password, const QJSValue& done) {
  startTask(applyManualConfigAsync(address, port, username, password),
            [done](bool ok) { callBack(done, {QJSValue(ok)}); });
}

void StartupService::refreshConnectionInfo(const QJSValue& done) {
  startTask(refreshConnectionInfoAsync(), [done](std::monostate) { callBack(done, {}); });
}

void StartupService::getAdminLink(const QJSValue& done) {
  startTask(getAdminLinkAsync(), [done](std::optional<QString> link) { callBack(done, {linkValue(link)}); });
}

void StartupService::getExtendLink(const QJSValue& done) {
  startTask(getExtendLinkAsync(), [done](std::optional<QString> link) { callBack(done, {linkValue(link)}); });
}

// --- text checks ---

bool StartupService::isIpAddress(const QString& text) {
  static const QRegularExpression ipv4(QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$"));
  if (const QRegularExpressionMatch match = ipv4.match(text); match.hasMatch()) {
    for (int group = 1; group <= 4; ++group) {
      if (match.captured(group).toInt() > 255) return false;
    }
    return true;
  }
  // Text without a colon cannot be IPv6, so QHostAddress is only tried on text that has one. The
  // protocol check rejects anything it parses that is not IPv6.
  if (!text.contains(u':')) return false;
  QHostAddress address;
  return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

bool StartupService::isExpiryValid(const std::optional<QString>& expiry, const QDateTime& now) {
  // A missing or empty expiry counts as still valid, and so does text that does not match the date
  // form below.
  if (!expiry || expiry->isEmpty()) return true;
  static const QRegularExpression form(QStringLiteral(
      "^([+-]?\\d{4,6})-?(\\d\\d)-?(\\d\\d)"
      "(?:[ T](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?"
      "( ?[zZ]| ?([-+])(\\d\\d)(?::?(\\d\\d))?)?)?$"));
  const QRegularExpressionMatch m = form.match(*expiry);
  if (!m.hasMatch()) return true;
  auto number = [&m](int group) { return m.captured(group).isEmpty() ? 0 : m.captured(group).toInt(); };
  const int year = m.captured(1).toInt();
  // Fields out of their range carry over as a calendar does (month 13 is
  // January of the next year).
  const bool hasZone = !m.captured(8).isEmpty();
  // A time without a zone is read as local time. "Z" or an offset makes it UTC.
  const QTimeZone zone = hasZone ? QTimeZone::utc() : QTimeZone::systemTimeZone();
  QDateTime instant(QDate(year, 1, 1), QTime(0, 0), zone);
  // A year that QDate cannot hold also counts as valid.
  if (!instant.isValid()) return true;
  // The fraction is turned into milliseconds: ".5" gives 500 and ".1234" gives 123.
  const QString fraction = m.captured(7).left(3).leftJustified(3, u'0');
  const qint64 offsetSeconds =
      m.captured(9).isEmpty() ? 0 : (m.captured(9) == u"-" ? -1 : 1) * (number(10) * 3600LL + number(11) * 60LL);
  // Month and day are added as offsets from January 1, so out-of-range values roll over; a day of
  // 00 lands on the last day of the month before.
  instant = instant.addMonths(number(2) - 1).addDays(number(3) - 1);
  instant = instant.addMSecs((number(4) * 3600LL + number(5) * 60LL + number(6)) * 1000LL + fraction.toInt());
  instant = instant.addSecs(-offsetSeconds);
  // Strictly later than now. An expiry equal to now counts as expired.
  return instant > now;
}

}  // namespace app
