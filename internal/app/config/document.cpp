// Configuration documents (JSON, YAML, TOML) turned into one dynamic value with lower-case
// keys, within bounds on nesting and size.

#include "internal/app/config/document.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <regex>
#include <sstream>
#include <toml++/toml.h>

#include "service/util/json/parser.h"
#include "service/util/json/record.h"
#include "service/util/strings/quote.h"
#include "service/util/strings/strings.h"

namespace vantrel::app::config {

namespace {

// Configuration files nest a few levels; anything deeper is refused before it can exhaust the
// stack, and a document with more values than this (YAML aliases can multiply them) too.
constexpr int kMaxNesting = 1000;
// 4194304 values: scalars, lists and mappings count one each, keys do not.
constexpr size_t kMaxValues = 1u << 22;

// The prefix is added here, so an error made by this function is passed up unchanged by its
// callers.
errors::Error ParseError(std::string_view detail) {
  return errors::Error::Make("While parsing config: " + std::string(detail));
}

errors::Error TooDeep() { return ParseError("nesting too deep"); }
errors::Error TooLarge() { return ParseError("too many values"); }

// Budget shared by one conversion: nesting depth is checked per call, values in total.
struct Budget {
  // Passed by reference through the whole recursion, so siblings draw on the same remainder;
  // ParseDocument starts a fresh one for each document.
  size_t values = kMaxValues;
  // Called once per value before it is converted; false means the limit is spent and the
  // conversion must stop.
  bool Take() {
    if (values == 0) return false;
    --values;
    return true;
  }
};

// Parses an integer the way plain YAML scalars are read: optional sign, decimal or 0x/0o/0b,
// a leading 0 meaning octal, underscores ignored.
bool ParseYamlInt(std::string s, int64_t* out) {
  // Works on its own copy, so 1_000 is read as 1000 while the caller keeps the original text.
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  return json::ParseInteger(s, out);
}

// The value of a plain (unquoted, untagged) YAML scalar: null, boolean, integer, float or text.
json::Value ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json::Value();
  if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
  const char c = s[0];
  // Only text that starts like a number is tried as one, so ordinary words skip the integer parse
  // and the regex.
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
    int64_t i = 0;
    // The integer goes first because the float pattern also matches plain digits: 42 must stay an
    // integer, not become 42.0.
    if (ParseYamlInt(s, &i)) return json::Value(i);
    static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
    std::string plain = s;
    plain.erase(std::remove(plain.begin(), plain.end(), '_'), plain.end());
    if (plain.size() < 400 && std::regex_match(plain, kFloat)) {
      errno = 0;
      double d = std::strtod(plain.c_str(), nullptr);
      // A number outside the range of a double, such as 1e999, is not rounded to infinity but
      // falls through to text.
      if (errno != ERANGE && std::isfinite(d)) return json::Value(d);
    }
  }
  // Returns s, not the stripped copy, so text that merely begins like a number keeps its
  // underscores.
  return json::Value(s);
}

// yaml-cpp gives a plain scalar the tag "?" and a quoted one "!", which is how the quoted "true"
// stays text while a bare true becomes a boolean.
json::Value ResolveTaggedScalar(const std::string& tag, const std::string& s) {
  static const std::string kCore = "tag:yaml.org,2002:";
  if (tag == "?") return ResolvePlainScalar(s);
  if (tag.rfind(kCore, 0) == 0) {
    const std::string kind = tag.substr(kCore.size());
    if (kind == "null") return json::Value();
    // These three tags share the plain rules and do not force a type: "!!int 1.5" gives the float
    // 1.5, and a value the rules leave as text falls through to the last return.
    if (kind == "bool" || kind == "int" || kind == "float") {
      json::Value v = ResolvePlainScalar(s);
      if (!v.is_string()) return v;
    }
  }
  return json::Value(s);  // quoted, "!!str" or an unknown tag: the text as written
}

