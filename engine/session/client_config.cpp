/*
 * Answers each identity field of the configuration with its stored value or, when the identity
 * block or that field is absent, the matching default constant. One template, fieldOr, does the
 * lookup through a pointer to the field's member. The twelve readers differ only in which field
 * and which default they pass it.
 */
#include "session/client_config.h"

namespace varnel {
namespace {

// The result has the fallback's type D. For text fields it is a std::string_view into the block's
// own string, so it stays valid only until that field is replaced or the block goes. For numbers
// it is a plain copy.
template <typename T, typename D>
auto fieldOr(const std::optional<ClientIdentity>& identity, std::optional<T> ClientIdentity::*field, D fallback) {
  // Both the block and the field must be present; a present block with this field unset still
  // yields the fallback.
  if (identity && ((*identity).*field).has_value()) return static_cast<D>(*((*identity).*field));
  return fallback;
}

}  // namespace

std::string_view identityClientStr(const std::optional<ClientIdentity>& identity) {
  return fieldOr(identity, &ClientIdentity::client_str, kDefaultClientStr);
}
std::string_view identityOsName(const std::optional<ClientIdentity>& identity) {
  return fieldOr(identity, &ClientIdentity::os_name, kDefaultOsName);
}
std::string_view identityOsVersion(const std::optional<ClientIdentity>& identity) {
  return fieldOr(identity, &ClientIdentity::os_version, kDefaultOsVersion);
}
std::string_view identityOsTitle(const std::optional<ClientIdentity>& identity) {
  return fieldOr(identity, &ClientIdentity::os_title, kDefaultOsTitle);
}
std::string_view identityPackRequestPath(const std::optional<ClientIdentity>& identity) {
  return fieldOr(identity, &ClientIdentity::pack_request_path, kDefaultPackRequestPath);
}
std::string_view identitySignatureRequestPath(const std::optional<ClientIdentity>& identity) {
  return fieldOr(identity, &ClientIdentity::signature_request_path, kDefaultSignatureRequestPath);
}
std::string_view identitySignatureContentType(const std::optional<ClientIdentity>& identity) {
  return fieldOr(identity, &ClientIdentity::signature_content_type, kDefaultSignatureContentType);
}
std::string_view identityPackContentType(const std::optional<ClientIdentity>& identity) {
  return fieldOr(identity, &ClientIdentity::pack_content_type, kDefaultPackContentType);
}
std::uint64_t identityPencoreMax(const std::optional<ClientIdentity>& identity) {
  return fieldOr(identity, &ClientIdentity::pencore_max, kDefaultPencoreMax);
}
std::string_view identityClientHostname(const std::optional<ClientIdentity>& identity) {
  return fieldOr(identity, &ClientIdentity::client_hostname, kDefaultClientHostname);
}
std::uint32_t identityClientVer(const std::optional<ClientIdentity>& identity) {
  return fieldOr(identity, &ClientIdentity::client_ver, kDefaultClientVer);
}
std::uint32_t identityClientBuild(const std::optional<ClientIdentity>& identity) {
  return fieldOr(identity, &ClientIdentity::client_build, kDefaultClientBuild);
}

}  // namespace varnel
