// SHA-0: one login's secure password, and bulk hashing for the per-byte cost.

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "auth/sha0.h"

namespace {

// Times one login's work: hashPassword from a password and a user name, then computeSecurePassword
// with a fixed 20-byte random. The inputs are the same on every iteration.
void BM_SecurePassword(benchmark::State& state) {
  std::array<std::uint8_t, 20> random{};
  random.fill(0x5C);
  for (auto _ : state) {
    const auto hash = varnel::hashPassword("correct horse battery staple", "someone");
    benchmark::DoNotOptimize(varnel::computeSecurePassword(hash, random));
  }
}
BENCHMARK(BM_SecurePassword);

// Hashes range(0) bytes per iteration. The bytes processed are iterations times that size, so
// throughput is reported at 64, 1500 and 65536 bytes.
void BM_Sha0Bulk(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(varnel::sha0(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha0Bulk)->Arg(64)->Arg(1500)->Arg(1 << 16);

}  // namespace
