// Feeds arbitrary bytes to Pack.parse. Whatever parses must serialize, and
// the serialized form must parse back to the same elements and serialize to
// the same bytes again.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/log.h"
#include "transport/pack.h"

namespace {

// Discards log lines so they do not flood the fuzzer's output.
void silence(int32_t, const char*) {}

// Compares elements in order by name, type and value count, then each value as bytes or as a
// number as isBytesType decides.
bool sameElements(const varnel::Pack& a, const varnel::Pack& b) {
  if (a.elements().size() != b.elements().size()) return false;
  for (std::size_t i = 0; i < a.elements().size(); ++i) {
    const auto& x = a.elements()[i];
    const auto& y = b.elements()[i];
    if (x.name() != y.name() || x.type() != y.type() || x.valueCount() != y.valueCount()) return false;
    for (std::size_t v = 0; v < x.valueCount(); ++v) {
      if (varnel::isBytesType(x.type())) {
        const auto p = x.bytesAt(v);
        const auto q = y.bytesAt(v);
        if (!std::equal(p.begin(), p.end(), q.begin(), q.end())) return false;
      } else if (x.numberAt(v) != y.numberAt(v)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// Any abort is reported to the fuzzer as a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnel::setLogCallback(&silence);
  auto parsed = varnel::Pack::parse(std::span<const std::uint8_t>(data, size));
  // Input that does not parse is an expected outcome, not a failure.
  if (!parsed) return 0;

  auto bytes = parsed->serialize();
  if (!bytes) std::abort();
  auto again = varnel::Pack::parse(*bytes);
  // Round-trip: the serialized form must parse back to equal elements.
  if (!again || !sameElements(*parsed, *again)) std::abort();
  auto bytes_again = again->serialize();
  if (!bytes_again || *bytes_again != *bytes) std::abort();

  for (const auto& element : parsed->elements()) {
    // Compares addresses, so findElement must return this exact element, not an equal one with the
    // same name.
    if (parsed->findElement(element.name()) != &element) std::abort();
  }
  return 0;
}
