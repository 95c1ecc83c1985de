// Pack serialize and parse: a login-sized Pack, one with a large data value,
// and one with many elements (where name lookup dominates).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "transport/pack.h"

namespace {

using varnel::Pack;

// Builds a Pack of about login size: a handful of string, integer, IPv4, 64-bit and Unicode-string
// elements, thirty generated string fields, and two data values of 20 and 600 bytes.
Pack loginSizedPack() {
  Pack pack;
  std::vector<std::uint8_t> twenty(20, 0x5A);
  (void)pack.addStr("method", "login");
  (void)pack.addStr("hubname", "VPN");
  (void)pack.addStr("username", "user");
  (void)pack.addInt("authtype", 1);
  (void)pack.addData("secure_password", twenty);
  (void)pack.addInt("protocol", 0);
  (void)pack.addStr("hello", "Varnel VPN Client");
  (void)pack.addInt("version", 444);
  (void)pack.addInt("build", 9807);
  // Adds field_0 through field_29, so here it is the number of elements, not the size of the
  // values, that grows the Pack.
  for (int i = 0; i < 30; ++i) (void)pack.addStr("field_" + std::to_string(i), "value of field " + std::to_string(i));
  (void)pack.addIp4("ClientIpAddress", 0x0100007F);
  (void)pack.addInt64("ClientTime", 1797403794000ULL);
  (void)pack.addUniStr("ClientHostname", "tolv-client");
  (void)pack.addData("pencore", std::vector<std::uint8_t>(600, 0x11));
  return pack;
}

// Holds one data element of 1 << 20 = 1,048,576 bytes, so the timing is dominated by moving that
// one value rather than by handling elements.
Pack largeDataPack() {
  Pack pack;
  (void)pack.addData("blob", std::vector<std::uint8_t>(1 << 20, 0x42));
  return pack;
}

Pack manyElementsPack() {
  Pack pack;
  // Adds 20000 integer elements, element_0 to element_19999, each holding its own index.
  for (int i = 0; i < 20000; ++i) (void)pack.addInt("element_" + std::to_string(i), static_cast<std::uint32_t>(i));
  return pack;
}

// The Pack is built once before the timed loop, so only serialize is measured; BENCHMARK_CAPTURE
// supplies make, which picks the Pack's shape.
void serializeBench(benchmark::State& state, Pack (*make)()) {
  const Pack pack = make();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = pack.serialize();
    // Every iteration serializes the same Pack, so the last size stands for all of them in the
    // byte rate below.
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void parseBench(benchmark::State& state, Pack (*make)()) {
  // The wire form is produced once outside the loop, so only Pack::parse is timed; value() unwraps
  // the result of serialize.
  const auto wire = make().serialize().value();
  for (auto _ : state) {
    auto parsed = Pack::parse(wire);
    benchmark::DoNotOptimize(parsed.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

void findBench(benchmark::State& state) {
  const Pack pack = manyElementsPack();
  int i = 0;
  for (auto _ : state) {
    // i++ % 20000 walks indices 0 to 19999 and then wraps, so the 20001st iteration looks up index
    // 0 again; the key is built inside the loop, so building the string is part of the timing.
    benchmark::DoNotOptimize(pack.findElement("ELEMENT_" + std::to_string(i++ % 20000)));
  }
}

// Each capture registers a benchmark named after the function and the label, such as
// serializeBench/login, and passes the factory as its extra argument.
BENCHMARK_CAPTURE(serializeBench, login, &loginSizedPack);
BENCHMARK_CAPTURE(parseBench, login, &loginSizedPack);
BENCHMARK_CAPTURE(serializeBench, large_data, &largeDataPack);
BENCHMARK_CAPTURE(parseBench, large_data, &largeDataPack);
BENCHMARK_CAPTURE(serializeBench, many_elements, &manyElementsPack);
BENCHMARK_CAPTURE(parseBench, many_elements, &manyElementsPack);
BENCHMARK(findBench);

}  // namespace
