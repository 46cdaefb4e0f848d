#include "cmd/vantrel/command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "service/util/strings/quote.h"

namespace command_line {
namespace {

// The first reading: the main flags.

struct Flags {
  std::optional<std::string> conf;
  bool help = false;
  bool version = false;
  std::vector<std::string> args;  // what follows the flags
};

// The value of a boolean flag given as "-help=<value>".
bool ParseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

// Reads the flags from args (program name excluded).
vantrel::errors::Result<Flags> ReadFlags(const std::vector<std::string>& args) {
  Flags flags;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;  // "--" ends the flags
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {{}, vantrel::errors::Error::Make("bad flag syntax: " + s)};
    ++i;
    std::optional<std::string> value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "help" || name == "h" || name == "version" || name == "v") {
      bool on = true;
      if (value && !ParseBool(*value, &on)) {
        return {{}, vantrel::errors::Error::Make("invalid boolean value " + vantrel::strings::Quote(*value) + " for -" + name + ": parse error")};
      }
      (name[0] == 'h' ? flags.help : flags.version) = on;
    } else if (name == "conf" || name == "c") {
      if (!value) {
        if (i >= args.size()) return {{}, vantrel::errors::Error::Make("flag needs an argument: -" + name)};
        value = args[i++];
      }
      flags.conf = *value;
    } else {
      return {{}, vantrel::errors::Error::Make("flag provided but not defined: -" + name)};
    }
  }
  flags.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {std::move(flags), {}};
}

// The second reading. It reads the main flags once more as the first found them ("--conf=X",
// "--help", "--version", in this order), then, for the render command, the arguments after
// them. Beyond what the header says: "--" or "++" ends the render command's flags and hands
// the rest to the main command, whose own "--" makes every later argument one it does not
// expect; naming the command again goes on with its flags; values are checked first (at most
// one each, a flag's last value a boolean), then render's --help, then --job, then the
// arguments no flag took, listed last first.

// The render command's long flags with one dash, as the main flags take them, in their
// two-dash form ("-job=x" would otherwise be -j with the value "ob=x").
std::string TwoDashes(const std::string& arg) {
  for (std::string_view name : {"conf", "job", "offline", "help"}) {
    const std::string flag = "-" + std::string(name);
    if (arg == flag || arg.rfind(flag + "=", 0) == 0) return "-" + arg;
  }
  return arg;
}

// One flag of a command in the second reading.
struct CommandOption {
  enum Kind { kValue, kFlag, kHelpFlag };  // a help flag's value is not read
  CommandOption(std::string name, char letter, Kind kind)
      : name(std::move(name)), letter(letter), takesValue(kind == kValue), readsValue(kind == kFlag) {}

  std::string name;  // "conf": --conf
  char letter;       // 'c': -c (0: none)
  bool takesValue;
  bool readsValue;                 // a flag whose value is read as a boolean
  std::vector<std::string> given;  // in order; a flag given without "=" gives "true"
};

struct Command {
  explicit Command(std::vector<CommandOption> options) : options(std::move(options)) {}

  std::vector<CommandOption> options;  // in the order their values are checked
  // Arguments no option took, as given; the main command's first "--" is among them but
  // counts for nothing on its own.
  std::vector<std::string> unexpected;
  bool marked = false;
  bool named = false;  // render: the command was given
  // render: named first where a command is expected (not after the main command's "--");
  // only then does its --help show its help.
  bool listed = false;

  CommandOption* Find(std::string_view name, bool letter) {
    for (CommandOption& o : options) {
      if (letter ? (o.letter != 0 && name.size() == 1 && name[0] == o.letter) : o.name == name) return &o;
    }
    return nullptr;
  }
  const std::string* Value(std::string_view name) {
    const CommandOption* o = Find(name, false);
    return o->given.empty() ? nullptr : &o->given.front();
  }
};

