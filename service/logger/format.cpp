/*
 * Turns a Line into the text or JSON that the logger writes. FormatLine picks the formatter and
 * adds the line end; both formatters take their time and level texts from FormatTime and
 * LevelName. A field whose key is time, level or msg gets the prefix "fields." in either format,
 * so it cannot replace the line's own value.
 */
#include "service/logger/format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "service/util/json/codec.h"
#include "service/util/strings/quote.h"

namespace vantrel::logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    // strftime left its terminator at buf[n]; the Z overwrites it, so a new one must follow.
    buf[n++] = 'Z';
    buf[n] = '\0';
  } else {
    const char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so the division and remainder work on a positive offset: -18000
    // gives -05:00, and 19800 gives 5 hours and 1800 / 60 = 30 minutes, +05:30.
    if (off < 0) off = -off;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  return buf;
}

namespace {

// Empty text passes, so an empty value prints as key= without quotes. Bytes of non-ASCII
// characters fail, which gets such text quoted.
bool Bare(std::string_view v) {
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out.append(key);
  out += '=';
  if (Bare(value)) out.append(value);
  else strings::AppendQuoted(out, value);
}

bool IsFixedKey(std::string_view k) { return k == "time" || k == "level" || k == "msg"; }

}  // namespace

void AppendText(std::string& out, const Line& line) {
  // AppendPair puts a space before a pair unless its buffer is empty, so a separate buffer keeps
  // text already in out from adding a leading space.
  std::string body;
  AppendPair(body, "time", FormatTime(line.time));
  AppendPair(body, "level", LevelName(line.level));
  if (!line.msg.empty()) AppendPair(body, "msg", line.msg);
  if (line.fields != nullptr) {
    std::vector<const Field*> sorted;
    sorted.reserve(line.fields->size());
    for (const Field& f : *line.fields) sorted.push_back(&f);
    // The stable sort keeps fields with equal keys in the order they were added. It compares keys
    // before any prefix is put on, so a field named msg sorts under m.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
    for (const Field* f : sorted) {
      // A field named like a fixed key must not pass for it.
      AppendPair(body, IsFixedKey(f->key) ? "fields." + f->key : f->key, f->value);
    }
  }
  out += body;
}

void AppendJSON(std::string& out, const Line& line) {
  json::Object obj;
  if (line.fields != nullptr) {
    // When a key occurs twice the later value replaces the earlier one, whereas the text format
    // prints both.
    for (const Field& f : *line.fields) obj[IsFixedKey(f.key) ? "fields." + f.key : f.key] = json::Value(f.value);
  }
  obj["time"] = json::Value(FormatTime(line.time));
  obj["level"] = json::Value(LevelName(line.level));
  obj["msg"] = json::Value(line.msg);
  // Only texts go in, so writing cannot fail.
  out += json::Marshal(json::Value(std::move(obj))).value;
}

std::string FormatLine(Format format, const Line& line) {
  std::string out;
  if (format == Format::JSON) AppendJSON(out, line);
  else AppendText(out, line);
  out += '\n';
  return out;
}

}  // namespace vantrel::logger
