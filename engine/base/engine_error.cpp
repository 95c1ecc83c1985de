/*
 * Builds two name tables at compile time from the X-macro list, indexed by error value, and maps
 * the connect-sequence errors 2..16 onto the C interface's result codes. Slot 0 holds the empty
 * name and the bare "error." label. errorLabel returns that label for any value past the count,
 * and errorName returns an empty view there.
 */
#include "base/engine_error.h"

#include <array>

namespace varnel {
namespace {

struct ErrorNames {
  // Both arrays have one slot more than the count, so values 1..kEngineErrorCount index them
  // directly.
  std::array<std::string_view, kEngineErrorCount + 1> bare{};
  std::array<const char*, kEngineErrorCount + 1> labelled{};
};

constexpr ErrorNames makeNames() {
  ErrorNames names;
  names.bare[0] = "";
  names.labelled[0] = "error.";
// Each list entry writes both forms. The label is joined by string-literal concatenation, so it is
// static text.
#define X(value, name)            \
  names.bare[value] = #name;      \
  names.labelled[value] = "error." #name;
#include "base/engine_error_list.inc"
#undef X
  return names;
}

constexpr ErrorNames kNames = makeNames();

// Indexed by the error value minus 2 (AlreadyConnected .. OperationCancelled).
constexpr std::array<ApiResultCode, 15> kResultCodes = {
    VARNEL_ALREADY_CONNECTED,   // AlreadyConnected
    VARNEL_NOT_CONNECTED,       // NotConnected
    VARNEL_CONNECTION_FAILED,   // ConnectionFailed
    VARNEL_AUTH_FAILED,         // AuthenticationFailed
    VARNEL_DNS_FAILED,          // DnsResolutionFailed
    VARNEL_PROTOCOL_ERROR,      // SslHandshakeFailed
    VARNEL_SESSION_FAILED,      // SessionEstablishmentFailed
    VARNEL_ADAPTER_FAILED,      // AdapterConfigurationFailed
    VARNEL_TIMEOUT,             // Timeout
    VARNEL_CONNECTION_FAILED,   // NetworkError
    VARNEL_PROTOCOL_ERROR,      // ProtocolError
    VARNEL_INTERNAL_ERROR,      // InvalidConfiguration
    VARNEL_INTERNAL_ERROR,      // InvalidState
    VARNEL_OUT_OF_MEMORY,       // OutOfMemory
    VARNEL_OPERATION_CANCELLED  // OperationCancelled
};

}  // namespace

std::string_view errorName(EngineError error) {
  auto value = static_cast<std::uint16_t>(error);
  return value <= kEngineErrorCount ? kNames.bare[value] : std::string_view{};
}

const char* errorLabel(EngineError error) {
  auto value = static_cast<std::uint16_t>(error);
  return value <= kEngineErrorCount ? kNames.labelled[value] : kNames.labelled[0];
}

ApiResultCode apiResultCodeFor(EngineError error) {
  auto value = static_cast<std::uint16_t>(error);
  // Values 2..16 are the table's range: AlreadyConnected (2) lands at index 0 and
  // OperationCancelled (16) at index 14.
  if (value >= 2 && value <= 16) return kResultCodes[value - 2];
  return VARNEL_INTERNAL_ERROR;
}

}  // namespace varnel
