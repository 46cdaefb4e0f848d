/*
 * Shares parsed values by their text under one mutex; a caller that misses in Find follows with
 * Keep.
 */
#include "service/flow/text_cache.h"

#include <utility>

namespace vantrel::flow {

TextCache::Kept TextCache::Find(std::string_view text) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(text);
  if (it == values_.end()) return nullptr;
  return it->second;
}

TextCache::Kept TextCache::Keep(std::string_view text, json::Value value) {
  Kept kept = std::make_shared<const json::Value>(std::move(value));
  if (text.size() > kMaxText) return kept;
  std::lock_guard lock(mu_);
  // Two threads can both miss in Find; the later Keep gets the earlier value.
  if (auto it = values_.find(text); it != values_.end()) return it->second;
  // Sixteen texts of 16384 bytes fill 262144 exactly; one byte more empties the map first.
  if (bytes_ + text.size() > kMaxBytes) {
    values_.clear();
    bytes_ = 0;
  }
  values_.emplace(std::string(text), kept);
  bytes_ += text.size();
  return kept;
}

size_t TextCache::Size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

}  // namespace vantrel::flow
