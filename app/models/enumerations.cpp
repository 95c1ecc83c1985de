/*
 * Maps VpnState and VarnelError values to phase tests, display texts, advice and engine result
 * codes. isActive builds on isConnecting, so a state added to the connect steps also counts as
 * active. fromEngineCode and engineCode invert each other for every value: codes 0 to -12 are the
 * negated value index, and internalError alone travels as -99.
 */
#include "models/enumerations.h"

namespace app {

// The five steps from connectingTcp to configuringAdapter count as connecting. connected,
// reconnecting, disconnecting and the end states do not.
bool isConnecting(VpnState state) {
  switch (state) {
    case VpnState::connectingTcp:
    case VpnState::sslHandshake:
    case VpnState::authenticating:
    case VpnState::establishingSession:
    case VpnState::configuringAdapter:
      return true;
    default:
      return false;
  }
}

// reconnecting counts as active while disconnecting does not. A session being torn down is
// therefore already inactive.
bool isActive(VpnState state) {
  return isConnecting(state) || state == VpnState::connected || state == VpnState::reconnecting;
}

QString label(VpnState state) {
  switch (state) {
    case VpnState::disconnected: return QStringLiteral("Disconnected");
    case VpnState::connectingTcp: return QStringLiteral("Connecting...");
    case VpnState::sslHandshake: return QStringLiteral("TLS Handshake...");
    case VpnState::authenticating: return QStringLiteral("Authenticating...");
    case VpnState::establishingSession: return QStringLiteral("Establishing Session...");
    case VpnState::configuringAdapter: return QStringLiteral("Configuring Network...");
    case VpnState::connected: return QStringLiteral("Connected");
    case VpnState::reconnecting: return QStringLiteral("Reconnecting...");
    case VpnState::disconnecting: return QStringLiteral("Disconnecting...");
    case VpnState::errorState: return QStringLiteral("Error");
  }
  // Reached only for a value outside the enumeration, such as one cast from an unknown int. The
  // caller then gets an empty text.
  return {};
}

QString message(VarnelError error) {
  switch (error) {
    case VarnelError::success: return QStringLiteral("Success");
    case VarnelError::invalidArgument: return QStringLiteral("Invalid argument");
    case VarnelError::alreadyConnected: return QStringLiteral("Already connected");
    case VarnelError::notConnected: return QStringLiteral("Not connected");
    case VarnelError::connectionFailed: return QStringLiteral("Connection failed");
    case VarnelError::authFailed: return QStringLiteral("Authentication failed");
    case VarnelError::dnsFailed: return QStringLiteral("DNS resolution failed");
    case VarnelError::timeout: return QStringLiteral("Connection timed out");
    case VarnelError::protocolError: return QStringLiteral("Protocol error");
    case VarnelError::adapterFailed: return QStringLiteral("Network adapter error");
    case VarnelError::sessionFailed: return QStringLiteral("Session establishment failed");
    case VarnelError::outOfMemory: return QStringLiteral("Out of memory");
    case VarnelError::operationCancelled: return QStringLiteral("Operation cancelled");
    case VarnelError::internalError: return QStringLiteral("Internal error");
  }
  return {};
}

// Only errors the user can act on have advice. success, invalidArgument, notConnected,
// outOfMemory, operationCancelled and internalError fall to the default and give an empty text.
QString userAction(VarnelError error) {
  switch (error) {
    case VarnelError::alreadyConnected:
      return QStringLiteral("Disconnect the current session first.");
    case VarnelError::connectionFailed:
      return QStringLiteral("Unable to reach the server. Verify the address and port.");
    case VarnelError::authFailed:
      return QStringLiteral("Check your username, password, and hub name.");
    case VarnelError::dnsFailed:
      return QStringLiteral("Check your network connection and server address.");
    case VarnelError::timeout:
      return QStringLiteral("The server may be unreachable. Check your network or try again.");
    case VarnelError::protocolError:
      return QStringLiteral("Protocol mismatch. The server may be incompatible.");
    case VarnelError::adapterFailed:
      return QStringLiteral("TUN/TAP device error. You may need elevated permissions.");
    case VarnelError::sessionFailed:
      return QStringLiteral("Session setup failed. The hub may be at capacity.");
    default:
      return {};
  }
}

// The upper bound is the negated index of operationCancelled, so the accepted range grows only if
// values are added before it.
VarnelError fromEngineCode(int code) {
  // Codes 0 to -12 follow the value order; everything else is internal.
  if (code <= 0 && code >= -static_cast<int>(VarnelError::operationCancelled)) {
    // Negating gives the value index, for example -5 becomes 5, which is authFailed. -13, -99 and
    // any positive code skip this branch and become internalError.
    return static_cast<VarnelError>(-code);
  }
  return VarnelError::internalError;
}

// Must stay the inverse of fromEngineCode. A value's index, negated, is its code.
int engineCode(VarnelError error) {
  // By value order internalError would be -13. The engine's code is -99, and fromEngineCode maps
  // -99 back only because it falls outside 0 to -12.
  if (error == VarnelError::internalError) return -99;
  return -static_cast<int>(error);
}

}  // namespace app
