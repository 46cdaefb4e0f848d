#include "cmd/vantrel/command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "service/util/strings/quote.h"

namespace command_line {
namespace {

using vantrel::errors::Error;

// ---------------------------------------------------------------------------------------------
// The main flags in front, by Go's flag conventions.

struct LeadingFlags {
  std::optional<std::string> conf;
  bool help = false;
  bool version = false;
};

// A boolean given as "-help=<value>", in the spellings Go's flags take.
std::optional<bool> ParseLeadingBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Sets the main flag name (dashes and "=value" taken off); --conf without "=" takes the
// argument at *next, whatever it is.
Error SetLeadingFlag(const std::string& name, const std::optional<std::string>& value,
                     const std::vector<std::string>& args, size_t* next, LeadingFlags* flags) {
  if (name == "help" || name == "h" || name == "version" || name == "v") {
    bool on = true;  // "-help" alone
    if (value) {
      const std::optional<bool> parsed = ParseLeadingBool(*value);
      if (!parsed) {
        return Error::Make("invalid boolean value " + vantrel::strings::Quote(*value) + " for -" + name +
                           ": parse error");
      }
      on = *parsed;
    }
    (name[0] == 'h' ? flags->help : flags->version) = on;
    return {};
  }
  if (name == "conf" || name == "c") {
    if (value) {
      flags->conf = *value;
    } else if (*next < args.size()) {
      flags->conf = args[(*next)++];
    } else {
      return Error::Make("flag needs an argument: -" + name);
    }
    return {};
  }
  return Error::Make("flag provided but not defined: -" + name);
}

// Reads the main flags from args[*next] on and leaves *next at the first argument after them:
// the first that is not a flag ("-" and "" are none), or the one after "--".
Error ReadLeadingFlags(const std::vector<std::string>& args, size_t* next, LeadingFlags* flags) {
  while (*next < args.size()) {
    const std::string& arg = args[*next];
    if (arg.size() < 2 || arg[0] != '-') return {};
    ++*next;
    if (arg == "--") return {};
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=') return Error::Make("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (Error err = SetLeadingFlag(name, value, args, next, flags)) return err;
  }
  return {};
}

// Without the render command only the main flags in front count; the arguments after them
// are left to the caller (the help command).
Error UseLeadingFlags(LeadingFlags flags, CommandLine& line) {
  if (flags.conf && flags.conf->empty()) {
    // An empty --conf ("-c ''", "--conf=") has always taken the flag after it as its value,
    // --help before --version whatever their order, and that flag then does not count.
    if (flags.help) {
      flags.conf = "--help";
      flags.help = false;
    } else if (flags.version) {
      flags.conf = "--version";
      flags.version = false;
    } else {
      return Error::Make("--conf: 1 required TEXT missing");
    }
  }
  line.conf = flags.conf;
  line.help = flags.help;
  line.version = flags.version;
  return {};
}

// ---------------------------------------------------------------------------------------------
// The render command and what follows it, by the conventions the command was first written
// with (CLI11's). A value is the rest of "--name=value" or "-nvalue", else the next argument
// whatever it is; "-hx" is -h, then -x. "--" or "++" ends the command's flags and hands the
// rest to the main flags, whose own "--" makes every later argument one they do not expect.
// Naming the command again goes on with its flags.

// One flag and the values it was given, in order.
struct Flag {
  enum class Kind {
    kText,     // takes a value: --conf x
    kBoolean,  // --offline, or --offline=<boolean>
    kHelp,     // a boolean whose value is not looked at: --help=false asks for the help too
  };
  Flag(std::string name, char letter, Kind kind) : name(std::move(name)), letter(letter), kind(kind) {}

  std::string name;  // --conf
  char letter;       // -c; 0 for none
  Kind kind;
  std::vector<std::string> values;  // a boolean given without a value (or "{}") gives "true"
};

// The flags of one command, and the arguments none of them took.
struct CommandFlags {
  explicit CommandFlags(std::vector<Flag> flags) : flags(std::move(flags)) {}

  Flag* Named(std::string_view name) {
    for (Flag& f : flags) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
  Flag* Lettered(char letter) {
    for (Flag& f : flags) {
      if (f.letter != 0 && f.letter == letter) return &f;  // 0: the flag has no letter
    }
    return nullptr;
  }
  Flag& Get(std::string_view name) { return *Named(name); }

  std::vector<Flag> flags;  // in the order their values are checked
  std::vector<std::string> unexpected;
};

// The render command's long flags with one dash, as the main flags in front take them, in
// their two-dash form ("-job=x" would otherwise be -j with the value "ob=x").
std::string TwoDashes(const std::string& arg) {
  for (std::string_view name : {"conf", "job", "offline", "help"}) {
    const std::string flag = "-" + std::string(name);
    if (arg == flag || arg.rfind(flag + "=", 0) == 0) return "-" + arg;
  }
  return arg;
}

// The arguments in order, each in the two-dash form above, and the rest of a bundle of
// one-letter flags ("-hx": "-x" after -h) read before the next argument.
class Arguments {
 public:
  Arguments(const std::vector<std::string>& args, size_t first) : args_(args), next_(first) {}

