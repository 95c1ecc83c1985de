#pragma once

#include <QString>

#include <optional>
#include <variant>

#include "core/result.h"
#include "models/vpn_exception.h"

namespace app {

// A failure of the engine binding or the connector: one of the application's
// own errors, or an engine result code.
using VpnError = std::variant<Exception, NativeVpnException>;

// What a void operation of the binding or the connector ends with: none on
// success.
using VpnStatus = std::optional<VpnError>;

// The error's text form ("Bad state: ...", "VpnException: ...").
inline QString errorText(const VpnError& error) {
  return std::visit([](const auto& e) { return e.toString(); }, error);
}

// The engine's code, when the engine reported the failure.
inline std::optional<VarnelError> engineCode(const VpnError& error) {
  if (const auto* native = std::get_if<NativeVpnException>(&error)) return native->code();
  return std::nullopt;
}

}  // namespace app
