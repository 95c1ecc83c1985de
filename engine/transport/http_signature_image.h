#pragma once

// The image the client uploads first on every fresh connection; the servers
// of the protocol expect a GIF of exactly this length as the body.

#include <cstddef>
#include <cstdint>
#include <span>

namespace varnel {

inline constexpr std::size_t kSignatureImageSize = 1411;

std::span<const std::uint8_t> signatureImage();

}  // namespace varnel
