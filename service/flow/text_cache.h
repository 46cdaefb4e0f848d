#pragma once

// Values read from texts, kept by their text. The jobs of one BPMN step carry the same
// custom headers, so the same headers and step configuration are read again for every job:
// most of a job's JSON work. A kept value is shared by every job that asks for it and is
// never changed; a job that changes what it got (ConvertVariable works in place) takes a
// json::DeepCopy first.
//
// Bounded: texts longer than kMaxText are not kept, and when the kept texts would pass
// kMaxBytes in all the cache starts over, so a stream of ever new texts (a configuration
// written per process instance) costs a re-read each, never memory without end.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/util/json/value.h"

namespace vantrel::flow {

class TextCache {
 public:
  static constexpr size_t kMaxText = 16 * 1024;
  static constexpr size_t kMaxBytes = 256 * 1024;

  // The value kept for text, if any.
  std::optional<json::Value> Find(std::string_view text) const;
  // Keeps value for text. The caller must not change value afterwards.
  void Keep(std::string_view text, const json::Value& value);
  // The number of texts kept.
  size_t Size() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, json::Value, Hash, std::equal_to<>> values_;  // guarded by mu_
  size_t bytes_ = 0;                                                             // guarded by mu_
};

}  // namespace vantrel::flow
