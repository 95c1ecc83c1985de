/*
 * Pins the numbering of EngineError and both name forms, so values that other code tests by number
 * cannot drift. One test samples values across the groups. Another rebuilds each group's names in
 * value order and compares them with an expected space-separated text. A third walks
 * 1..kEngineErrorCount for non-empty, distinct names and checks both out-of-range ends. The last
 * pins the result-code mapping, including the values just outside its 2..16 range.
 */
#include "base/engine_error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace varnel {
namespace {

// A value and the name it must carry, both bare and with the "error." prefix.
struct NamedValue {
  int value;
  const char* name;
};

// Group boundaries and every value that other parts of the engine test by
// number.
const NamedValue kNamedValues[] = {
    {1, "NotInitialized"},       {3, "NotConnected"},
    {4, "ConnectionFailed"},     {9, "AdapterConfigurationFailed"},
    {16, "OperationCancelled"},  {27, "EncryptionError"},
    {31, "Unexpected"},          {33, "CommandFailed"},
    {38, "NoDevice"},            {42, "SystemResources"},
    {63, "WriteFailed"},         {65, "EndOfStream"},
    {69, "BrokenPipe"},          {70, "ConnectionResetByPeer"},
    {71, "ConnectionTimedOut"},  {74, "WouldBlock"},
    {120, "AddressFamilyNotSupported"}, {124, "AddressInUse"},
    {125, "AddressNotAvailable"}, {126, "NetworkSubsystemFailed"},
    {132, "TemporaryNameServerFailure"}, {134, "UnknownHostName"},
    {137, "InvalidIPAddressFormat"}, {140, "HandshakeFailed"},
    {150, "TlsInitializationFailed"}, {151, "ConnectionClosed"},
    {160, "BufferTooSmall"},     {161, "ProxyAuthRequired"},
    {174, "GeneralFailure"},     {175, "InvalidSignature"},
    {178, "ServerError"},        {179, "TooManyElements"},
    {186, "DataTooLarge"},       {187, "InvalidPadding"},
    {193, "InvalidPack"},        {194, "UnsupportedPlatform"},
    {199, "DeviceNotOpen"},      {209, "SetNonBlockingFailed"},
    {210, "PacketTooLarge"},     {218, "ConnectionLost"},
    {221, "AdapterNotOpen"},
};

TEST(EngineError, ValuesCarryTheirNames) {
  for (const auto& row : kNamedValues) {
    SCOPED_TRACE(row.name);
    auto error = static_cast<EngineError>(row.value);
    EXPECT_EQ(errorName(error), row.name);
    // The label is copied into a std::string, because EXPECT_EQ on two const char* values would
    // compare pointers.
    EXPECT_EQ(std::string(errorLabel(error)), std::string("error.") + row.name);
  }
}

// An inclusive value range and the names it must hold.
struct GroupRow {
  const char* name;
  int first;
  int last;
  const char* names;  // in value order, one blank after each
};

// The engine's own groups: the names in between take the values in steps of
// one, so a name out of place shifts every value after it.
TEST(EngineError, OwnGroupsRunInStepsOfOne) {
  // The gaps between groups, such as 28..32 and 39..139, are not covered here; the distinct-names
  // test reaches them.
  const GroupRow rows[] = {
      {"control, connect and login", 1, 27,
       "NotInitialized AlreadyConnected NotConnected ConnectionFailed "
       "AuthenticationFailed DnsResolutionFailed SslHandshakeFailed "
       "SessionEstablishmentFailed AdapterConfigurationFailed Timeout NetworkError "
       "ProtocolError InvalidConfiguration InvalidState OutOfMemory OperationCancelled "
       "AuthFailed Rejected Cancelled MaxRetriesExceeded DeviceError ServerUnavailable "
       "HubNotFound UserNotFound AccessDenied CertificateError EncryptionError "},
      {"routing", 33, 38, "CommandFailed ParseError NotMacOS NoDefaultGateway InvalidAddress NoDevice "},
      {"TLS", 140, 150,
       "HandshakeFailed CertificateVerificationFailed CertificateExpired "
       "CertificateRevoked HostnameMismatch UnsupportedProtocol AlertReceived "
       "RecordOverflow BadCertificate InternalError TlsInitializationFailed "},
      {"connection and HTTP", 151, 160,
       "ConnectionClosed ConnectionRefused NetworkUnreachable ConnectionPending "
       "FastOpenAlreadyInProgress ResponseTooLarge InvalidResponse "
       "UnsupportedHttpVersion InvalidStatusCode BufferTooSmall "},
      {"proxy", 161, 174,
       "ProxyAuthRequired ProxyConnectionFailed RequestRejected RequestFailed "
       "IdentdFailed AuthMethodRejected UnsupportedAddressType UnsupportedVersion "
       "HostUnreachable TtlExpired CommandNotSupported AddressTypeNotSupported "
       "NotAllowed GeneralFailure "},
      {"protocol", 175, 178, "InvalidSignature InvalidHello SessionFailed ServerError "},
      {"Pack", 179, 186,
       "TooManyElements StringTooLong InvalidStringLength UnexpectedEof "
       "InvalidElementType TooManyValues TypeMismatch DataTooLarge "},
      {"cryptography and certificate login", 187, 193,
       "InvalidPadding InvalidBase64 InvalidCertificate InvalidPrivateKey SigningFailed "
       "EncodingFailed InvalidPack "},
      {"adapter and socket layer", 194, 209,
       "UnsupportedPlatform NotWindows WintunNotFound CreateAdapterFailed "
       "StartSessionFailed DeviceNotOpen ConfigureFailed OpenFailed SystemNotAvailable "
       "VersionNotSupported BlockingOperationInProgress SocketCreationFailed "
       "CtlInfoFailed ConnectFailed GetNameFailed SetNonBlockingFailed "},
      {"data path", 210, 221,
       "PacketTooLarge InterfaceConfigFailed InvalidPacket QueueFull TooManyConnections "
       "CompressionFailed TooManyBlocks DecompressionFailed ConnectionLost "
       "InvalidBlockSize UnreachableAddress AdapterNotOpen "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string actual;
    for (int value = row.first; value <= row.last; ++value) {
      // Each name is followed by one space, matching the expected text's trailing blanks. A
      // missing, extra or shifted name shows up as a text difference, and a value with no name
      // adds a lone space.
      actual += std::string(errorName(static_cast<EngineError>(value))) + " ";
    }
    EXPECT_EQ(actual, row.names);
  }
}

TEST(EngineError, EveryValueHasADistinctName) {
  std::set<std::string> seen;
  for (int value = 1; value <= kEngineErrorCount; ++value) {
    std::string name(errorName(static_cast<EngineError>(value)));
    EXPECT_FALSE(name.empty()) << value;
    // insert sets .second to false for a name already seen, which flags a duplicate.
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  // 0 and 222 sit just outside 1..221 and must give the empty name.
  EXPECT_EQ(errorName(static_cast<EngineError>(0)), "");
  EXPECT_EQ(errorName(static_cast<EngineError>(222)), "");
}

struct CodeRow {
  const char* name;
  EngineError error;
  ApiResultCode code;
};

TEST(EngineError, MapsOntoResultCodes) {
  // NotInitialized (1) and AuthFailed (17) sit just outside the table, and later groups such as
  // ConnectionClosed fall through to internal error.
  const CodeRow rows[] = {
      {"AlreadyConnected", EngineError::AlreadyConnected, VARNEL_ALREADY_CONNECTED},
      {"NotConnected", EngineError::NotConnected, VARNEL_NOT_CONNECTED},
      {"ConnectionFailed", EngineError::ConnectionFailed, VARNEL_CONNECTION_FAILED},
      {"AuthenticationFailed", EngineError::AuthenticationFailed, VARNEL_AUTH_FAILED},
      {"DnsResolutionFailed", EngineError::DnsResolutionFailed, VARNEL_DNS_FAILED},
      {"SslHandshakeFailed", EngineError::SslHandshakeFailed, VARNEL_PROTOCOL_ERROR},
      {"SessionEstablishmentFailed", EngineError::SessionEstablishmentFailed, VARNEL_SESSION_FAILED},
      {"AdapterConfigurationFailed", EngineError::AdapterConfigurationFailed, VARNEL_ADAPTER_FAILED},
      {"Timeout", EngineError::Timeout, VARNEL_TIMEOUT},
      {"NetworkError", EngineError::NetworkError, VARNEL_CONNECTION_FAILED},
      {"ProtocolError", EngineError::ProtocolError, VARNEL_PROTOCOL_ERROR},
      {"InvalidConfiguration", EngineError::InvalidConfiguration, VARNEL_INTERNAL_ERROR},
      {"InvalidState", EngineError::InvalidState, VARNEL_INTERNAL_ERROR},
      {"OutOfMemory", EngineError::OutOfMemory, VARNEL_OUT_OF_MEMORY},
      {"OperationCancelled", EngineError::OperationCancelled, VARNEL_OPERATION_CANCELLED},
      {"NotInitialized (below the table)", EngineError::NotInitialized, VARNEL_INTERNAL_ERROR},
      {"AuthFailed (just above it)", EngineError::AuthFailed, VARNEL_INTERNAL_ERROR},
      {"ConnectionClosed", EngineError::ConnectionClosed, VARNEL_INTERNAL_ERROR},
      {"AdapterNotOpen", EngineError::AdapterNotOpen, VARNEL_INTERNAL_ERROR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(apiResultCodeFor(row.error), row.code);
  }
}

}  // namespace
}  // namespace varnel
