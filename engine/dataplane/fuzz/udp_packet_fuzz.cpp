// Feeds arbitrary datagrams to the UDP fast path's packet opening, in the
// clear and sealed, through the counter window; and checks that any frame
// that fits a datagram comes back unchanged from sealing and opening.
// First byte: bit 0 sealed, bit 1 round trip of the rest as a frame (else
// the rest is a datagram); the next four bytes are the counter to send with,
// or for a datagram the highest counter taken before it.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/log.h"
#include "dataplane/udp_accel.h"
#include "dataplane/udp_accel_packet.h"
#include "platform/random_source.h"

namespace {

void silence(int32_t, const char*) {}

class FixedRandom final : public varnel::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0xA7); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnel::setLogCallback(&silence);
  if (size < 5) return 0;
  static varnel::UdpAccel accel;
  accel.clear();
  accel.use_encryption = data[0] & 0x01;
  accel.tx_key.fill(0x11);
  accel.rx_key = accel.tx_key;
  accel.tx_hmac_key.fill(0x22);
  accel.rx_hmac_key = accel.tx_hmac_key;
  const std::uint32_t counter = (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) |
                                (std::uint32_t{data[3]} << 8) | data[4];
  const std::span<const std::uint8_t> rest(data + 5, size - 5);
  varnel::UdpDrop why{};

  if (data[0] & 0x02) {
    FixedRandom random;
    auto length = varnel::buildDataPacket(accel, counter, rest, random);
    if (!length) {
      const bool too_long = accel.use_encryption
                                ? varnel::sealedCiphertextLength(rest.size()) > varnel::kUdpMaxCiphertext
                                : rest.size() > varnel::kUdpMaxPlainFrame;
      if (!too_long) std::abort();  // a frame that fits is never refused
      return 0;
    }
    if (*length > varnel::kUdpAccelBufferSize) std::abort();
    const std::vector<std::uint8_t> datagram(accel.tx_buf.begin(), accel.tx_buf.begin() + *length);
    auto opened = varnel::openDataPacket(accel, datagram, why);
    if (!opened || opened->counter != counter) std::abort();
    if (!std::equal(opened->frame.begin(), opened->frame.end(), rest.begin(), rest.end())) std::abort();
    return 0;
  }

  const std::vector<std::uint8_t> datagram(rest.begin(), rest.end());
  auto opened = varnel::openDataPacket(accel, datagram, why);
  if (opened) {
    if (opened->frame.size() > varnel::kUdpMaxPlainFrame) std::abort();
    std::uint32_t highest = counter;
    const bool taken = varnel::acceptUdpCounter(highest, opened->counter);
    if (opened->counter == 0) {
      if (!taken || highest != 0) std::abort();  // a server counting again from 0 is heard
    } else if (!taken) {
      if (highest != counter) std::abort();  // a refused counter changes nothing
    } else {
      if (highest != std::max(counter, opened->counter)) std::abort();
      std::uint32_t again = highest;
      if (!varnel::acceptUdpCounter(again, opened->counter) || again != highest) std::abort();  // duplicates too
    }
  }
  return 0;
}
