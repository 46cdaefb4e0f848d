// The two roads of a path lookup: on a value already held (flow::LookupValue) and on the text
// the codec writes for it (flow::Lookup). The input is a path, a line break, then a JSON
// document. For a document that parses, the value road must give what the text road gives, in
// every field and in both renderings, or decline only a path that needs the text; and so for the
// same document as code might build it (exact integers, invalid UTF-8 in texts and names). A
// path of the time ("#$time...") is also answered as the one-member object {path: time}
// written out answers it, and a conversion of the path as a placeholder over the document as the
// job's variables gives the same value or error and the same platform calls both ways. Any
// difference aborts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "service/flow/find_extra.h"
#include "service/flow/lookup.h"
#include "service/flow/template.h"
#include "service/flow/test_lookup_compare.h"
#include "service/flow/test_platform.h"
#include "service/flow/variables.h"
#include "service/util/json/codec.h"
#include "service/util/timex/timex.h"

namespace {

[[noreturn]] void Differ(const char* what, std::string_view path, std::string_view text, const std::string& detail) {
  std::fprintf(stderr, "%s\n path: %.*s\n text: %.*s\n %s\n", what, static_cast<int>(path.size()), path.data(),
               static_cast<int>(text.size() > 2000 ? 2000 : text.size()), text.data(), detail.c_str());
  std::abort();
}

// The time's answer against the written one-member object. The clock is fixed, so both sides
// read the same time.
void CheckTime(std::string_view path) {
  if (path.substr(0, 6) != "#$time") return;
  const auto at = std::chrono::system_clock::from_time_t(1798751045);
  vantrel::flow::testing::FakePlatform platform;
  auto got = vantrel::flow::FindExtraAt(vantrel::context::Context::Background(), platform, path, "{}", at);
  if (got.err) return;  // not a time path after all: refused before any lookup
  // The date alone when the second piece of the path cut at "," is "date".
  const size_t comma = path.find(',');
  const std::string_view second = comma == std::string_view::npos ? "" : path.substr(comma + 1);
  const bool dateOnly = comma != std::string_view::npos && second.substr(0, second.find(',')) == "date";
  auto holder = vantrel::json::Marshal(
      vantrel::json::Object{{std::string(path), vantrel::json::Value(vantrel::timex::MachineZoneText(at, dateOnly))}});
  if (holder.err) Differ("the time holder cannot be written", path, "", holder.err.message());
  const std::string diff = vantrel::flow::testing::Difference(got.value, vantrel::flow::Lookup(holder.value, path));
  if (!diff.empty()) Differ("the time differs from its written holder", path, "", diff);
}

// The conversion of the path as a placeholder, over the variables walked as a value and over
// their text. Not for time paths: the two conversions would read the clock twice.
void CheckConversion(const vantrel::json::Value& doc, std::string_view path, std::string_view text) {
  if (path.find("#$time") != std::string_view::npos) return;
  auto written = vantrel::json::Marshal(doc);
  if (written.err) return;
  const auto ctx = vantrel::context::Context::Background();
  for (const std::string& config : {"${" + std::string(path) + "}", "<${" + std::string(path) + "}>"}) {
    vantrel::flow::testing::FakePlatform onValuePlatform;
    vantrel::flow::testing::FakePlatform onTextPlatform;
    auto onValue = vantrel::flow::ConvertVariable(ctx, onValuePlatform, vantrel::flow::Variables(doc, written.value),
                                                  vantrel::json::Value(config));
    auto onText = vantrel::flow::ConvertVariable(ctx, onTextPlatform, vantrel::flow::Variables(written.value),
                                                 vantrel::json::Value(config));
    if (onValue.err.message() != onText.err.message() || !(onValue.value == onText.value) ||
        onValue.value.kind() != onText.value.kind() || onValuePlatform.Ops() != onTextPlatform.Ops()) {
      Differ("the conversion differs on the value", path, text,
             "value: " + vantrel::json::Marshal(onValue.value).value + " " + onValue.err.message() + " [" +
                 onValuePlatform.Ops() + "]\n text: " + vantrel::json::Marshal(onText.value).value + " " +
                 onText.err.message() + " [" + onTextPlatform.Ops() + "]");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view path = input.substr(0, nl);
  const std::string_view text = input.substr(nl + 1);
  CheckTime(path);

  vantrel::json::Value doc;
  if (vantrel::json::Unmarshal(text, &doc)) return 0;
  if (std::string diff = vantrel::flow::testing::RoadsDiffer(doc, path); !diff.empty()) {
    Differ("the value road differs on the parsed document", path, text, diff);
  }
  CheckConversion(doc, path, text);
  // Walked recursively, so only as deep as a fuzzer's stack takes comfortably.
  const std::optional<vantrel::json::Value> built = vantrel::flow::testing::AsBuiltInCode(doc, 256);
  if (!built) return 0;
  if (std::string diff = vantrel::flow::testing::RoadsDiffer(*built, path); !diff.empty()) {
    Differ("the value road differs on the document as code builds it", path, text, diff);
  }
  CheckConversion(*built, path, text);
  return 0;
}
