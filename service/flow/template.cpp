#include "service/flow/template.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/flow/find_extra.h"
#include "service/flow/lookup.h"
#include "service/util/json/writer.h"

namespace vantrel::flow {

namespace {

re2::RE2::Options PatternOptions() {
  re2::RE2::Options opts;
  // Byte-wise matching: "." takes any byte but a line break, as it would any decoded
  // character, and invalid UTF-8 never stops a match. "}" and "$" never occur inside a
  // multi-byte UTF-8 sequence, so valid text matches exactly as it would character-wise.
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  return opts;
}

// Every non-overlapping match of Reg in text, from left to right. Done by hand, as it runs on
// every text of every configuration: byte-wise, Reg matches from the leftmost "${" whose next
// byte is not a line break and that has a "}" after that byte with no line break before it,
// up to the first such "}". A line break between an opening and the next "}" rules out every
// opening before the line break, so the search goes on after it; one pass over the text.
std::vector<std::string_view> FindAll(std::string_view text) {
  std::vector<std::string_view> matches;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find("${", pos);
    if (open == std::string_view::npos || open + 3 >= text.size()) break;
    if (text[open + 2] == '\n') {
      pos = open + 3;
      continue;
    }
    // A plain loop: find_first_of with a set searches the set once for every byte.
    size_t end = open + 3;
    while (end < text.size() && text[end] != '}' && text[end] != '\n') ++end;
    if (end == text.size()) break;  // no "}" left: no later opening matches either
    if (text[end] == '\n') {
      pos = end + 1;
      continue;
    }
    matches.push_back(text.substr(open, end + 1 - open));
    pos = end + 1;
  }
  return matches;
}

// The longest text a conversion makes. Values that hold their own placeholder multiply with
// every repeat of it (a text of 30 copies of "${a}" with a = "${a}${a}" would reach 2^30 copies),
// so the growth is stopped here rather than by the machine's memory.
constexpr size_t kMaxTextBytes = size_t{64} << 20;

errors::Error TextTooLong() { return errors::Errorf("替换后的文本超过{}字节", kMaxTextBytes); }

// text with every non-overlapping occurrence of from (not empty), left to right, replaced by to.
// False when the result would be longer than kMaxTextBytes.
bool ReplaceAll(std::string_view text, std::string_view from, std::string_view to, std::string* result) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    if (out.empty()) out.reserve(text.size());
    if (out.size() + (hit - pos) + to.size() > kMaxTextBytes) return false;
    out.append(text, pos, hit - pos).append(to);
    pos = hit + from.size();
  }
  if (pos == 0) {
    *result = std::string(text);
    return true;
  }
  if (out.size() + (text.size() - pos) > kMaxTextBytes) return false;
  out.append(text, pos, std::string_view::npos);
  *result = std::move(out);
  return true;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

errors::Result<json::Value> ConvertSingle(const context::Context& ctx, Platform& platform, std::string_view text,
                                          std::string_view match, const Variables& variables) {
  const std::string path = TrimSymbol(match);
  LookupResult result = variables.Lookup(path);
  if (!result.Exists()) {
    if (!Contains(path, "#$")) return {{}, errors::Error::Make("执行运算的变量不存在")};
    auto extra = FindExtra(ctx, platform, path, variables);
    if (extra.err) return {{}, errors::Prefix("查询数据库数据错误", extra.err)};
    result = std::move(extra.value);
  }
  if (text.size() == match.size()) return result.Value();
  std::string out;
  if (!ReplaceAll(text, match, result.String(), &out)) return {{}, TextTooLong()};
  return {json::Value(std::move(out)), {}};
}

// The path of a match in a text with several: every "${" and "}" removed.
std::string BracelessPath(std::string_view match) {
  const std::string_view inner = match.substr(2, match.size() - 3);
  // The common case: nothing inside that the brace pattern could remove.
  if (inner.find('$') == std::string_view::npos && inner.find('}') == std::string_view::npos) {
    return std::string(inner);
  }
  std::string path(match);
  re2::RE2::GlobalReplace(&path, BraceReg(), "");
  return path;
}

// Several placeholders (or none). Each match in turn replaces all its occurrences in the text
// as the earlier matches left it. Done literally that costs a pass over the whole text per
// match, so while it provably gives the same text the work is done on slots instead: when
// every "$" of the text starts a match and no value brought in holds a "$", an occurrence of
// a match can only be an untouched match with the same text (a match ends at its first "}"
// after the opening), so replacing the match means filling every slot with that text. The
// first value that holds a "$" turns back to literal replacement from the text built so far.
errors::Result<json::Value> ConvertMany(const context::Context& ctx, Platform& platform, std::string_view text,
                                        const std::vector<std::string_view>& matches, const Variables& variables) {
  const size_t n = matches.size();
  bool slots = static_cast<size_t>(std::count(text.begin(), text.end(), '$')) == n;
  // first[i]: the index of the first match with the same text as match i.
  std::vector<size_t> first(n);
  if (slots) {
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(n);
    for (size_t i = 0; i < n; ++i) first[i] = seen.emplace(matches[i], i).first->second;
  }
  std::vector<std::string> values(slots ? n : 0);
  std::string out;

  // The text with the slots of the matches before `done` filled in; false when it would be
  // longer than kMaxTextBytes.
  auto build = [&](size_t done, std::string* result) {
    std::string t;
    t.reserve(text.size());
    size_t pos = 0;
    for (size_t j = 0; j < n; ++j) {
      const size_t at = static_cast<size_t>(matches[j].data() - text.data());
      const std::string_view fill = first[j] < done ? std::string_view(values[first[j]]) : matches[j];
      if (t.size() + (at - pos) + fill.size() > kMaxTextBytes) return false;
      t.append(text, pos, at - pos).append(fill);
      pos = at + matches[j].size();
    }
    if (t.size() + (text.size() - pos) > kMaxTextBytes) return false;
    t.append(text, pos, std::string_view::npos);
    *result = std::move(t);
    return true;
  };

  if (!slots) out = std::string(text);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view match = matches[i];
    const std::string path = BracelessPath(match);
    LookupResult result = variables.Lookup(path);
    if (!result.Exists()) {
      auto extra = FindExtra(ctx, platform, path, variables);
      if (extra.err) return {{}, extra.err};
      result = std::move(extra.value);
    }
    std::string value = result.String();
    if (slots) {
      if (first[i] != i) continue;  // its occurrences were all replaced by the first one
      if (value.find('$') == std::string::npos) {
        values[i] = std::move(value);
        continue;
      }
      if (!build(i, &out)) return {{}, TextTooLong()};
      slots = false;
    }
    std::string next;
    if (!ReplaceAll(out, match, value, &next)) return {{}, TextTooLong()};
    out = std::move(next);
  }
  if (slots && !build(n, &out)) return {{}, TextTooLong()};
  return {json::Value(std::move(out)), {}};
}

