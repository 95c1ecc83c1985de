#pragma once

#include <array>
#include <cstdint>

namespace varnel {

using MacAddress = std::array<std::uint8_t, 6>;

}  // namespace varnel