// Converts a node and everything below it. The root has depth 0, so depth 1000 still passes and
// 1001 is refused. An alias is walked again wherever it is used and spends budget each time, which
// is what stops a small file from expanding without limit. On an error *out is left unset, and the
// caller drops what it has built.
errors::Error YamlToValue(const YAML::Node& node, int depth, Budget& budget, json::Value* out) {
  if (depth > kMaxNesting) return TooDeep();
  if (!budget.Take()) return TooLarge();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      *out = json::Value();
      return {};
    case YAML::NodeType::Scalar:
      *out = ResolveTaggedScalar(node.Tag(), node.Scalar());
      return {};
    case YAML::NodeType::Sequence: {
      json::Array items;
      for (const auto& item : node) {
        // The element is created first and filled in place; the pointer to it stays valid because
        // items does not grow again until the nested call has returned.
        items.emplace_back();
        if (auto err = YamlToValue(item, depth + 1, budget, &items.back())) return err;
      }
      *out = json::Value(std::move(items));
      return {};
    }
    case YAML::NodeType::Map: {
      json::Object members;
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) return ParseError("a mapping key must be a scalar");
        json::Value v;
        if (auto err = YamlToValue(kv.second, depth + 1, budget, &v)) return err;
        // Keys that differ only in letter case fall together and the later one wins: Port followed
        // by port leaves one member, port. Code that looks up a key in the result must use lower
        // case.
        members[strings::ToLower(kv.first.Scalar())] = std::move(v);
      }
      *out = json::Value(std::move(members));
      return {};
    }
  }
  return ParseError("unknown YAML node");
}

// Follows the same contract as YamlToValue: the limits are checked before the value is looked at,
// and *out is set only on success. The as_ calls return null for a node of another type, so the
// chain takes the first that matches.
errors::Error TomlToValue(const toml::node& node, int depth, Budget& budget, json::Value* out) {
  if (depth > kMaxNesting) return TooDeep();
  if (!budget.Take()) return TooLarge();
  if (const auto* t = node.as_table()) {
    json::Object members;
    for (const auto& [key, value] : *t) {
      json::Value v;
      if (auto err = TomlToValue(value, depth + 1, budget, &v)) return err;
      members[strings::ToLower(key.str())] = std::move(v);
    }
    *out = json::Value(std::move(members));
  } else if (const auto* a = node.as_array()) {
    json::Array items;
    for (const auto& item : *a) {
      items.emplace_back();
      if (auto err = TomlToValue(item, depth + 1, budget, &items.back())) return err;
    }
    *out = json::Value(std::move(items));
  } else if (const auto* s = node.as_string()) {
    *out = json::Value(s->get());
  } else if (const auto* i = node.as_integer()) {
    *out = json::Value(i->get());
  } else if (const auto* f = node.as_floating_point()) {
    *out = json::Value(f->get());
  } else if (const auto* b = node.as_boolean()) {
    *out = json::Value(b->get());
  } else {
    std::ostringstream text;  // dates and times keep their written form
    node.visit([&](const auto& n) { text << n; });
    *out = json::Value(text.str());
  }
  return {};
}

// A copy of a parsed JSON value with every object key in lower case.
errors::Error LowerKeys(const json::Value& in, int depth, Budget& budget, json::Value* out) {
  // The same two limits as for YAML and TOML, so a document is bounded alike whichever format it
  // is written in.
  if (depth > kMaxNesting) return TooDeep();
  if (!budget.Take()) return TooLarge();
  if (in.is_object()) {
    json::Object members;
    for (const auto& [key, value] : in.as_object()) {
      json::Value v;
      if (auto err = LowerKeys(value, depth + 1, budget, &v)) return err;
      members[strings::ToLower(key)] = std::move(v);
    }
    *out = json::Value(std::move(members));
  } else if (in.is_array()) {
    json::Array items;
    for (const auto& item : in.as_array()) {
      items.emplace_back();
      if (auto err = LowerKeys(item, depth + 1, budget, &items.back())) return err;
    }
    *out = json::Value(std::move(items));
  } else {
    *out = in;
  }
  return {};
}

// toml++ builds and frees dotted keys and table headers recursively, one level per key part,
// so a line with thousands of parts would exhaust the stack. Keys cannot span lines: counting
// the dots outside strings and comments per line bounds the depth of every key.
constexpr size_t kMaxTomlDotsPerLine = 512;

