/*
 * Builds the login request Pack for one kind of login and serializes it. Elements go in a fixed
 * order: the method, hub, user, auth type and that kind's credential; then client information;
 * then node information unless the login is anonymous; then a random-length random "pencore"
 * block. PackAdder collects the result of every add, so one failed add turns the whole build into
 * OutOfMemory. The plain-password kind gets an all-zero unique id, UDP protocol version 1 and no
 * UDP recovery. serializeLoginPack wipes the built Pack once the bytes exist, so the credential
 * lives only in the returned buffer.
 */
#include "auth/login_pack.h"

#include <new>
#include <stdexcept>

#include <openssl/crypto.h>

namespace varnel {
namespace {

constexpr std::size_t kUniqueIdSize = 20;
constexpr std::size_t kIpv6Size = 16;

// Adds elements in order and remembers whether every add worked; a failed
// add makes the whole Pack fail, so the rest are skipped.
class PackAdder {
 public:
  explicit PackAdder(Pack& pack) : pack_(pack) {}
  void str(std::string_view name, std::string_view text) { keep(pack_.addStr(name, text)); }
  void integer(std::string_view name, std::uint32_t value) { keep(pack_.addInt(name, value)); }
  void flag(std::string_view name, bool value) { integer(name, value ? 1u : 0u); }
  void data(std::string_view name, std::span<const std::uint8_t> bytes) { keep(pack_.addData(name, bytes)); }
  void ip4(std::string_view name, std::uint32_t address) { keep(pack_.addIp4(name, address)); }
  // Null keys add nothing. Otherwise the 32-byte key block goes to addUdpAccelerationFields as a
  // fixed-size span.
  void udpOffer(const UdpAccelKeyBlock* keys) {
    if (keys == nullptr) return;
    keep(addUdpAccelerationFields(pack_, std::span<const std::uint8_t, 32>(*keys)));
  }
  bool ok() const { return ok_; }

