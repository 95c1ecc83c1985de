/*
 * Tests pin the enumeration tables. They check each state's index, text form, label and phase, and
 * the text forms of every enumeration in value order. They also cover the exactness of
 * fromValueName, the engine code, message and advice of each error, and the text forms of
 * exceptions and events. The rows are the reference values: a change to any table shows up here as
 * a named row failing.
 */
#include "models/enumerations.h"

#include <gtest/gtest.h>

#include "core/gtest_qt_printers.h"
#include "models/vpn_event.h"
#include "models/vpn_exception.h"

namespace app {
namespace {

// One row per VpnState in value order. The index check ties each enumerator's position to the
// engine's state code, so inserting a state in the middle fails every later row.
TEST(VpnStateTest, NamesLabelsAndPhases) {
  struct Row {
    VpnState state;
    const char* text;
    const char* label;
    bool connecting;
    bool active;
  };
  const Row rows[] = {
      {VpnState::disconnected, "VpnState.disconnected", "Disconnected", false, false},
      {VpnState::connectingTcp, "VpnState.connectingTcp", "Connecting...", true, true},
      {VpnState::sslHandshake, "VpnState.sslHandshake", "TLS Handshake...", true, true},
      {VpnState::authenticating, "VpnState.authenticating", "Authenticating...", true, true},
      {VpnState::establishingSession, "VpnState.establishingSession", "Establishing Session...",
       true, true},
      {VpnState::configuringAdapter, "VpnState.configuringAdapter", "Configuring Network...", true,
       true},
      {VpnState::connected, "VpnState.connected", "Connected", false, true},
      {VpnState::reconnecting, "VpnState.reconnecting", "Reconnecting...", false, true},
      {VpnState::disconnecting, "VpnState.disconnecting", "Disconnecting...", false, false},
      {VpnState::errorState, "VpnState.errorState", "Error", false, false},
  };
  // Counts rows rather than reading the value, so the rows must stay in enumerator order for the
  // index check to mean anything.
  int index = 0;
  for (const Row& row : rows) {
    // Each failure is labelled with the row's text form, so the failing state is named.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(static_cast<int>(row.state), index++) << "index is the engine's state code";
    EXPECT_EQ(textForm(row.state), QString::fromLatin1(row.text));
    EXPECT_EQ(label(row.state), QString::fromLatin1(row.label));
    EXPECT_EQ(isConnecting(row.state), row.connecting);
    EXPECT_EQ(isActive(row.state), row.active);
  }
}

// Every enumeration in value order; the index is what other Parts store or
// pass to the engine, and the text forms are matched by other components.
TEST(EnumerationTest, TextFormsInValueOrder) {
  struct Row {
    const char* name;
    QStringList texts;
    QStringList expected;
  };
  // Walks the int range from first to last inclusive and casts each back. A value inserted between
  // the two ends is caught, but one appended after `last` is not unless that row's last argument
  // is updated.
  const auto all = [](auto first, auto last) {
    QStringList texts;
    for (int i = static_cast<int>(first); i <= static_cast<int>(last); ++i) {
      // decltype(first) recovers the enumeration type inside the generic lambda, so one helper
      // serves every enumeration.
      texts << textForm(static_cast<decltype(first)>(i));
    }
    return texts;
  };
  const Row rows[] = {
      {"VpnEventType", all(VpnEventType::stateChanged, VpnEventType::errorOccurred),
       {"VpnEventType.stateChanged", "VpnEventType.connected", "VpnEventType.disconnected",
        "VpnEventType.statsUpdated", "VpnEventType.errorOccurred"}},
      {"VpnAuthType", all(VpnAuthType::password, VpnAuthType::anonymous),
       {"VpnAuthType.password", "VpnAuthType.plainPassword", "VpnAuthType.certificate",
        "VpnAuthType.anonymous"}},
      {"ConnectionMode", all(ConnectionMode::full, ConnectionMode::half),
       {"ConnectionMode.full", "ConnectionMode.half"}},
      {"IpVersion", all(IpVersion::any, IpVersion::v6),
       {"IpVersion.any", "IpVersion.v4", "IpVersion.v6"}},
      {"ProxyType", all(ProxyType::none, ProxyType::socks5),
       {"ProxyType.none", "ProxyType.http", "ProxyType.socks5"}},
      {"LogLevel", all(LogLevel::debug, LogLevel::error),
       {"LogLevel.debug", "LogLevel.info", "LogLevel.warning", "LogLevel.error"}},
      {"ConnectionQuality", all(ConnectionQuality::good, ConnectionQuality::degraded),
       {"ConnectionQuality.good", "ConnectionQuality.throttled", "ConnectionQuality.degraded"}},
      {"DisconnectReason", all(DisconnectReason::unknown, DisconnectReason::otherDeviceConnected),
       {"DisconnectReason.unknown", "DisconnectReason.userRequested",
        "DisconnectReason.otherDeviceConnected"}},
      {"StartupStage", all(StartupStage::initializing, StartupStage::error),
       {"StartupStage.initializing", "StartupStage.resolvingDns", "StartupStage.probingApi",
        "StartupStage.discoveringCluster", "StartupStage.requestingSignupLink",
        "StartupStage.loadingAccount", "StartupStage.ready", "StartupStage.error"}},
      {"VarnelError", all(VarnelError::success, VarnelError::internalError),
       {"VarnelError.success", "VarnelError.invalidArgument", "VarnelError.alreadyConnected",
        "VarnelError.notConnected", "VarnelError.connectionFailed", "VarnelError.authFailed",
        "VarnelError.dnsFailed", "VarnelError.timeout", "VarnelError.protocolError",
        "VarnelError.adapterFailed", "VarnelError.sessionFailed", "VarnelError.outOfMemory",
        "VarnelError.operationCancelled", "VarnelError.internalError"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.texts, row.expected);
  }
}

// fromValueName accepts only the bare value name, matched exactly and case-sensitively. The rows
// show that "HTTP", the dotted text form, the scoped C++ form and an empty string all give none.
TEST(EnumerationTest, ValueNamesReadBackExactly) {
  struct Row {
    const char* name;
    QString text;
    std::optional<ProxyType> expected;
  };
  const Row rows[] = {
      {"known name", "socks5", ProxyType::socks5},
      {"first value", "none", ProxyType::none},
      {"case differs", "HTTP", std::nullopt},
      {"text form is not a name", "ProxyType.http", std::nullopt},
      {"scoped form is not a name", "ProxyType::http", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fromValueName<ProxyType>(row.text), row.expected);
  }
  // valueName has no enumeration prefix, unlike textForm.
  EXPECT_EQ(valueName(VpnAuthType::plainPassword), QStringLiteral("plainPassword"));
}

// Each row is checked in both directions, code to error and error to code, so the -99 special case
// is covered as a round trip. The empty action strings are the errors without advice.
TEST(VarnelErrorTest, EngineCodesMessagesAndAdvice) {
  struct Row {
    int code;
    VarnelError error;
    const char* message;
    const char* action;
  };
  const Row rows[] = {
      {0, VarnelError::success, "Success", ""},
      {-1, VarnelError::invalidArgument, "Invalid argument", ""},
      {-2, VarnelError::alreadyConnected, "Already connected",
       "Disconnect the current session first."},
      {-3, VarnelError::notConnected, "Not connected", ""},
      {-4, VarnelError::connectionFailed, "Connection failed",
       "Unable to reach the server. Verify the address and port."},
      {-5, VarnelError::authFailed, "Authentication failed",
       "Check your username, password, and hub name."},
      {-6, VarnelError::dnsFailed, "DNS resolution failed",
       "Check your network connection and server address."},
      {-7, VarnelError::timeout, "Connection timed out",
       "The server may be unreachable. Check your network or try again."},
      {-8, VarnelError::protocolError, "Protocol error",
       "Protocol mismatch. The server may be incompatible."},
      {-9, VarnelError::adapterFailed, "Network adapter error",
       "TUN/TAP device error. You may need elevated permissions."},
      {-10, VarnelError::sessionFailed, "Session establishment failed",
       "Session setup failed. The hub may be at capacity."},
      {-11, VarnelError::outOfMemory, "Out of memory", ""},
      {-12, VarnelError::operationCancelled, "Operation cancelled", ""},
      {-99, VarnelError::internalError, "Internal error", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(fromEngineCode(row.code), row.error);
    EXPECT_EQ(engineCode(row.error), row.code);
    EXPECT_EQ(message(row.error), QString::fromLatin1(row.message));
    EXPECT_EQ(userAction(row.error), QString::fromLatin1(row.action));
  }
  // -13 is one past operationCancelled, -98 and -100 sit beside the engine's -99, and positive
  // codes are never valid results. All must collapse to internalError.
  for (int unknown : {-13, -98, -100, 1, 42}) {
    EXPECT_EQ(fromEngineCode(unknown), VarnelError::internalError) << unknown;
  }
}

// As these rows show, VpnException::toString gives the message, then ": detail" when a detail is
// given, then a newline and the advice when userAction is not empty. NativeVpnException prefixes
// "VpnException: " and appends the value name in parentheses. VpnEvent uses the text forms of its
// type and state.
TEST(ExceptionTextTest, ServiceAndBindingForms) {
  struct Row {
    const char* name;
    QString text;
    QString expected;
  };
  const Row rows[] = {
      {"code with detail and advice", VpnException(VarnelError::authFailed, "D").toString(),
       "Authentication failed: D\nCheck your username, password, and hub name."},
      {"no detail, no advice", VpnException(VarnelError::operationCancelled).toString(),
       "Operation cancelled"},
      {"no detail, with advice", VpnException(VarnelError::timeout).toString(),
       "Connection timed out\nThe server may be unreachable. Check your network or try again."},
      {"detail, no advice", VpnException(VarnelError::internalError, "boom").toString(),
       "Internal error: boom"},
      {"binding exception", NativeVpnException(VarnelError::authFailed).toString(),
       "VpnException: Authentication failed (authFailed)"},
      {"binding exception, adapter", NativeVpnException(VarnelError::adapterFailed).toString(),
       "VpnException: Network adapter error (adapterFailed)"},
      {"event", VpnEvent{VpnEventType::connected, VpnState::connected}.toString(),
       "VpnEvent(VpnEventType.connected, VpnState.connected)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.text, row.expected);
  }
  // message() returns the error's message alone, with the detail "x" left out.
  EXPECT_EQ(VpnException(VarnelError::dnsFailed, "x").message(),
            QStringLiteral("DNS resolution failed"));
}

}  // namespace
}  // namespace app