// A flag's value read as a boolean: "true"/"false", one of 1-9 t y + or 0 f n - (any case),
// on/yes/enable or off/no/disable, or a number that is positive; nullopt for anything else.
std::optional<bool> FlagValue(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  std::string v = text;
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v.size() == 1) {
    if (v[0] >= '1' && v[0] <= '9') return true;
    if (std::string_view("0fn-").find(v[0]) != std::string_view::npos) return false;
    if (std::string_view("ty+").find(v[0]) != std::string_view::npos) return true;
    return std::nullopt;
  }
  if (v == "on" || v == "yes" || v == "enable") return true;
  if (v == "off" || v == "no" || v == "disable") return false;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (end == v.c_str()) return std::nullopt;
  if (errno == ERANGE) return text[0] != '-';
  return n > 0;
}

bool ValidFirst(char c) { return c != '-' && c != '!' && c != ' ' && c != '\n'; }

enum class ArgKind { kOther, kLong, kShort };

ArgKind KindOf(Command& cmd, const std::string& arg) {
  if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-' && ValidFirst(arg[2])) return ArgKind::kLong;
  if (arg.size() > 1 && arg[0] == '-' && ValidFirst(arg[1])) {
    // "-5" is an argument unless some flag is named 5.
    if (arg[1] >= '0' && arg[1] <= '9' && cmd.Find(arg.substr(1, 1), true) == nullptr) return ArgKind::kOther;
    return ArgKind::kShort;
  }
  return ArgKind::kOther;
}

// Takes the flag at the back of args (the next argument is at the back), with its value.
vantrel::errors::Error TakeFlag(Command& cmd, ArgKind kind, std::vector<std::string>& args) {
  const std::string arg = args.back();
  args.pop_back();
  std::string name, value, rest;
  if (kind == ArgKind::kLong) {
    const size_t eq = arg.find('=');
    name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (eq != std::string::npos) value = arg.substr(eq + 1);
  } else {
    name = arg.substr(1, 1);
    rest = arg.substr(2);
  }
  CommandOption* o = cmd.Find(name, kind == ArgKind::kShort);
  if (o == nullptr) {
    cmd.unexpected.push_back(arg);
    return {};
  }
  if (!o->takesValue) {
    o->given.push_back(value.empty() || value == "{}" ? "true" : value);
    if (!rest.empty()) args.push_back("-" + rest);  // "-hx": -h, then -x
  } else if (!value.empty()) {
    o->given.push_back(value);
  } else if (!rest.empty()) {
    o->given.push_back(rest);
  } else if (!args.empty()) {
    o->given.push_back(args.back());
    args.pop_back();
  } else {
    return vantrel::errors::Error::Make("--" + o->name + ": 1 required TEXT missing");
  }
  return {};
}

// Reads the render command's arguments until they end, or until "--" or "++" hands the rest
// back to the main command.
vantrel::errors::Error ReadRenderArgs(Command& render, std::vector<std::string>& args) {
  while (!args.empty()) {
    const std::string& arg = args.back();
    if (arg == "--" || arg == "++") {
      args.pop_back();
      return {};
    }
    if (arg == "render") {  // the command named again: its flags go on
      args.pop_back();
      continue;
    }
    if (const ArgKind kind = KindOf(render, arg); kind != ArgKind::kOther) {
      if (auto err = TakeFlag(render, kind, args)) return err;
    } else {
      render.unexpected.push_back(arg);
      args.pop_back();
    }
  }
  return {};
}

// How the second reading ended: refused with err, or with render's --help given (its help
// goes out instead of a run).
struct SecondReading {
  vantrel::errors::Error err;
  bool renderHelp;
};

