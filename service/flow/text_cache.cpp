#include "service/flow/text_cache.h"

namespace vantrel::flow {

std::optional<json::Value> TextCache::Find(std::string_view text) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(text);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void TextCache::Keep(std::string_view text, const json::Value& value) {
  if (text.size() > kMaxText) return;
  std::lock_guard lock(mu_);
  if (values_.count(text) != 0) return;
  if (bytes_ + text.size() > kMaxBytes) {
    values_.clear();
    bytes_ = 0;
  }
  values_.emplace(std::string(text), value);
  bytes_ += text.size();
}

size_t TextCache::Size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

}  // namespace vantrel::flow