// One container being walked: the next member or element of source to convert, and the new
// container its conversions go into.
struct Frame {
  json::Value source;  // the configuration's object or list, only read
  json::Object::const_iterator member;
  size_t element = 0;
  json::Value built;  // shares its storage with the slot the parent's container holds for it
};

}  // namespace

const re2::RE2& Reg() {
  static const re2::RE2 re(R"(\$\{(.+?)\})", PatternOptions());
  return re;
}

const re2::RE2& BraceReg() {
  static const re2::RE2 re(R"((\$\{|\}))", PatternOptions());
  return re;
}

std::string TrimSymbol(std::string_view s) {
  const size_t first = s.find_first_not_of("${");
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of('}');
  return std::string(s.substr(first, last - first + 1));
}

errors::Result<json::Value> TemplateVariableFlowBytes(const context::Context& ctx, Platform& platform,
                                                      std::string_view text, const Variables& variables) {
  const std::vector<std::string_view> matches = FindAll(text);
  if (matches.size() == 1) return ConvertSingle(ctx, platform, text, matches.front(), variables);
  return ConvertMany(ctx, platform, text, matches, variables);
}

errors::Result<json::Value> TemplateVariableFlowBytes(const context::Context& ctx, Platform& platform,
                                                      std::string_view text, std::string_view variablesText) {
  return TemplateVariableFlowBytes(ctx, platform, text, Variables(variablesText));
}

errors::Result<json::Value> ConvertVariable(const context::Context& ctx, Platform& platform,
                                            std::string_view variablesText, const json::Value& configValue) {
  return ConvertVariable(ctx, platform, Variables(variablesText), configValue);
}

errors::Result<json::Value> ConvertVariable(const context::Context& ctx, Platform& platform,
                                            const Variables& variables, const json::Value& configValue) {
  // The conversion of the text v.
  auto convertText = [&](const json::Value& v) -> errors::Result<json::Value> {
    auto converted = TemplateVariableFlowBytes(ctx, platform, v.as_string(), variables);
    if (converted.err) return {{}, errors::Prefix("替换变量数据错误", converted.err)};
    return converted;
  };
  auto emptyLike = [](const json::Value& container) {
    return container.is_object() ? json::Value::MakeObject() : json::Value::MakeArray();
  };

  if (configValue.is_string()) return convertText(configValue);
  if (!configValue.is_object() && !configValue.is_array()) return {configValue, {}};

  std::vector<Frame> stack;
  auto push = [&](const json::Value& source, json::Value built) -> errors::Error {
    if (stack.size() >= static_cast<size_t>(json::kMaxDepth)) {
      return errors::Errorf("替换变量数据错误: 配置嵌套超过{}层", json::kMaxDepth);
    }
    Frame f{source, {}, 0, std::move(built)};
    if (f.source.is_object()) f.member = f.source.as_object().begin();
    stack.push_back(std::move(f));
    return {};
  };
  json::Value converted = emptyLike(configValue);
  if (auto err = push(configValue, converted)) return {{}, err};

  while (!stack.empty()) {
    Frame& top = stack.back();
    const json::Value* child = nullptr;
    const std::string* name = nullptr;
    if (top.source.is_object()) {
      const json::Object& obj = std::as_const(top.source).as_object();
      if (top.member == obj.end()) {
        stack.pop_back();
        continue;
      }
      name = &top.member->first;
      child = &top.member->second;
      ++top.member;
    } else {
      const json::Array& arr = std::as_const(top.source).as_array();
      if (top.element >= arr.size()) {
        stack.pop_back();
        continue;
      }
      child = &arr[top.element];
      ++top.element;
    }
    // A container gets a new empty one, filled when its own frame is walked; a text its
    // conversion; any other leaf a copy of itself.
    const bool container = child->is_object() || child->is_array();
    json::Value value;
    if (container) {
      value = emptyLike(*child);
    } else if (child->is_string()) {
      auto text = convertText(*child);
      if (text.err) return {{}, text.err};
      value = std::move(text.value);
    } else {
      value = *child;
    }
    if (name != nullptr) {
      top.built.as_object().emplace_hint(top.built.as_object().end(), *name, value);
    } else {
      top.built.as_array().push_back(value);
    }
    // Pushed last: a new frame may move the one top refers to.
    if (container) {
      if (auto err = push(*child, std::move(value))) return {{}, err};
    }
  }
  return {std::move(converted), {}};
}

}  // namespace vantrel::flow