SecondReading ReadCommands(Command& program, Command& render, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());
  bool argumentsOnly = false;  // after the main command's "--"
  while (!args.empty()) {
    const std::string& arg = args.back();
    if (arg == "--" && !argumentsOnly) {
      argumentsOnly = program.marked = true;
      program.unexpected.push_back(arg);
      args.pop_back();
    } else if (arg == "render") {
      if (!render.named && !argumentsOnly) render.listed = true;
      render.named = true;
      args.pop_back();
      if (auto err = ReadRenderArgs(render, args)) return {err, false};
    } else if (const ArgKind kind = argumentsOnly ? ArgKind::kOther : KindOf(program, arg); kind != ArgKind::kOther) {
      if (auto err = TakeFlag(program, kind, args)) return {err, false};
    } else {
      program.unexpected.push_back(arg);
      args.pop_back();
    }
  }
  // The values: at most one each, and every flag's last one a boolean.
  for (Command* cmd : {&program, &render}) {
    for (const CommandOption& o : cmd->options) {
      if (o.given.empty()) continue;
      if (o.takesValue && o.given.size() > 1) {
        return {vantrel::errors::Error::Make("--" + o.name + ": At Most 1 required but received " +
                                             std::to_string(o.given.size())),
                false};
      }
      if (!o.takesValue && o.readsValue && !FlagValue(o.given.back())) {
        std::string joined;
        for (const std::string& g : o.given) joined += (joined.empty() ? "" : ",") + g;
        return {vantrel::errors::Error::Make("Could not convert: --" + o.name + " = " + joined), false};
      }
    }
  }
  if (render.listed && !render.Find("help", false)->given.empty()) return {{}, true};
  if (render.named && render.Value("job") == nullptr) return {vantrel::errors::Error::Make("--job is required"), false};
  for (Command* cmd : {&program, &render}) {
    const size_t counted = cmd->unexpected.size() - (cmd->marked ? 1 : 0);
    if (counted == 0) continue;
    std::string text = cmd->unexpected.size() > 1 ? "The following arguments were not expected:"
                                                   : "The following argument was not expected:";
    for (auto it = cmd->unexpected.rbegin(); it != cmd->unexpected.rend(); ++it) text += " " + *it;
    return {vantrel::errors::Error::Make(text), false};
  }
  return {{}, false};
}

bool FlagOn(Command& cmd, std::string_view name) {
  const CommandOption* o = cmd.Find(name, false);
  return !o->given.empty() && FlagValue(o->given.back()).value_or(false);
}

}  // namespace

Reading Read(const std::vector<std::string>& args) {
  auto first = ReadFlags(args);
  if (first.err) return {{}, first.err, false};

  Reading read;
  CommandLine& line = read.line;
  line.args = first.value.args;
  // --help and --version before the command win over it, as they do over --conf.
  line.rendering = !first.value.help && !first.value.version && !line.args.empty() && line.args[0] == "render";
  std::vector<std::string> second;
  if (first.value.conf) second.push_back("--conf=" + *first.value.conf);
  if (first.value.help) second.push_back("--help");
  if (first.value.version) second.push_back("--version");
  if (line.rendering) {
    for (const std::string& arg : line.args) second.push_back(TwoDashes(arg));
  }
  using O = CommandOption;
  Command program({{"conf", 'c', O::kValue}, {"help", 'h', O::kFlag}, {"version", 'v', O::kFlag}});
  Command render({{"help", 'h', O::kHelpFlag}, {"conf", 'c', O::kValue}, {"job", 'j', O::kValue}, {"offline", 0, O::kFlag}});
  const SecondReading reading = ReadCommands(program, render, std::move(second));
  if (reading.err) {
    read.err = reading.err;
    read.renderUsage = line.rendering;
    return read;
  }
  line.renderHelp = reading.renderHelp;
  line.help = FlagOn(program, "help");
  line.version = FlagOn(program, "version");
  if (const std::string* conf = program.Value("conf")) line.conf = *conf;
  if (const std::string* conf = render.Value("conf")) line.renderConf = *conf;
  if (const std::string* job = render.Value("job")) line.job = *job;
  line.offline = FlagOn(render, "offline");
  return read;
}

}  // namespace command_line
