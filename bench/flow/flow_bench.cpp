// Path lookups over job variables with vantrel::flow::Lookup, beside simdjson On-Demand answering the
// same paths on the same text in the same run, on a ~2 KB and a ~1 MB document;
// vantrel::flow::ConvertVariable of a step configuration holding 30 placeholders over each, on the
// variables' written text and on their decoded value;
// vantrel::flow::FindExtra answering the time and a field of a ~2 KB platform record (the
// in-memory platform decodes the stored answer into the record on every call, as the API client
// decodes each answer); and the lookup in that record alone, on its written text and on the value.
//
// simdjson gets its input already padded (the copy it needs is not timed) and reuses one
// parser, which is how it is meant to be used; both sides hand back the value they found as
// an owned text or number.
#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/flow/find_extra.h"
#include "service/flow/lookup.h"
#include "service/flow/template.h"
#include "service/flow/variables.h"
#include "service/util/context/context.h"
#include "service/util/json/codec.h"
#include "service/util/json/value.h"

namespace {

// One element of a list of order lines.
std::string Item(int i) {
  return "{\"sku\":\"SKU-" + std::to_string(100000 + i) + "\",\"name\":\"part \\\"" + std::to_string(i) +
         "\\\" 规格\",\"qty\":" + std::to_string(i % 9 + 1) + ",\"price\":" + std::to_string(i * 3.75) +
         ",\"tags\":[\"a\",\"b\"],\"meta\":{\"ok\":true,\"note\":null}}";
}

// One record of a long approval history.
std::string HistoryEntry(int i) {
  return "{\"step\":" + std::to_string(i) + ",\"by\":\"user-" + std::to_string(i % 97) +
         "\",\"at\":\"2024-05-01T10:00:00Z\",\"comment\":\"looks fine, {see} [ticket] #" + std::to_string(i) +
         "\",\"flags\":[1,2,3]}";
}

// A variables document: a few early members, a history of history_len records, the order
// (deep path), items_len order lines, and a last member. history_len and items_len set the size.
std::string Variables(int history_len, int items_len) {
  std::string d = "{\"processId\":\"proc-7\",\"status\":\"pending\",\"#project\":\"p-1\",\"history\":[";
  for (int i = 0; i < history_len; ++i) d += (i ? "," : "") + HistoryEntry(i);
  d += "],\"order\":{\"id\":\"o-42\",\"amount\":1234.5,\"customer\":{\"name\":\"Li Lei\",\"email\":\"li@example.com\","
       "\"address\":{\"street\":\"1 Main Rd\",\"city\":\"Shanghai\",\"zip\":\"200000\"}},\"currency\":\"CNY\"},";
  d += "\"items\":[";
  for (int i = 0; i < items_len; ++i) d += (i ? "," : "") + Item(i);
  d += "],\"approver\":{\"name\":\"Han Meimei\",\"level\":3},\"requestedAt\":\"2024-05-01\",\"zz_last\":\"done\"}";
  return d;
}

const std::string& Small() {
  static const std::string doc = Variables(4, 10);
  return doc;
}

const std::string& Large() {
  static const std::string doc = [] {
    const int n = 4300;  // about 1 MB in all
    return Variables(n, n);
  }();
  return doc;
}

struct PathCase {
  const char* name;
  const char* path;     // ours
  const char* pointer;  // the same path as a JSON Pointer
};

const PathCase kPaths[] = {
    {"shallow", "status", "/status"},
    {"deep", "order.customer.address.city", "/order/customer/address/city"},
    {"late", "zz_last", "/zz_last"},
    {"index", "items.7.sku", "/items/7/sku"},
};

void OurLookup(benchmark::State& state, const std::string* doc, const PathCase* pc) {
  for (auto _ : state) {
    vantrel::flow::LookupResult r = vantrel::flow::Lookup(*doc, pc->path);
    if (!r.Exists()) {
      state.SkipWithError("path not found");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc->size()));
}

// The value at pointer as an owned text, or false.
bool SimdLookup(simdjson::ondemand::parser& parser, const simdjson::padded_string& doc, std::string_view pointer,
                std::string* out, double* num) {
  using namespace simdjson;
  ondemand::document d;
  if (parser.iterate(doc).get(d)) return false;
  ondemand::value v;
  if (d.at_pointer(pointer).get(v)) return false;
  ondemand::json_type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case ondemand::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      out->assign(s);
      return true;
    }
    case ondemand::json_type::number: return !v.get_double().get(*num);
    case ondemand::json_type::object: {
      ondemand::object o;
      std::string_view raw;
      if (v.get_object().get(o) || o.raw_json().get(raw)) return false;
      out->assign(raw);
      return true;
    }
    case ondemand::json_type::array: {
      ondemand::array a;
      std::string_view raw;
      if (v.get_array().get(a) || a.raw_json().get(raw)) return false;
      out->assign(raw);
      return true;
    }
    default: {
      std::string_view raw = v.raw_json_token();
      out->assign(raw);
      return true;
    }
  }
}

