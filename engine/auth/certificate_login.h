// The certificate login: the user name from the certificate's common name,
// the certificate in DER form and a SHA-256 signature over the server
// random, in the certificate form of the login Pack.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/login_pack.h"
#include "base/result.h"

namespace varnel {

inline constexpr std::string_view kCertificateFallbackUser = "certificate_user";

// The first common name of the first certificate in the PEM text, at most
// 255 bytes; "certificate_user" when it cannot be read or is empty.
std::string certificateUserName(std::span<const std::uint8_t> cert_pem);

struct CertificateLoginInput {
  std::span<const std::uint8_t> cert_pem;
  std::span<const std::uint8_t> key_pem;
  std::string_view hub;
  std::span<const std::uint8_t> server_random;  // 20 bytes
  std::uint32_t server_ip = 0;
  std::string_view host_text;
  bool udp_acceleration = false;
  const UdpAccelKeyBlock* udp_keys = nullptr;
  const LoginSettings* settings = nullptr;
  RandomSource* random = nullptr;
};

// The serialized login Pack, or InvalidCertificate, EncodingFailed,
// InvalidPrivateKey, SigningFailed or OutOfMemory. Each failure but
// OutOfMemory logs one error line, "Certificate login failed: " and what of
// the certificate or its key cannot be used.
Result<std::vector<std::uint8_t>> buildCertificateAuthPack(const CertificateLoginInput& input);

}  // namespace varnel
