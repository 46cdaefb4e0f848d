#include "internal/app/config/loader.h"

#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <toml++/toml.h>

#include "service/util/json/codec.h"
#include "service/util/json/parser.h"

namespace appconfig {

Config C;

namespace {

namespace fs = std::filesystem;

// Extensions tried, in order, when looking for the configuration in a directory.
constexpr const char* kSearchExtensions[] = {"json", "toml",   "yaml",   "yml", "properties", "props",
                                             "prop", "hcl",    "dotenv", "env", "ini"};

// Configuration files nest a few levels; anything deeper is refused before it can exhaust the
// stack, and a document with more values than this (YAML aliases can multiply them) too.
constexpr int kMaxNesting = 1000;
constexpr size_t kMaxValues = 1u << 22;

// A configuration file holds a few dozen keys. The parsers build a node per value, so an
// oversized file would cost memory and time far beyond its size before failing anyway.
constexpr size_t kMaxConfigBytes = 1u << 20;

constexpr const char* kPasswordMask = "******";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

errors::Error ParseError(std::string_view detail) {
  return errors::Error::Make("While parsing config: " + std::string(detail));
}

errors::Error TooDeep() { return ParseError("nesting too deep"); }
errors::Error TooLarge() { return ParseError("too many values"); }

// ---- paths ---------------------------------------------------------------------------

// An absolute, lexically cleaned directory without a trailing "/" (except the root).
std::string AbsDir(const std::string& dir, const std::string& cwd) {
  fs::path p(dir);
  if (p.is_relative()) p = fs::path(cwd) / p;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ---- documents -----------------------------------------------------------------------

// Budget shared by one conversion: nesting depth is checked per call, values in total.
struct Budget {
  size_t values = kMaxValues;
  bool Take() {
    if (values == 0) return false;
    --values;
    return true;
  }
};

// Parses an integer the way plain YAML scalars are read: optional sign, decimal or 0x/0o/0b,
// a leading 0 meaning octal, underscores ignored.
bool ParseYamlInt(std::string s, int64_t* out) {
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  return json::ParseInteger(s, out);
}

// The value of a plain (unquoted, untagged) YAML scalar: null, boolean, integer, float or text.
json::Value ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json::Value();
  if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
  const char c = s[0];
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
    int64_t i = 0;
    if (ParseYamlInt(s, &i)) return json::Value(i);
    static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
    std::string plain = s;
    plain.erase(std::remove(plain.begin(), plain.end(), '_'), plain.end());
    if (plain.size() < 400 && std::regex_match(plain, kFloat)) {
      errno = 0;
      double d = std::strtod(plain.c_str(), nullptr);
      if (errno != ERANGE && std::isfinite(d)) return json::Value(d);
    }
  }
  return json::Value(s);
}

json::Value ResolveTaggedScalar(const std::string& tag, const std::string& s) {
  static const std::string kCore = "tag:yaml.org,2002:";
  if (tag == "?") return ResolvePlainScalar(s);
  if (tag.rfind(kCore, 0) == 0) {
    const std::string kind = tag.substr(kCore.size());
    if (kind == "null") return json::Value();
    if (kind == "bool" || kind == "int" || kind == "float") {
      json::Value v = ResolvePlainScalar(s);
      if (!v.is_string()) return v;
    }
  }
  return json::Value(s);  // quoted, "!!str" or an unknown tag: the text as written
}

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
        members[Lower(kv.first.Scalar())] = std::move(v);
      }
      *out = json::Value(std::move(members));
      return {};
    }
  }
  return ParseError("unknown YAML node");
}

