/*
 * StartupPort implementation for tests: each query returns a public field, and each command only
 * appends to a record list or bumps a counter. A test sets a state, calls enter() to emit changed,
 * then checks what the view model asked for. applyManualConfig is the one call that waits: it
 * records its arguments and stays pending until the test calls finishManual with the result.
 */
#pragma once

// A start-up port that tests drive: its values are set directly, and
// every call is recorded.

#include <QStringList>

#include <functional>
#include <optional>

#include "core/task.h"
#include "view_models/startup_port.h"

namespace app::test {

class FakeStartupPort : public StartupPort {
 public:
  StartupStage stageValue = StartupStage::initializing;
  std::optional<QString> error;
  QStringList lines;
  std::optional<ConnectionInfo> info;
  bool existingUser = false;
  bool connected = false;
  bool configured = true;
  bool configurationUnusable = false;
  // Follows the stage (error) unless set.
  std::optional<bool> runFailed;
  std::optional<VpnProfile> profile;
  QString email = QStringLiteral("support@example.invalid");

  int runs = 0;
  int forwards = 0;
  int storedAccountsTaken = 0;
  QStringList propagated;          // "address|hostname|hub"
  QStringList manualConfigs;       // "address|port|username|password"
  QList<ConnectionInfo> placed;
  QList<std::optional<VpnProfile>> placedOver;  // the profile each placement saved over
  // Completes a pending applyManualConfig; set while one waits.
  std::function<void(bool)> finishManual;

  StartupStage stage() const override { return stageValue; }
  std::optional<QString> errorMessage() const override { return error; }
  QStringList diagnostics() const override { return lines; }
  std::optional<ConnectionInfo> connectionInfo() const override { return info; }
  bool isExistingUser() const override { return existingUser; }
  QString supportEmail() const override { return email; }
  bool serviceConfigured() const override { return configured; }
  bool serviceConfigurationUnusable() const override { return configurationUnusable; }
  bool lastRunFailed() const override { return runFailed.value_or(stageValue == StartupStage::error); }
  void run() override { ++runs; }
  // The record joins all four arguments with '|', with the port as decimal text: ("a.test", 443,
  // "u", "p") becomes "a.test|443|u|p". The coroutine resumes only when finishManual is called,
  // and it returns the bool it is given.
  Task<bool> applyManualConfig(QString address, int port, QString username, QString password) override {
    manualConfigs.append(QStringList{address, QString::number(port), username, password}.join(u'|'));
    co_return co_await CallbackAwaiter<bool>([this](std::function<void(bool)> deliver) {
      finishManual = std::move(deliver);
    });
  }
  void forwardConnectionInfoToVpn() override { ++forwards; }
  bool vpnConnected() const override { return connected; }
  std::optional<VpnProfile> storedProfile() const override { return profile; }
  void takeStoredAccount() override { ++storedAccountsTaken; }
  void propagateResolvedAddress(const QString& address, const QString& hostname,
                                const QString& hub) override {
    propagated.append(QStringList{address, hostname, hub}.join(u'|'));
  }
  // Always succeeds. placed and placedOver grow together, so index i of each describes the same
  // call.
  VoidResult placeAccountProfile(const ConnectionInfo& connection, const std::optional<VpnProfile>& edited) override {
    placed.append(connection);
    placedOver.append(edited);
    return succeeded();
  }

  // Moves to a stage and notifies, as the service does.
  void enter(StartupStage stage) {
    stageValue = stage;
    emit changed();
  }
};

}  // namespace app::test
