// Reading JSON objects with many members: the cost per member must not grow
// with the object's size. A flat object with n keys, in the compact form the
// stores write, and one that repeats every key once (the later value wins).
// Each is fitted to O(n): a small RMS and a steady bytes_per_second across
// the sizes show that reading is linear (a reader that searches its members
// for every new key fits badly and slows down by the size).

#include <benchmark/benchmark.h>

#include <QByteArray>

#include "core/ordered_json.h"

namespace {

// {"key0":0,"key1":1,...}, and with `repeated` every key a second time.
QByteArray objectText(int keys, bool repeated) {
  QByteArray text = "{";
  for (int pass = 0; pass < (repeated ? 2 : 1); ++pass) {
    for (int n = 0; n < keys; ++n) {
      if (text.size() > 1) text += ',';
      text += "\"key" + QByteArray::number(n) + "\":" + QByteArray::number(pass * keys + n);
    }
  }
  text += '}';
  return text;
}

void readObject(benchmark::State& state, bool repeated) {
  const int keys = static_cast<int>(state.range(0));
  const QByteArray text = objectText(keys, repeated);
  for (auto _ : state) {
    std::optional<app::json::Value> value = app::json::parseUtf8(text);
    if (!value || value->toObject().size() != keys) {
      state.SkipWithError("the object did not read back");
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetComplexityN(keys);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.size());
}

void BM_ReadObjectOfDistinctKeys(benchmark::State& state) { readObject(state, false); }
void BM_ReadObjectOfRepeatedKeys(benchmark::State& state) { readObject(state, true); }

BENCHMARK(BM_ReadObjectOfDistinctKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);
BENCHMARK(BM_ReadObjectOfRepeatedKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);

}  // namespace