errors::Error TomlToValue(const toml::node& node, int depth, Budget& budget, json::Value* out) {
  if (depth > kMaxNesting) return TooDeep();
  if (!budget.Take()) return TooLarge();
  if (const auto* t = node.as_table()) {
    json::Object members;
    for (const auto& [key, value] : *t) {
      json::Value v;
      if (auto err = TomlToValue(value, depth + 1, budget, &v)) return err;
      members[Lower(key.str())] = std::move(v);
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
  if (depth > kMaxNesting) return TooDeep();
  if (!budget.Take()) return TooLarge();
  if (in.is_object()) {
    json::Object members;
    for (const auto& [key, value] : in.as_object()) {
      json::Value v;
      if (auto err = LowerKeys(value, depth + 1, budget, &v)) return err;
      members[Lower(key)] = std::move(v);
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

bool TomlKeysShallow(std::string_view text) {
  enum class State { kNormal, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral } state = State::kNormal;
  size_t dots = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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
    if (state == State::kNormal && c == '\n') dots = 0;
  }
  return true;
}

bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

void ApplyEnvironmentAt(const json::Value& obj, const std::string& prefix, const LoadEnv& env) {
  for (auto& [key, value] : obj.as_object()) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    if (value.is_object()) {
      ApplyEnvironmentAt(value, path, env);
      continue;
    }
    std::optional<std::string> v;
    const std::string name = Upper(path);
    if (env.lookup) {
      v = env.lookup(name);
    } else if (const char* raw = std::getenv(name.c_str())) {
      v = std::string(raw);
    }
    if (v && !v->empty()) value = json::Value(*v);
  }
}

// Drops members that hold null: a key without a value leaves its field at its zero value.
void DropNulls(const json::Value& obj) {
  auto& members = obj.as_object();
  for (auto it = members.begin(); it != members.end();) {
    if (it->second.is_null()) {
      it = members.erase(it);
      continue;
    }
    if (it->second.is_object()) DropNulls(it->second);
    ++it;
  }
}

std::string ReadError(const std::string& path, int err) {
  return "open " + path + ": " + Lower(std::strerror(err));
}

// Reads at most kMaxConfigBytes; a longer file is refused without parsing any of it.
errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, errors::Error::Make(ReadError(path, errno))};
  std::string text;
  char buf[64 * 1024];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxConfigBytes) {
      return {{}, errors::Error::Make("read " + path + ": file larger than " + std::to_string(kMaxConfigBytes) +
                                      " bytes")};
    }
  }
  if (in.bad()) return {{}, errors::Error::Make("read " + path + ": input/output error")};
  return {std::move(text), {}};
}

std::string DateTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

errors::Result<Location> Locate(const std::vector<std::string>& paths, const std::string& cwd) {
  Location loc;
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos) {
      return {{}, errors::Error::Make("config file name " + Quote(file) + " has no extension")};
    }
    const std::string base = file.substr(0, dot);
    const std::string ext = file.substr(dot + 1);
    if (!base.empty()) loc.name = base;
    if (!ext.empty()) loc.format = ext;
    if (!dir.empty()) {
      std::string abs = AbsDir(dir, cwd);
      if (std::find(loc.dirs.begin(), loc.dirs.end(), abs) == loc.dirs.end()) loc.dirs.push_back(std::move(abs));
    }
  }
  return {std::move(loc), {}};
}

std::optional<NamedFile> NamedExistingFile(const std::vector<std::string>& paths, const std::string& cwd) {
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot + 1 == file.size()) continue;
    fs::path p(path);
    if (p.is_relative()) p = fs::path(cwd) / p;
    if (!IsRegularFile(p.string())) continue;
    return NamedFile{p.lexically_normal().string(), file.substr(dot + 1)};
  }
  return std::nullopt;
}

errors::Result<std::string> FindConfigFile(const Location& loc) {
  for (const std::string& dir : loc.dirs) {
    for (const char* ext : kSearchExtensions) {
      std::string candidate = (fs::path(dir) / (loc.name + "." + ext)).string();
      if (IsRegularFile(candidate)) return {std::move(candidate), {}};
    }
    std::string bare = (fs::path(dir) / loc.name).string();
    if (IsRegularFile(bare)) return {std::move(bare), {}};
  }
  std::string dirs = "[";
  for (size_t i = 0; i < loc.dirs.size(); ++i) {
    if (i > 0) dirs += ' ';
    dirs += loc.dirs[i];
  }
  dirs += ']';
  return {{}, errors::Error::Make("Config File " + Quote(loc.name) + " Not Found in " + Quote(dirs))};
}

