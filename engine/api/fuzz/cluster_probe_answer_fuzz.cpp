// Feeds arbitrary bytes as the answer head of a cluster probe: whatever the
// server sends, the check answers without reading past what it was given.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "api/cluster_probe.h"
#include "base/log.h"

namespace {
void silence(int32_t, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnel::setLogCallback(&silence);
  // A copy of exactly the input's size, so a read past it is caught.
  const std::vector<std::uint8_t> answer(data, data + size);
  (void)varnel::clusterProbeAnswerMatches(answer, 200, 2);
  (void)varnel::clusterProbeAnswerMatches(answer, 200, 15);
  return 0;
}
