/*
 * Test implementations of VpnPort and AccountPort whose query methods return public fields that a
 * test sets, and whose asynchronous methods each go through a Pending member. Writing a field
 * emits nothing, so a test sets fields and then calls notify(), or a mutating method that emits
 * changed itself. Pending counts calls and either answers at once or parks the continuation until
 * deliver(), so a test can watch a view model in the middle of an operation and then release it.
 * Mutating methods bump counters, or fail with a prepared message when one is set.
 */
#pragma once

// In-memory stand-ins for the VPN service and the account service, for the
// tests of the view models and of the screens. Asynchronous operations
// complete at once with the prepared answer, or wait for the test to deliver
// one when `hold` is set.

#include <QList>

#include <functional>

#include "view_models/screen_ports.h"

namespace app::testing {

// One prepared answer of an asynchronous operation.
template <typename T>
class Pending {
 public:
  explicit Pending(T answer) : answer(std::move(answer)) {}

  T answer;
  // While set, calls wait until deliver().
  bool hold = false;
  int calls = 0;

  // Each call is counted even when it is held. When hold is false, the current answer is returned
  // at once. When hold is true, the continuation is stored in _waiting and resumes with whatever
  // answer holds when deliver() runs, so a test may change answer between the call and deliver.
  Task<T> call() {
    ++calls;
    if (!hold) co_return answer;
    T value = co_await awaitCallback<T>([this](auto done) { _waiting.append(std::move(done)); });
    co_return value;
  }
  // Completes every waiting call with `answer`.
  void deliver() {
    // The list is taken and emptied before any continuation runs. A resumed coroutine that calls
    // again while hold is still set lands in the fresh list and waits for the next deliver(),
    // rather than being completed in this loop.
    const auto waiting = std::exchange(_waiting, {});
    for (const auto& done : waiting) done(answer);
  }
  qsizetype waiting() const { return _waiting.size(); }

 private:
  QList<std::function<void(T)>> _waiting;
};

class FakeVpn : public VpnPort {
 public:
  VpnState vpnState = VpnState::disconnected;
  DisconnectReason reason = DisconnectReason::unknown;
  ConnectionStats sessionStats;
  int attempt = 0;
  bool retryPending = false;
  int rttMs = 0;
  std::optional<QString> error;
  bool keychainDown = false;
  QString assigned;
  QString gateway;
  std::optional<VpnProfile> active;
  QList<VpnProfile> profileList;
  QList<ConnectionRecord> records;
  QList<LogEntry> entries;
  bool verbose = false;
  QString library = QStringLiteral("0.1.0");
  // When set, updateProfile and clearProfiles fail with it.
  std::optional<QString> storeFailure;
  int updates = 0;
  // Both answer with success by default; setting hold on either keeps connect or disconnect
  // pending.
  Pending<VoidResult> connectCall{succeeded()};
  Pending<VoidResult> disconnectCall{succeeded()};

  // Tests call this after writing fields, so that listening view models read them again.
  void notify() { emit changed(); }

  VpnState state() const override { return vpnState; }
  DisconnectReason disconnectReason() const override { return reason; }
  ConnectionStats stats() const override { return sessionStats; }
  int reconnectAttempt() const override { return attempt; }
  int maxReconnectAttempts() const override { return 10; }
  bool reconnectPending() const override { return retryPending; }
  int lastRttMs() const override { return rttMs; }
  std::optional<QString> errorMessage() const override { return error; }
  bool keychainUnavailable() const override { return keychainDown; }
  QString assignedIp() const override { return assigned; }
  QString gatewayIp() const override { return gateway; }
  std::optional<VpnProfile> activeProfile() const override { return active; }
  QList<VpnProfile> profiles() const override { return profileList; }
  QList<ConnectionRecord> history() const override { return records; }
  QList<LogEntry> log() const override { return entries; }
  bool verboseLogging() const override { return verbose; }
  QString appVersion() const override { return QStringLiteral("1.3.3"); }
  QString libraryVersion() const override { return library; }

  Task<VoidResult> connect() override { return connectCall.call(); }
  Task<VoidResult> disconnect() override { return disconnectCall.call(); }
  // storeFailure is checked before the empty-list check, so it wins when both apply. Otherwise
  // only the first profile is replaced, and updates counts successful calls only.
  VoidResult updateProfile(const VpnProfile& profile) override {
    if (storeFailure) return Failure{Exception(*storeFailure)};
    if (profileList.isEmpty()) return Failure{Exception::range(QStringLiteral("no profile"))};
    ++updates;
    profileList[0] = profile;
    notify();
    return succeeded();
  }
  VoidResult clearProfiles() override {
    if (storeFailure) return Failure{Exception(*storeFailure)};
    profileList.clear();
    notify();
    return succeeded();
  }
  VoidResult clearHistory() override {
    records.clear();
    notify();
    return succeeded();
  }
  // done always gets success, but through a queued call on context, so it runs from the event loop
  // after whenStored returns, never inside it.
  void whenStored(QObject* context, std::function<void(const VoidResult&)> done) override {
    QMetaObject::invokeMethod(context, [done = std::move(done)] { done(succeeded()); }, Qt::QueuedConnection);
  }
  void clearLog() override {
    entries.clear();
    notify();
  }
  // Besides setting the flag, this appends an info entry naming the new state to the log, and log
  // views show it after the changed that follows.
  void setVerboseLogging(bool on) override {
    verbose = on;
    entries.append({QDateTime::currentDateTime(), LogLevel::info,
                    QStringLiteral("Verbose logging ") +
                        (on ? QStringLiteral("enabled") : QStringLiteral("disabled"))});
    notify();
  }
};

class FakeAccount : public AccountPort {
 public:
  std::optional<ConnectionInfo> info;
  // A program without a usable service configuration when false.
  bool configured = true;
  // The account signIn takes when its answer is accepted.
  ConnectionInfo acceptedInfo;
  QStringList payloads;
  Pending<SignInOutcome> signInCall{SignInOutcome::accepted};
  Pending<std::optional<QString>> signupCall{std::nullopt};
  Pending<std::optional<QString>> adminCall{std::nullopt};
  Pending<std::optional<QString>> extendCall{std::nullopt};
  Pending<RefreshOutcome> refreshCall{RefreshOutcome::refreshed};
  std::optional<QString> clearFailure;
  int clears = 0;
  int resets = 0;

  std::optional<ConnectionInfo> connectionInfo() const override { return info; }
  bool serviceConfigured() const override { return configured; }
  // The payload is recorded before waiting, so a held sign-in already shows it. Only an accepted
  // outcome copies acceptedInfo into info and emits changed; other outcomes leave info as it was.
  Task<SignInOutcome> signIn(QString payload) override {
    payloads.append(payload);
    SignInOutcome outcome = co_await signInCall.call();
    if (outcome == SignInOutcome::accepted) {
      info = acceptedInfo;
      emit changed();
    }
    co_return outcome;
  }
  Task<std::optional<QString>> signupLink() override { return signupCall.call(); }
  Task<std::optional<QString>> adminLink() override { return adminCall.call(); }
  Task<std::optional<QString>> extendLink() override { return extendCall.call(); }
  Task<RefreshOutcome> refresh() override { return refreshCall.call(); }
  // A set clearFailure returns before counting, so clears counts successful calls only.
  VoidResult clearCredentials() override {
    if (clearFailure) return Failure{Exception(*clearFailure)};
    ++clears;
    return succeeded();
  }
  // info is emptied and changed is emitted on every call, even when info was already empty.
  void reset() override {
    ++resets;
    info.reset();
    emit changed();
  }
};

}  // namespace app::testing
