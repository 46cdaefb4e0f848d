// Writes testdata/command_lines.tsv: 10,500 random command lines and what command_line::Read
// makes of them, for command_line_test.cpp. The lines are drawn from a fixed seed, so the
// same parser always gives the same file. Made again with
//
//   cmake --build build --target command_line_cases_gen
//   build/cmd/vantrel/command_line_cases_gen > cmd/vantrel/testdata/command_lines.tsv
//
// The file records how command lines have been read: make it again only for a change of
// behaviour that is meant, and read the difference.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cmd/vantrel/command_line.h"
#include "cmd/vantrel/test_command_lines.h"

namespace {

constexpr size_t kCases = 10500;
constexpr uint32_t kSeed = 20261217;

// The draws. std::mt19937's numbers are the same everywhere; the standard's distributions
// are not, so none is used.
class Draw {
 public:
  size_t Below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  const std::string& From(const std::vector<std::string>& list) { return list[Below(list.size())]; }

 private:
  std::mt19937 rng_{kSeed};
};

// Flag names of both grammars, near misses and odd ones.
const std::vector<std::string> kNames = {
    "c", "conf", "h", "help", "v", "version", "j", "job", "offline",                     // known
    "C", "Conf", "co", "confs", "hel", "helpx", "H", "V", "vers", "jobs", "off", "o",    // near misses
    "x", "foo", "render", "e", "5", "-c", "=c", "!", "é", "配置", "\xff", " ", "\n",       // odd
};

// Values: booleans in every spelling both grammars know of, paths, and odd texts.
const std::vector<std::string> kValues = {
    "", "", "x.yaml", "a.yaml", "j.json", "a=b", "=", "{}", "true", "false", "1", "0", "t", "f", "T", "F",
    "TRUE", "True", "FALSE", "yes", "no", "on", "off", "enable", "disable", "y", "n", "+", "-", "maybe",
    "12abc", " 5", "-3", "0x10", "99999999999999999999", "-99999999999999999999", "配置.yaml", "é",
    "\xff", "\t", "a\nb", "\"q\"", "\\", "\u2028", "\u00a0", "render", "help", "--", "-c", "--help", "-job=k",
};

// Whole arguments that are no flag, or stand for themselves: commands, positional words,
// dashes, pluses and the end of flags.
const std::vector<std::string> kWords = {
    "render", "render", "help", "h", "serve", "x", "a", "b", "Render", "renders", "", "-", "--", "--", "---",
    "++", "+", "-5", "-1x", "--5", "-!", "--!x", "- x", "-\n", "--=", "-=", "--=x", "-=x", "=", "é", "配置",
    "\xff", "-\xff", "--\xff", "\u00a0",
};

// Tails glued to a one-letter flag: "-c" "x.yaml" gives "-cx.yaml".
const std::vector<std::string> kTails = {"", "x", "j", "c", "h", "v", "-", "job", "ob", "elp", "onf",
                                         "=x", "=", "é", "x.yaml", "hj", "jx", "-x", "--"};

// A flag: one, two or three dashes, a name, maybe "=value", maybe a tail.
std::string Flag(Draw& d) {
  std::string dashes = d.OneIn(12) ? "---" : d.OneIn(2) ? "--" : "-";
  std::string flag = dashes + d.From(kNames);
  switch (d.Below(4)) {
    case 0: return flag + "=" + d.From(kValues);
    case 1: return flag + d.From(kTails);
    default: return flag;
  }
}

// A flag the render command knows, in one of its spellings.
std::string RenderFlag(Draw& d) {
  static const std::vector<std::string> kRenderFlags = {
      "-c", "-j", "-h", "--conf", "--job", "--offline", "--help", "-conf", "-job", "-offline", "-help",
      "-v", "--version", "-version"};
  std::string flag = d.From(kRenderFlags);
  switch (d.Below(5)) {
    case 0: return flag + "=" + d.From(kValues);
    case 1: return flag + d.From(kTails);
    default: return flag;
  }
}

// One argument of any kind.
std::string AnyArgument(Draw& d) {
  switch (d.Below(6)) {
    case 0:
    case 1: return Flag(d);
    case 2: return RenderFlag(d);
    case 3: return d.From(kWords);
    default: return d.From(kValues);
  }
}

// Main flags in front, each with a value after it now and then.
void AddMainFlags(Draw& d, std::vector<std::string>& line, size_t count) {
  static const std::vector<std::string> kMain = {"-c", "--conf", "-conf", "--c", "-h", "--help", "-help",
                                                 "-v", "--version", "-version", "-c=", "--conf="};
  for (size_t k = 0; k < count; ++k) {
    line.push_back(d.OneIn(4) ? Flag(d) : d.From(kMain));
    if (d.Below(3) != 0) line.push_back(d.OneIn(3) ? d.From(kValues) : "x.yaml");
  }
}

// Boolean values in the spellings of both grammars, and some that are none.
const std::vector<std::string> kBooleans = {
    "", "true", "false", "1", "0", "2", "9", "00", "+1", "-0", "t", "f", "T", "F", "y", "n", "Y", "N", "+",
    "-", "TRUE", "True", "FALSE", "False", "on", "ON", "off", "Off", "yes", "YES", "no", "enable", "Disable",
    "{}", "12abc", " 5", "-3", "0x10", "99999999999999999999", "-99999999999999999999", "maybe", "x", "é"};

// One argument after the render command's name: its flags, "--" and "++" that end them, the
// command named again, main flags, words and values.
void AddRenderArgument(Draw& d, std::vector<std::string>& line) {
  static const std::vector<std::string> kMainAgain = {"-c", "--conf", "-h", "--help", "-help", "-v", "--version",
                                                      "-version", "-hv", "-vh", "-h-", "-v-"};
  static const std::vector<std::string> kBooleanFlags = {"--offline=", "-offline=", "--help=", "-help=", "-h=",
                                                         "--version=", "-version=", "--h="};
  switch (d.Below(20)) {
    case 0:
    case 1:
    case 2: line.push_back(RenderFlag(d)); break;
    case 3:
    case 4: line.push_back("-j"); line.push_back(d.OneIn(3) ? d.From(kValues) : "j.json"); break;
    case 5: line.push_back("--job=" + d.From(kValues)); break;
    case 6:
    case 7: line.push_back(d.From(kBooleanFlags) + d.From(kBooleans)); break;
    case 8:
    case 9: line.push_back("--"); break;
    case 10: line.push_back("++"); break;
    case 11: line.push_back("render"); break;
    case 12:
    case 13: line.push_back(d.From(kMainAgain)); break;
    case 14:
    case 15: line.push_back(d.From(kWords)); break;
    case 16: line.push_back(d.From(kValues)); break;
    case 17: line.push_back(d.From(kBooleans)); break;
    default: line.push_back(Flag(d));
  }
}

std::vector<std::string> RandomLine(Draw& d) {
  std::vector<std::string> line;
  switch (d.Below(10)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4: {  // maybe --conf, the render command and its arguments
      if (d.OneIn(4)) AddMainFlags(d, line, d.Below(3));
      else if (d.Below(3) != 0) line.insert(line.end(), {d.OneIn(2) ? "-c" : "--conf", d.From(kValues)});
      if (d.OneIn(8)) line.push_back("--");
      line.push_back("render");
      const size_t n = d.Below(10);
      for (size_t k = 0; k < n; ++k) AddRenderArgument(d, line);
      break;
    }
    case 5:
    case 6:
    case 7: {  // main flags, maybe words after them
      AddMainFlags(d, line, d.Below(5));
      const size_t n = d.Below(3);
      for (size_t k = 0; k < n; ++k) line.push_back(AnyArgument(d));
      break;
    }
    default: {  // anything
      const size_t n = d.Below(9);
      for (size_t k = 0; k < n; ++k) line.push_back(AnyArgument(d));
    }
  }
  return line;
}

}  // namespace

int main() {
  Draw d;
  std::set<std::vector<std::string>> seen;
  std::cout << "# Command lines and what command_line::Read makes of them; checked by command_line_test.cpp.\n"
               "# Written by command_line_cases_gen.cpp (see its head); the format is in test_command_lines.h.\n";
  while (seen.size() < kCases) {
    std::vector<std::string> line = RandomLine(d);
    if (!seen.insert(line).second) continue;
    // Every argument must read back as it was written, or the file would check other lines.
    const std::string args = command_line::cases::FormatArgs(line);
    if (command_line::cases::ParseArgs(args) != line) {
      std::cerr << "arguments do not read back: " << args << "\n";
      return 1;
    }
    std::cout << command_line::cases::FormatCase(line, command_line::Read(line)) << "\n";
  }
  return std::cout.flush() ? 0 : 1;
}