void SimdjsonLookup(benchmark::State& state, const std::string* text, const PathCase* pc) {
  simdjson::padded_string doc(*text);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    std::string out;
    double num = 0;
    if (!SimdLookup(parser, doc, pc->pointer, &out, &num)) {
      state.SkipWithError("simdjson: path not found");
      return;
    }
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(num);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text->size()));
}

// A node record as the platform answers it: a few fields, attributes, and a list of readings
// that makes it about 2 KB.
std::string NodeRecord() {
  std::string r = "{\"_id\":\"n-1\",\"name\":\"pump station 7\",\"uid\":\"n-1\",\"attributes\":{\"model\":\"KX-200\","
                  "\"location\":{\"site\":\"east\",\"city\":\"Suzhou\",\"floor\":3}},\"readings\":[";
  for (int i = 0; i < 40; ++i) {
    r += (i ? "," : "") + std::string("{\"at\":\"2024-05-01T10:") + std::to_string(10 + i) + ":00Z\",\"value\":" +
         std::to_string(i * 1.25) + "}";
  }
  r += "],\"status\":\"online\"}";
  return r;
}

// Answers every node with one stored record, decoded on each call as the platform's answer is
// decoded; records nothing, so a long run does not grow. Every other call is refused.
class NodePlatform final : public vantrel::flow::Platform {
 public:
  explicit NodePlatform(std::string record) : record_(std::move(record)) {}
  vantrel::errors::Result<vantrel::json::Object> FindRecord(const vantrel::context::Context&, std::string_view,
                                                            vantrel::flow::Table table, const std::string&) override {
    if (table != vantrel::flow::Table::kNode) return {{}, Refused()};
    vantrel::json::Object record;
    if (auto err = vantrel::json::Unmarshal(record_, &record)) return {{}, err};
    return {std::move(record), {}};
  }
  vantrel::errors::Result<vantrel::flow::Task> FindTask(const vantrel::context::Context&, std::string_view,
                                                        int64_t) override {
    return {vantrel::flow::Task::kMissing, Refused()};
  }
  vantrel::errors::Error SaveTask(const vantrel::context::Context&, std::string_view,
                                  const vantrel::json::Value&) override {
    return Refused();
  }
  vantrel::errors::Result<std::optional<vantrel::flow::SystemVariable>> FindSystemVariable(
      const vantrel::context::Context&, std::string_view, const std::string&) override {
    return {std::nullopt, Refused()};
  }

 private:
  static vantrel::errors::Error Refused() { return vantrel::errors::Error::Make("not in this benchmark"); }
  const std::string record_;
};

// A typical step configuration: 30 placeholders, some standing alone (typed values), some
// inside longer texts, a few repeated.
const char* kConfig = R"({
  "method": "POST",
  "url": "https://erp.example.com/api/${#project}/orders/${order.id}",
  "headers": {"X-Process": "${processId}", "X-Customer": "${order.customer.email}", "Accept": "application/json"},
  "body": {
    "orderId": "${order.id}",
    "amount": "${order.amount}",
    "currency": "${order.currency}",
    "customer": {"name": "${order.customer.name}", "city": "${order.customer.address.city}",
                 "zip": "${order.customer.address.zip}", "street": "${order.customer.address.street}"},
    "lines": [
      {"sku": "${items.0.sku}", "qty": "${items.0.qty}", "price": "${items.0.price}"},
      {"sku": "${items.1.sku}", "qty": "${items.1.qty}", "price": "${items.1.price}"},
      {"sku": "${items.2.sku}", "qty": "${items.2.qty}", "price": "${items.2.price}"}
    ],
    "approver": "${approver}",
    "level": "${approver.level}",
    "note": "Order ${order.id} for ${order.customer.name} (${order.customer.address.city}) is ${status}",
    "requested": "${requestedAt}",
    "project": "${#project}",
    "state": "${zz_last}",
    "firstTags": "${items.0.tags}"
  },
  "timeoutSeconds": 30,
  "retry": true
})";

int CountPlaceholders(std::string_view s) {
  int n = 0;
  for (size_t p = s.find("${"); p != std::string_view::npos; p = s.find("${", p + 2)) ++n;
  return n;
}

vantrel::json::Value ParsedConfig() {
  vantrel::json::Value config;
  if (auto err = vantrel::json::Unmarshal(kConfig, &config)) {
    std::fprintf(stderr, "config: %s\n", err.message().c_str());
    std::abort();
  }
  return config;
}