errors::Result<json::Value> ParseDocument(std::string_view text, std::string_view format) {
  const bool json_format = format == "json";
  const bool yaml_format = format == "yaml" || format == "yml";
  const bool toml_format = format == "toml";
  if (!json_format && !yaml_format && !toml_format) {
    return {{}, errors::Error::Make("Unsupported Config Type " + Quote(format))};
  }
  if (IsBlank(text)) return {{}, ParseError("the configuration file is empty")};
  Budget budget;
  json::Value doc;
  if (json_format) {
    json::Value parsed;
    if (auto err = json::Parse(text, &parsed)) return {{}, ParseError(err.message())};
    if (auto err = LowerKeys(parsed, 0, budget, &doc)) return {{}, err};
  } else if (yaml_format) {
    try {
      YAML::Node root = YAML::Load(std::string(text));
      if (auto err = YamlToValue(root, 0, budget, &doc)) return {{}, err};
    } catch (const std::exception& e) {
      return {{}, ParseError(e.what())};
    }
  } else {
    if (!TomlKeysShallow(text)) return {{}, TooDeep()};
    try {
      toml::table root = toml::parse(text);
      if (auto err = TomlToValue(root, 0, budget, &doc)) return {{}, err};
    } catch (const toml::parse_error& e) {
      std::ostringstream detail;
      detail << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column
             << ")";
      return {{}, ParseError(detail.str())};
    } catch (const std::exception& e) {
      return {{}, ParseError(e.what())};
    }
  }
  if (doc.is_null()) return {json::Value::MakeObject(), {}};
  if (!doc.is_object()) {
    return {{}, ParseError(std::string("the document is a ") + json::JsonTypeName(doc) + ", not a mapping of keys")};
  }
  return {std::move(doc), {}};
}

void ApplyEnvironment(const json::Value& doc, const LoadEnv& env) {
  if (doc.is_object()) ApplyEnvironmentAt(doc, "", env);
}

LoadFailure Load(const std::vector<std::string>& paths, const LoadEnv& env, Config* out) {
  auto file_failure = [](errors::Error err) { return LoadFailure{FailureKind::kFile, std::move(err)}; };
  std::string cwd = env.cwd;
  if (cwd.empty()) {
    std::error_code ec;
    cwd = fs::current_path(ec).string();
  }
  std::string path, f;
  if (auto named = NamedExistingFile(paths, cwd)) {
    path = std::move(named->path);
    f = std::move(named->format);
  } else {
    auto loc = Locate(paths, cwd);
    if (loc.err) return file_failure(loc.err);
    auto found = FindConfigFile(loc.value);
    if (found.err) return file_failure(found.err);
    path = std::move(found.value);
    f = loc.value.format;
  }
  if (f != "json" && f != "yaml" && f != "yml" && f != "toml") {
    return file_failure(errors::Error::Make("Unsupported Config Type " + Quote(f)));
  }
  auto text = ReadFile(path);
  if (text.err) return file_failure(text.err);
  auto doc = ParseDocument(text.value, f);
  if (doc.err) return file_failure(doc.err);
  ApplyEnvironment(doc.value, env);
  DropNulls(doc.value);

  Config decoded;
  json::DecodeState st;
  st.mode = json::DecodeMode::Lenient;
  if (auto err = json::Decode(doc.value, decoded, st, 0)) return {FailureKind::kDecode, err};
  *out = std::move(decoded);
  return {};
}

std::string FailureText(const LoadFailure& f) {
  std::string text;
  switch (f.kind) {
    case FailureKind::kNone: return {};
    case FailureKind::kFile: text = "Fatal error config file:  " + f.err.message(); break;
    case FailureKind::kDecode: text = "unable to decode into struct:  " + f.err.message(); break;
  }
  // One line, whatever the parser's text holds.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    LoadFailure failure = Load(paths, LoadEnv{}, &C);
    if (!failure) return;
    std::string line = DateTimePrefix() + FailureText(failure);
    if (line.back() != '\n') line += '\n';
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  });
}

errors::Result<std::string> PrintedJSON(const Config& c) {
  Config shown = c;
  if (!shown.Redis.Password.empty()) shown.Redis.Password = kPasswordMask;
  return json::MarshalIndent(shown, "", " ");
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  auto text = PrintedJSON(C);
  if (text.err) {
    std::cout << "[CONFIG] JSON marshal error: " << text.err.message() << std::flush;
    return;
  }
  std::cout << text.value << '\n' << std::flush;
}

}  // namespace appconfig