  std::optional<std::string> Next() {
    if (bundleRest_) return std::exchange(bundleRest_, std::nullopt);
    if (next_ >= args_.size()) return std::nullopt;
    return TwoDashes(args_[next_++]);
  }
  void PutBackBundleRest(std::string rest) { bundleRest_ = std::move(rest); }

 private:
  const std::vector<std::string>& args_;
  size_t next_;
  std::optional<std::string> bundleRest_;
};

enum class Spelling { kArgument, kLong, kShort };

// "--name..." and "-x..." are flags. A name does not start with "-", "!", a space or a line
// end, so "-", "--", "---x" and "- x" are arguments. So is "-5": no flag has a digit for its
// letter, and a negative number is a value.
Spelling SpellingOf(const std::string& arg) {
  auto startsName = [](char c) { return c != '-' && c != '!' && c != ' ' && c != '\n'; };
  if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-' && startsName(arg[2])) return Spelling::kLong;
  if (arg.size() > 1 && arg[0] == '-' && startsName(arg[1]) && !(arg[1] >= '0' && arg[1] <= '9')) {
    return Spelling::kShort;
  }
  return Spelling::kArgument;
}

// A text flag's value: the one written with it, else the next argument whatever it is.
Error TakeValue(Flag& flag, const std::string& written, Arguments& in) {
  if (!written.empty()) {
    flag.values.push_back(written);
    return {};
  }
  std::optional<std::string> next = in.Next();
  if (!next) return Error::Make("--" + flag.name + ": 1 required TEXT missing");
  flag.values.push_back(std::move(*next));
  return {};
}

// Takes the flag arg names among command's flags, with its value. An arg that names none of
// them is an unexpected argument and takes no value.
Error TakeFlag(CommandFlags& command, Spelling spelling, const std::string& arg, Arguments& in) {
  if (spelling == Spelling::kLong) {  // --name or --name=value
    const size_t eq = arg.find('=');
    Flag* flag = command.Named(std::string_view(arg).substr(2, eq == std::string::npos ? eq : eq - 2));
    if (flag == nullptr) {
      command.unexpected.push_back(arg);
      return {};
    }
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (flag->kind == Flag::Kind::kText) return TakeValue(*flag, value, in);
    flag->values.push_back(value.empty() || value == "{}" ? "true" : value);
    return {};
  }
  // -x, followed by its value or by more one-letter flags.
  Flag* flag = command.Lettered(arg[1]);
  if (flag == nullptr) {
    command.unexpected.push_back(arg);
    return {};
  }
  const std::string rest = arg.substr(2);
  if (flag->kind == Flag::Kind::kText) return TakeValue(*flag, rest, in);
  flag->values.push_back("true");
  if (!rest.empty()) in.PutBackBundleRest("-" + rest);
  return {};
}

// A boolean flag's value in CLI11's spellings: "true"/"false", one of 1-9 t y + or 0 f n -
// (any case), on/yes/enable or off/no/disable, or a number that is positive; nullopt for
// anything else.
std::optional<bool> ParseRenderBool(const std::string& text) {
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

// Each text flag given at most once, and each boolean's last value one.
Error CheckValues(const CommandFlags& command) {
  for (const Flag& f : command.flags) {
    if (f.kind == Flag::Kind::kText && f.values.size() > 1) {
      return Error::Make("--" + f.name + ": At Most 1 required but received " + std::to_string(f.values.size()));
    }
    if (f.kind == Flag::Kind::kBoolean && !f.values.empty() && !ParseRenderBool(f.values.back())) {
      std::string joined;
      for (const std::string& v : f.values) joined += (joined.empty() ? "" : ",") + v;
      return Error::Make("Could not convert: --" + f.name + " = " + joined);
    }
  }
  return {};
}

// Refuses arguments no flag took, listed last first. The main flags' "--" (markers of them:
// 0 or 1) is listed where it stood, but is no reason to refuse on its own.
Error CheckUnexpected(const std::vector<std::string>& unexpected, size_t markers) {
  if (unexpected.size() == markers) return {};
  std::string text = unexpected.size() > 1 ? "The following arguments were not expected:"
                                           : "The following argument was not expected:";
  for (auto it = unexpected.rbegin(); it != unexpected.rend(); ++it) text += " " + *it;
  return Error::Make(text);
}

const std::string* FirstValue(const Flag& flag) { return flag.values.empty() ? nullptr : &flag.values.front(); }

bool IsOn(const Flag& flag) { return !flag.values.empty() && ParseRenderBool(flag.values.back()).value_or(false); }

// Reading the arguments from the render command on.
class RenderLine {
 public:
  RenderLine(const std::vector<std::string>& args, size_t first) : in_(args, first) {}

  // Reads every argument; conf is the main --conf given in front, if any.
  Error Read(const std::optional<std::string>& conf, CommandLine& line) {
    if (conf) {
      // It counts as one given here, so a second one is refused. An empty one takes the next
      // argument, the command's name, as an empty --conf= takes one anywhere: the command is
      // then not named, and what follows is read as main flags.
      if (Error err = TakeValue(main_.Get("conf"), *conf, in_)) return err;
    }
    while (std::optional<std::string> arg = in_.Next()) {
      Error err = inRender_ ? ReadRenderArgument(*arg) : ReadMainArgument(*arg);
      if (err) return err;
    }
    if (Error err = Check(line)) return err;
    line.help = IsOn(main_.Get("help"));
    line.version = IsOn(main_.Get("version"));
    if (const std::string* v = FirstValue(main_.Get("conf"))) line.conf = *v;
    if (const std::string* v = FirstValue(render_.Get("conf"))) line.renderConf = *v;
    if (const std::string* v = FirstValue(render_.Get("job"))) line.job = *v;
    line.offline = IsOn(render_.Get("offline"));
    return {};
  }

 private:
  Error ReadMainArgument(const std::string& arg) {
    if (arg == "--" && !mainEnded_) {
      mainEnded_ = true;
      main_.unexpected.push_back(arg);
      return {};
    }
    if (arg == "render") {  // even after "--"
      if (!renderNamed_ && !mainEnded_) renderNamedFirst_ = true;
      renderNamed_ = inRender_ = true;
      return {};
    }
    const Spelling s = SpellingOf(arg);
    if (s != Spelling::kArgument && !mainEnded_) return TakeFlag(main_, s, arg, in_);
    main_.unexpected.push_back(arg);
    return {};
  }

  Error ReadRenderArgument(const std::string& arg) {
    if (arg == "--" || arg == "++") {
      inRender_ = false;
      return {};
    }
    if (arg == "render") return {};
    const Spelling s = SpellingOf(arg);
    if (s != Spelling::kArgument) return TakeFlag(render_, s, arg, in_);
    render_.unexpected.push_back(arg);
    return {};
  }

  // The checks, in the order they have always come: values first, then the command's --help
  // (which then wins over what follows), then --job, then the arguments no flag took.
  Error Check(CommandLine& line) {
    if (Error err = CheckValues(main_)) return err;
    if (Error err = CheckValues(render_)) return err;
    if (renderNamedFirst_ && !render_.Get("help").values.empty()) {
      line.renderHelp = true;
      return {};
    }
    if (renderNamed_ && render_.Get("job").values.empty()) return Error::Make("--job is required");
    if (Error err = CheckUnexpected(main_.unexpected, mainEnded_ ? 1 : 0)) return err;
    return CheckUnexpected(render_.unexpected, 0);
  }

  using K = Flag::Kind;
  Arguments in_;
  CommandFlags main_{{{"conf", 'c', K::kText}, {"help", 'h', K::kBoolean}, {"version", 'v', K::kBoolean}}};
  CommandFlags render_{
      {{"help", 'h', K::kHelp}, {"conf", 'c', K::kText}, {"job", 'j', K::kText}, {"offline", 0, K::kBoolean}}};
  bool inRender_ = false;  // reading the command's flags, not the main ones
  bool mainEnded_ = false;  // the main flags' "--" was read: later arguments are none of theirs
  bool renderNamed_ = false;
  // Named first where a command is expected (not after the main flags' "--"): only then does
  // its --help show its help.
  bool renderNamedFirst_ = false;
};

}  // namespace

Reading Read(const std::vector<std::string>& args) {
  Reading read;
  LeadingFlags leading;
  size_t first = 0;  // the first argument after the main flags in front
  if (Error err = ReadLeadingFlags(args, &first, &leading)) {
    read.err = err;
    return read;
  }
  CommandLine line;
  line.args.assign(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  // --help and --version in front win over the command, as they do over --conf.
  line.rendering = !leading.help && !leading.version && !line.args.empty() && line.args[0] == "render";
  if (line.rendering) {
    read.err = RenderLine(args, first).Read(leading.conf, line);
  } else {
    read.err = UseLeadingFlags(leading, line);
  }
  if (read.err) {
    // A refused line tells only the arguments after the main flags in front, and whether they
    // name the render command, whose usage then goes with the error.
    read.line.args = std::move(line.args);
    read.line.rendering = line.rendering;
    read.renderUsage = line.rendering;
  } else {
    read.line = std::move(line);
  }
  return read;
}

}  // namespace command_line