// Scans the raw text once, tracking just enough TOML syntax to know whether a dot lies in a string
// or comment. Dots in numbers are counted too, so the count can exceed the depth of a key. False
// means some line has more than 512 counted dots.
bool TomlKeysShallow(std::string_view text) {
  enum class State { kNormal, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral } state = State::kNormal;
  size_t dots = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // True when this character and the next two are equal; it only matters where c is a quote. An
    // empty string "" is therefore opened by its first quote and closed by its second.
    const bool triple = i + 2 < text.size() && text[i + 1] == c && text[i + 2] == c;
    switch (state) {
      case State::kNormal:
        if (c == '\n') dots = 0;
        else if (c == '#') state = State::kComment;
        else if (c == '.' && ++dots > kMaxTomlDotsPerLine) return false;
        else if (c == '"') {
          state = triple ? State::kMultiBasic : State::kBasic;
          if (triple) i += 2;
        } else if (c == '\'') {
          state = triple ? State::kMultiLiteral : State::kLiteral;
          if (triple) i += 2;
        }
        break;
      case State::kComment:
        if (c == '\n') {
          state = State::kNormal;
          dots = 0;
        }
        break;
      case State::kBasic:
        // Steps over the escaped character, so \" does not end the string. Literal strings have no
        // escapes and need no such step.
        if (c == '\\') ++i;
        else if (c == '"' || c == '\n') state = State::kNormal;
        break;
      case State::kLiteral:
        if (c == '\'' || c == '\n') state = State::kNormal;
        break;
      case State::kMultiBasic:
        if (c == '\\') ++i;
        else if (c == '"' && triple) {
          state = State::kNormal;
          i += 2;
        }
        break;
      case State::kMultiLiteral:
        if (c == '\'' && triple) {
          state = State::kNormal;
          i += 2;
        }
        break;
    }
    // Covers the newline that ends an unclosed one-line string: the state has just returned to
    // normal, and the next line must start from zero.
    if (state == State::kNormal && c == '\n') dots = 0;
  }
  return true;
}

// A file holding only comments is not blank by this test and goes on to the parser.
bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

// Checks the format and the text, parses with the library for that format, converts the result to
// one json::Value and makes sure the root is an object. The format name must match exactly, in
// lower case.
errors::Result<json::Value> ParseDocument(std::string_view text, std::string_view format) {
  const bool json_format = format == "json";
  const bool yaml_format = format == "yaml" || format == "yml";
  const bool toml_format = format == "toml";
  if (!json_format && !yaml_format && !toml_format) {
    return {{}, errors::Error::Make("Unsupported Config Type " + strings::Quote(format))};
  }
  // Blank text is an error, unlike a document whose value is null, which becomes an empty object
  // further down.
  if (IsBlank(text)) return {{}, ParseError("the configuration file is empty")};
  Budget budget;
  json::Value doc;
  if (json_format) {
    json::Value parsed;
    if (auto err = json::Parse(text, &parsed)) return {{}, ParseError(err.message())};
    // Errors from LowerKeys already carry the "While parsing config" prefix, so only the parser's
    // own message is wrapped.
    if (auto err = LowerKeys(parsed, 0, budget, &doc)) return {{}, err};
  } else if (yaml_format) {
    // yaml-cpp reports syntax errors by throwing; the conversion stays inside the try because
    // reading nodes can throw as well.
    try {
      YAML::Node root = YAML::Load(std::string(text));
      if (auto err = YamlToValue(root, 0, budget, &doc)) return {{}, err};
    } catch (const std::exception& e) {
      return {{}, ParseError(e.what())};
    }
  } else {
    // Must run before toml::parse, since the recursion it guards against happens during that call.
    if (!TomlKeysShallow(text)) return {{}, TooDeep()};
    try {
      toml::table root = toml::parse(text);
      if (auto err = TomlToValue(root, 0, budget, &doc)) return {{}, err};
    } catch (const toml::parse_error& e) {
      // parse_error derives from std::exception, so its handler has to come first or the line and
      // column would be lost.
      std::ostringstream detail;
      detail << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column
             << ")";
      return {{}, ParseError(detail.str())};
    } catch (const std::exception& e) {
      return {{}, ParseError(e.what())};
    }
  }
  // A YAML file with only comments, or the JSON text null, ends here: no keys are set and that is
  // no error.
  if (doc.is_null()) return {json::Value::MakeObject(), {}};
  // A list or a single scalar at the root is refused, so callers may use as_object() on the result
  // without checking; DropNulls does so.
  if (!doc.is_object()) {
    return {{}, ParseError(std::string("the document is a ") + json::JsonTypeName(doc) + ", not a mapping of keys")};
  }
  return {std::move(doc), {}};
}

}  // namespace vantrel::app::config