 private:
  // ok_ only ever goes from true to false, so the first failure decides the outcome.
  void keep(const Status& status) {
    if (ok_ && !status) ok_ = false;
  }
  Pack& pack_;
  bool ok_ = true;
};

// The block layout a kind uses; the ticket login sends the password kind's
// blocks with the connected server's address.
bool isPlain(LoginAuthType kind) { return kind == LoginAuthType::plain_password; }
bool hasClientGreeting(LoginAuthType kind) { return kind != LoginAuthType::certificate; }
bool hasNodeInfo(LoginAuthType kind) { return kind != LoginAuthType::anonymous; }
bool hasNodeUniqueId(LoginAuthType kind) { return kind != LoginAuthType::certificate; }
bool sendsServerAddress(LoginAuthType kind) { return kind != LoginAuthType::password; }

// Each call for a kind other than plain draws a new random id. The "unique_id" and "UniqueId"
// elements therefore carry different values.
std::array<std::uint8_t, kUniqueIdSize> uniqueIdFor(LoginAuthType kind, RandomSource& random) {
  std::array<std::uint8_t, kUniqueIdSize> id{};
  if (!isPlain(kind)) random.fill(id);
  return id;
}

void addHead(PackAdder& add, const LoginPackInput& in) {
  add.str("method", "login");
  add.str("hubname", in.hub);
  // Anonymous logins always send "anonymous", whatever username was supplied.
  add.str("username", in.kind == LoginAuthType::anonymous ? std::string_view("anonymous") : in.username);
  // The enum's numeric value is sent as is, so the order of the LoginAuthType values is part of
  // the request format.
  add.integer("authtype", static_cast<std::uint32_t>(in.kind));
  switch (in.kind) {
    case LoginAuthType::anonymous:
      break;
    case LoginAuthType::password:
      add.data("secure_password", in.secure_password);
      break;
    case LoginAuthType::plain_password:
      add.str("password", in.password);
      break;
    case LoginAuthType::certificate:
      add.data("cert", in.cert_der);
      add.data("sign", in.signature);
      break;
    case LoginAuthType::ticket:
      add.data("ticket", in.ticket);
      break;
  }
}

void addClientInfo(PackAdder& add, const LoginPackInput& in) {
  const LoginSettings& s = *in.settings;
  const std::string_view client_str = identityClientStr(s.identity);
  const std::uint32_t client_ver = identityClientVer(s.identity);
  const std::uint32_t client_build = identityClientBuild(s.identity);
  const bool udp = in.udp_acceleration;
  const bool plain = isPlain(in.kind);

  add.str("client_str", client_str);
  add.integer("client_ver", client_ver);
  add.integer("client_build", client_build);
  add.integer("protocol", 0);
  if (hasClientGreeting(in.kind)) {
    add.str("hello", client_str);
    add.integer("version", client_ver);
    add.integer("build", client_build);
    add.integer("client_id", 0);
  }
  // These echo the caller's settings; the server's answer may override them later through
  // applyServerPolicy.
  add.integer("max_connection", s.max_connections);
  add.flag("use_encrypt", s.use_encrypt);
  add.flag("use_compress", s.use_compress);
  add.flag("half_connection", s.half_connection);
  add.integer("require_bridge_routing_mode", 0);
  add.integer("require_monitor_mode", 0);
  add.flag("qos", s.qos);
  add.flag("support_bulk_on_rudp", udp);
  add.flag("support_hmac_on_bulk_of_rudp", udp);
  // Plain-password logins never claim UDP recovery, even when UDP acceleration is on.
  add.flag("support_udp_recovery", plain ? false : udp);
  add.data("unique_id", uniqueIdFor(in.kind, *in.random));
  // With no UDP this is 0, with plain-password UDP it is 1, and with any other kind it is 2.
  add.integer("rudp_bulk_max_version", !udp ? 0u : plain ? 1u : 2u);
  // Keys are offered only when UDP is on and the kind is not plain password; null keys still add
  // nothing.
  if (udp && offersUdpKeys(in.kind)) add.udpOffer(in.udp_keys);
}

void addNodeInfo(PackAdder& add, const LoginPackInput& in) {
  const LoginSettings& s = *in.settings;
  const std::array<std::uint8_t, kIpv6Size> zero16{};
  const bool with_server = sendsServerAddress(in.kind);

  add.str("ClientProductName", identityClientStr(s.identity));
  add.str("ServerProductName", "");
  add.str("ClientOsName", identityOsName(s.identity));
  add.str("ClientOsVer", identityOsVersion(s.identity));
  add.str("ClientOsProductId", "");
  add.str("ClientHostname", identityClientHostname(s.identity));
  // The password kind sends an empty host and a zero address. Every other kind that reaches here
  // sends the connected server's host and address.
  add.str("ServerHostname", with_server ? in.server_host_text : std::string_view());
  add.str("ProxyHostname", "");
  // The certificate kind sends no node unique id.
  if (hasNodeUniqueId(in.kind)) add.data("UniqueId", uniqueIdFor(in.kind, *in.random));
  add.integer("ClientProductVer", identityClientVer(s.identity));
  add.integer("ClientProductBuild", identityClientBuild(s.identity));
  add.integer("ServerProductVer", 0);
  add.integer("ServerProductBuild", 0);
  add.ip4("ClientIpAddress", 0);
  add.data("ClientIpAddress6", zero16);
  add.integer("ClientPort", 0);
  add.ip4("ServerIpAddress", with_server ? in.server_ip : 0u);
  add.data("ServerIpAddress6", zero16);
  add.integer("ServerPort2", 0);
  add.ip4("ProxyIpAddress", 0);
  add.data("ProxyIpAddress6", zero16);
  add.integer("ProxyPort", 0);
  add.integer("V_IsWindows", 0);
  add.integer("V_IsNT", 0);
  add.integer("V_IsServer", 0);
  add.integer("V_IsBeta", 0);
  add.integer("V_VerMajor", 14);
  add.integer("V_VerMinor", 0);
  add.integer("V_Build", 0);
  add.integer("V_ServicePack", 0);
  add.str("V_Title", identityOsTitle(s.identity));
}

void addPadding(PackAdder& add, const LoginPackInput& in) {
  // The length is uniform from 0 to the identity's maximum, inclusive.
  const std::uint64_t length = drawUniform(*in.random, identityPencoreMax(in.settings->identity));
  std::vector<std::uint8_t> padding(static_cast<std::size_t>(length));
  in.random->fill(padding);
  add.data("pencore", padding);
}

}  // namespace

bool offersUdpKeys(LoginAuthType kind) { return !isPlain(kind); }

// Copies only the settings the login Pack sends; the server's answer is not applied here.
LoginSettings loginSettingsOf(const ClientConfig& config) {
  LoginSettings settings;
  settings.identity = config.identity;
  settings.max_connections = config.max_connections;
  settings.half_connection = config.half_connection;
  settings.qos = config.qos;
  settings.use_encrypt = config.use_encrypt;
  settings.use_compress = config.use_compress;
  return settings;
}

// No identity means no options, which leaves the request path and content type at their defaults.
std::optional<HttpRequestOptions> requestOptionsOf(const std::optional<ClientIdentity>& identity) {
  if (!identity) return std::nullopt;
  HttpRequestOptions options;
  options.pack_request_path = identity->pack_request_path;
  options.pack_content_type = identity->pack_content_type;
  options.signature_request_path = identity->signature_request_path;
  options.signature_content_type = identity->signature_content_type;
  options.signature_body = identity->signature_body;
  return options;
}

std::uint64_t drawUniform(RandomSource& random, std::uint64_t max) {
  // Here max + 1 would wrap to 0, so the full 64-bit draw is returned directly.
  if (max == UINT64_MAX) return random.nextU64();
  const std::uint64_t range = max + 1;
  // Values from the incomplete last stretch are drawn again, so every
  // length is equally likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % range);
  for (;;) {
    const std::uint64_t value = random.nextU64();
    if (value < limit) return value % range;
  }
}

Result<Pack> buildLoginPack(const LoginPackInput& input) {
  try {
    Pack pack;
    PackAdder add(pack);
    addHead(add, input);
    addClientInfo(add, input);
    // Anonymous logins carry no node information.
    if (hasNodeInfo(input.kind)) addNodeInfo(add, input);
    addPadding(add, input);
    // Any failed add, such as one reporting no memory, turns the whole build into OutOfMemory; a
    // partly built Pack is never returned.
    if (!add.ok()) return EngineError::OutOfMemory;
    return pack;
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  } catch (const std::length_error&) {
    return EngineError::OutOfMemory;
  }
}

Result<std::vector<std::uint8_t>> serializeLoginPack(const LoginPackInput& input) {
  Result<Pack> pack = buildLoginPack(input);
  if (!pack) return pack.error();
  Result<std::vector<std::uint8_t>> bytes = pack->serialize();
  // The Pack held the credential; only the serialized copy stays.
  pack->wipeValues();
  // A serialize failure is reported as OutOfMemory; the built Pack has already been wiped either
  // way.
  if (!bytes) return EngineError::OutOfMemory;
  return bytes;
}

}  // namespace varnel
