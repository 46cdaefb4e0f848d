#pragma once

// The recorded command lines of testdata/command_lines.tsv: how one case is written and read.
// Shared by command_line_test.cpp, which checks every case, and command_line_cases_gen.cpp,
// which writes the file.
//
// One case a line: the arguments, a tab, then what command_line::Read made of them. Every
// text is quoted as Go's %q quotes it (vantrel::strings::Quote), so any byte survives and
// the file stays one line a case. The result is "ok" or error="...", then each field of the
// result that is not at its default, always in this order:
//
//   "render" "-j"	error="--job: 1 required TEXT missing" renderUsage args=["render" "-j"] rendering
//   "-c" "x.yaml"	ok conf="x.yaml"
//
// Lines that start with "#" are comments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantrel/command_line.h"
#include "service/util/strings/quote.h"
#include "service/util/strings/utf8.h"

namespace command_line::cases {

// "-c" "x.yaml": each argument quoted, one space between them.
inline std::string FormatArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    vantrel::strings::AppendQuoted(out, arg);
  }
  return out;
}

// Every field of a reading; a field at its default is left out.
inline std::string FormatReading(const Reading& read) {
  const CommandLine& line = read.line;
  std::string out = read.err ? "error=" + vantrel::strings::Quote(read.err.message()) : "ok";
  auto flag = [&out](bool on, const char* name) {
    if (on) out += std::string(" ") + name;
  };
  auto text = [&out](const std::optional<std::string>& value, const char* name) {
    if (value) out += std::string(" ") + name + "=" + vantrel::strings::Quote(*value);
  };
  flag(read.renderUsage, "renderUsage");
  text(line.conf, "conf");
  flag(line.help, "help");
  flag(line.version, "version");
  if (!line.args.empty()) out += " args=[" + FormatArgs(line.args) + "]";
  flag(line.rendering, "rendering");
  flag(line.renderHelp, "renderHelp");
  text(line.renderConf, "renderConf");
  if (!line.job.empty()) text(line.job, "job");
  flag(line.offline, "offline");
  return out;
}

// Reads n hex digits at text[*pos]; nullopt when they are not all there.
inline std::optional<uint32_t> ReadHex(std::string_view text, size_t* pos, size_t n) {
  if (*pos + n > text.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = text[*pos + k];
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    v = v * 16 + digit;
  }
  *pos += n;
  return v;
}

// Reads one quoted text at text[*pos] (the opening quote), undoing what Quote does; moves
// *pos past the closing quote. nullopt for anything Quote does not write.
inline std::optional<std::string> ReadQuoted(std::string_view text, size_t* pos) {
  if (*pos >= text.size() || text[*pos] != '"') return std::nullopt;
  std::string out;
  size_t i = *pos + 1;
  while (i < text.size() && text[i] != '"') {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    const char e = text[i++];
    std::optional<uint32_t> v;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
        if (!(v = ReadHex(text, &i, 2))) return std::nullopt;
        out += static_cast<char>(*v);  // one byte, which need not be UTF-8
        break;
      case 'u':
        if (!(v = ReadHex(text, &i, 4))) return std::nullopt;
        vantrel::strings::utf8::Append(out, *v);
        break;
      case 'U':
        if (!(v = ReadHex(text, &i, 8)) || *v > 0x10FFFF) return std::nullopt;
        vantrel::strings::utf8::Append(out, *v);
        break;
      default:
        return std::nullopt;
    }
  }
  if (i >= text.size()) return std::nullopt;
  *pos = i + 1;
  return out;
}

// The arguments written by FormatArgs; nullopt when text is not such a list.
inline std::optional<std::vector<std::string>> ParseArgs(std::string_view text) {
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < text.size()) {
    if (!args.empty() && text[pos++] != ' ') return std::nullopt;
    std::optional<std::string> arg = ReadQuoted(text, &pos);
    if (!arg) return std::nullopt;
    args.push_back(std::move(*arg));
  }
  return args;
}

// One case of the file.
struct Case {
  std::vector<std::string> args;
  std::string reading;  // as FormatReading writes it
};

// A line of the file; nullopt when it is not a case.
inline std::optional<Case> ParseCase(std::string_view line) {
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::optional<std::vector<std::string>> args = ParseArgs(line.substr(0, tab));
  if (!args) return std::nullopt;
  return Case{std::move(*args), std::string(line.substr(tab + 1))};
}

// The line of a case.
inline std::string FormatCase(const std::vector<std::string>& args, const Reading& read) {
  return FormatArgs(args) + "\t" + FormatReading(read);
}

}  // namespace command_line::cases