// The conversion as the pipeline runs it: over the variables decoded and written back once,
// walking the value (onValue) or scanning the written text (the text alone).
void Convert(benchmark::State& state, const std::string* doc, bool onValue) {
  const vantrel::json::Value config = ParsedConfig();
  // Every path is in the variables, so the platform is never asked.
  NodePlatform platform(NodeRecord());
  const auto ctx = vantrel::context::Context::Background();
  vantrel::json::Value value;
  if (auto err = vantrel::json::Unmarshal(*doc, &value)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  const std::string text = vantrel::json::Marshal(value).value;
  const vantrel::flow::Variables variables = onValue ? vantrel::flow::Variables(value, text) : vantrel::flow::Variables(text);
  // The parsed configuration is shared by every job of its step: each conversion only reads it.
  for (auto _ : state) {
    auto r = vantrel::flow::ConvertVariable(ctx, platform, variables, config);
    if (r.err) {
      state.SkipWithError(r.err.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r.value);
  }
  state.counters["placeholders"] = CountPlaceholders(kConfig);
  state.counters["vars_bytes"] = static_cast<double>(text.size());
}

// The variables that refer to the node.
const char* kNodeVariables = R"({"#project":"p-1","order":{"#$node":{"id":"n-1","_tableName":"node"}}})";


void FindExtraBench(benchmark::State& state, const char* path) {
  NodePlatform platform(NodeRecord());
  const auto ctx = vantrel::context::Context::Background();
  for (auto _ : state) {
    auto r = vantrel::flow::FindExtra(ctx, platform, path, kNodeVariables);
    if (r.err || !r.value.Exists()) {
      state.SkipWithError(r.err ? r.err.message().c_str() : "not found");
      return;
    }
    benchmark::DoNotOptimize(r.value);
  }
}

// One path in a decoded 2 KB record both ways: written out by the codec and scanned (what every
// platform lookup did), and walked on the value with only the value found written.
vantrel::json::Value DecodedNode() {
  vantrel::json::Value v;
  if (auto err = vantrel::json::Unmarshal(NodeRecord(), &v)) {
    std::fprintf(stderr, "node: %s\n", err.message().c_str());
    std::abort();
  }
  return v;
}

void RecordWritten(benchmark::State& state, const char* path) {
  const vantrel::json::Value record = DecodedNode();
  for (auto _ : state) {
    auto text = vantrel::json::Marshal(record);
    vantrel::flow::LookupResult r = vantrel::flow::Lookup(text.value, path);
    benchmark::DoNotOptimize(r);
  }
}

void RecordValue(benchmark::State& state, const char* path) {
  const vantrel::json::Value record = DecodedNode();
  for (auto _ : state) {
    std::optional<vantrel::flow::LookupResult> r = vantrel::flow::LookupValue(record, path);
    if (!r) {
      state.SkipWithError("declined");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

// Both sides must agree on what each path holds before anything is timed.
bool SameAnswers() {
  simdjson::ondemand::parser parser;
  for (const std::string* text : {&Small(), &Large()}) {
    simdjson::padded_string doc(*text);
    for (const PathCase& pc : kPaths) {
      std::string s;
      double num = 0;
      const bool found = SimdLookup(parser, doc, pc.pointer, &s, &num);
      const vantrel::flow::LookupResult r = vantrel::flow::Lookup(*text, pc.path);
      const bool same = found && r.Exists() &&
                        (r.kind == vantrel::flow::Kind::Number ? r.num == num : r.kind == vantrel::flow::Kind::String ? r.str == s : true);
      if (!same) {
        std::fprintf(stderr, "answers differ for %s on %zu bytes\n", pc.path, text->size());
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!SameAnswers()) return 1;
  std::printf("variables: small %zu bytes, large %zu bytes; config placeholders: %d\n", Small().size(),
              Large().size(), CountPlaceholders(kConfig));
  for (const auto& [label, doc] : {std::pair<const char*, const std::string*>{"2KB", &Small()}, {"1MB", &Large()}}) {
    for (const PathCase& pc : kPaths) {
      benchmark::RegisterBenchmark((std::string("Lookup/") + label + "/" + pc.name + "/ours").c_str(), OurLookup, doc,
                                   &pc);
      benchmark::RegisterBenchmark((std::string("Lookup/") + label + "/" + pc.name + "/simdjson").c_str(),
                                   SimdjsonLookup, doc, &pc);
    }
  }
  for (const auto& [label, doc] : {std::pair<const char*, const std::string*>{"2KB", &Small()}, {"1MB", &Large()}}) {
    for (const bool onValue : {false, true}) {
      benchmark::RegisterBenchmark(
          (std::string("ConvertVariable/30placeholders/") + label + (onValue ? "/value" : "/text")).c_str(), Convert,
          doc, onValue)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (const char* path : {"attributes.location.city", "attributes"}) {
    benchmark::RegisterBenchmark((std::string("RecordLookup/2KB/") + path + "/written").c_str(), RecordWritten, path);
    benchmark::RegisterBenchmark((std::string("RecordLookup/2KB/") + path + "/value").c_str(), RecordValue, path);
  }
  benchmark::RegisterBenchmark("FindExtra/time", FindExtraBench, "#$time,date");
  benchmark::RegisterBenchmark("FindExtra/node/2KB/field", FindExtraBench, "order.#$node.attributes.location.city");
  benchmark::RegisterBenchmark("FindExtra/node/2KB/object", FindExtraBench, "order.#$node.attributes");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
