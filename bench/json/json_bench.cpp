// Decode and re-encode job-variables documents with the service codec: a realistic
// ~2 KB document (50 members, nested objects and lists) and a ~1 MB one.
#include <benchmark/benchmark.h>

#include <string>

#include "service/util/json/codec.h"

namespace {

// Builds the input once per benchmark and times the JSON codec on it, either decoding and encoding
// again, decoding alone, or running the check alone. Members cycle through five shapes by index,
// so 50 members hold ten of each, and index 6 becomes "field_6":223.500000. The count must be at
// least 1, because the closing "#project" member brings its own leading comma. The 2 KB benchmarks
// use the same text, so their figures compare directly.
std::string VariablesDocument(int members) {
  std::string doc = "{";
  for (int i = 0; i < members; ++i) {
    if (i) doc += ',';
    std::string key = "\"field_" + std::to_string(i) + "\":";
    switch (i % 5) {
      case 0: doc += key + "\"value text " + std::to_string(i) + "\""; break;
      case 1: doc += key + std::to_string(i * 37.25); break;
      case 2: doc += key + "{\"uid\":\"n-" + std::to_string(i) + "\",\"ok\":true,\"n\":" + std::to_string(i) + "}"; break;
      case 3: doc += key + "[1,2.5,\"x\",null,{\"k\":\"v\"}]"; break;
      default: doc += key + "\"中文 <tag> & more\""; break;
    }
  }
  doc += ",\"#project\":\"p-1\"}";
  return doc;
}

void RoundTrip(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    // A fresh value each time, so no iteration decodes into the result of the one before.
    vantrel::json::Value v;
    if (auto err = vantrel::json::Unmarshal(doc, &v)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    auto out = vantrel::json::Marshal(v);
    // Keeps the optimizer from dropping the encoding, whose result nothing else reads.
    benchmark::DoNotOptimize(out.value.data());
  }
  // Counts the input once per iteration, although each iteration both reads and writes a document.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

void BM_RoundTrip2KB(benchmark::State& state) {
  static const std::string doc = VariablesDocument(50);
  RoundTrip(state, doc);
}
BENCHMARK(BM_RoundTrip2KB);

void BM_RoundTrip1MB(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count.
  static const std::string doc = VariablesDocument(25000);
  RoundTrip(state, doc);
}
BENCHMARK(BM_RoundTrip1MB);

void BM_Decode2KB(benchmark::State& state) {
  static const std::string doc = VariablesDocument(50);
  for (auto _ : state) {
    vantrel::json::Value v;
    benchmark::DoNotOptimize(vantrel::json::Unmarshal(doc, &v));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Decode2KB);

// Check, as the worker runs it on every platform answer: the saved task's text.
void BM_Check2KB(benchmark::State& state) {
  static const std::string doc = VariablesDocument(50);
  for (auto _ : state) {
    vantrel::json::ObjectCheck check;
    benchmark::DoNotOptimize(vantrel::json::Unmarshal(doc, &check));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Check2KB);

}  // namespace

BENCHMARK_MAIN();
