#pragma once

// Values read from texts, kept by their text. The jobs of one BPMN step carry the same
// custom headers, so the same headers and step configuration are read again for every job:
// most of a job's JSON work. A kept value is handed out as a shared, unchanging value to
// every job that asks for it: nothing the pipeline does changes it (the conversion of a
// configuration builds a new value).
//
// Bounded: texts longer than kMaxText are not kept, and when the kept texts would pass
// kMaxBytes in all the cache starts over, so a stream of ever new texts (a configuration
// written per process instance) costs a re-read each, never memory without end. A value
// handed out stays alive for as long as its holder keeps it, kept or not.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/util/json/value.h"

namespace vantrel::flow {

// Safe for concurrent use.
class TextCache {
 public:
  static constexpr size_t kMaxText = 16 * 1024;
  static constexpr size_t kMaxBytes = 256 * 1024;

  using Kept = std::shared_ptr<const json::Value>;

  // The value kept for text; null when none is.
  Kept Find(std::string_view text) const;
  // Keeps value for text, unless a value is kept for it already, and gives the one kept (or,
  // for a text too long to keep, value itself): the first value kept for a text stays.
  Kept Keep(std::string_view text, json::Value value);
  // The number of texts kept.
  size_t Size() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Kept, Hash, std::equal_to<>> values_;  // guarded by mu_
  size_t bytes_ = 0;                                                      // guarded by mu_
};

// What the pipeline keeps between the jobs it runs: the custom headers as decoded and the
// step configurations as parsed, by their text. Owned by whoever runs the pipeline (the
// business layer's worker holds one for all its handler threads; a dry run makes its own).
struct StepCache {
  TextCache headers;
  TextCache configs;
};

}  // namespace vantrel::flow
