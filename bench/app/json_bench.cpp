// Reading JSON objects with many members: the cost per member must not grow
// with the object's size. A flat object with n keys, in the compact form the
// stores write, and one that repeats every key once (the later value wins).
// Each is fitted to O(n): a small RMS and a steady bytes_per_second across
// the sizes show that reading is linear (a reader that searches its members
// for every new key fits badly and slows down by the size). The same text
// read keeping its source text, as the preference store reads its file.
//
// Removing 100 members from an object of n: fitted to O(1), the time per
// removal must not grow with n (rebuilding the key index on every removal
// made 100 removals cost 8.5 s at 100k keys).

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

void readObject(benchmark::State& state, bool repeated, bool keepSourceText = false) {
  const int keys = static_cast<int>(state.range(0));
  const QByteArray text = objectText(keys, repeated);
  for (auto _ : state) {
    app::json::ParseDetails details;
    details.keepSourceText = keepSourceText;
    std::optional<app::json::Value> value = app::json::parseUtf8(text, nullptr, &details);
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
void BM_ReadObjectKeepingItsText(benchmark::State& state) { readObject(state, false, true); }

BENCHMARK(BM_ReadObjectOfDistinctKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);
BENCHMARK(BM_ReadObjectOfRepeatedKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);
BENCHMARK(BM_ReadObjectKeepingItsText)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);

// 100 members removed, spread over the object, from a fresh copy each time
// (the copy, untimed, bounds how many runs are worth making).
void BM_Remove100Members(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  app::json::Object object;
  for (int n = 0; n < keys; ++n) object.insert(QStringLiteral("key%1").arg(n), n);
  QStringList removed;
  for (int n = 0; n < 100; ++n) removed << QStringLiteral("key%1").arg(static_cast<long long>(n) * keys / 100);
  for (auto _ : state) {
    state.PauseTiming();
    app::json::Object copy = object;
    state.ResumeTiming();
    for (const QString& key : std::as_const(removed)) benchmark::DoNotOptimize(copy.remove(key));
    state.PauseTiming();
    copy = app::json::Object();
    state.ResumeTiming();
  }
  state.SetComplexityN(keys);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}

BENCHMARK(BM_Remove100Members)
    ->RangeMultiplier(8)
    ->Range(1 << 10, 1 << 20)
    ->Iterations(30)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::o1);

}  // namespace
