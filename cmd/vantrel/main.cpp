// vantrel: the platform's flow service for manual approval, a Zeebe job worker.
//
//   vantrel --conf ./configs/config.yaml
//   vantrel render --conf ./configs/config.yaml --job job.json [--offline]
//
// The command line: --conf/-c (required), --help/-h, the help command, --version/-v. Flags take
// one or two dashes and their value either after "=" or as the next argument; flags end at the
// first argument that is not one, or after "--". The render command takes its own flags after
// its name (--conf/-c, --job/-j, --offline, --help/-h; the long ones with one or two dashes);
// a --conf given before it serves when it has none of its own.
//
// Exit statuses, for supervisors: 0 after a stop signal and for help and version; 1 when
// start-up fails (configuration, logging, assembly); 2 for a command line that is refused.
// render: 0 with the record shown, 1 when the job would be failed, 2 for unusable input.

#include <CLI/CLI.hpp>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/render/render.h"
#include "service/errors/error.h"
#include "service/logger/context.h"
#include "service/logger/entry.h"
#include "service/util/context/context.h"
#include "service/util/strings/quote.h"

namespace {

constexpr const char* kName = "vantrel";
// From project() in CMakeLists.txt: "v" and the version, "v3.1.0".
constexpr const char* VERSION = VANTREL_VERSION;
constexpr const char* kUsage = "Korvel流程人工审批服务";
constexpr const char* kConfUsage = "配置文件(.json,.yaml,.toml)";

constexpr int kExitStartFailed = 1;
constexpr int kExitUsage = 2;

std::string HelpText() {
  std::string h;
  h += "NAME:\n   " + std::string(kName) + " - " + kUsage + "\n\n";
  h += "USAGE:\n   " + std::string(kName) + " [global options] command [command options] [arguments...]\n\n";
  h += "VERSION:\n   " + std::string(VERSION) + "\n\n";
  h += "COMMANDS:\n";
  h += "   help, h  Shows a list of commands or help for one command\n";
  h += "   render   Shows the approval task one job would give, without saving it\n\n";
  h += "GLOBAL OPTIONS:\n";
  h += "   --conf value, -c value  " + std::string(kConfUsage) + "\n";
  h += "   --help, -h              show help\n";
  h += "   --version, -v           print the version\n";
  return h;
}

void ShowHelp() { std::cout << HelpText() << std::flush; }

std::string RenderHelpText() {
  std::string h;
  h += "NAME:\n   " + std::string(kName) + " render - Shows the approval task one job would give, without saving it\n\n";
  h += "USAGE:\n   " + std::string(kName) + " render --conf value --job value [--offline]\n\n";
  h += "OPTIONS:\n";
  h += "   --conf value, -c value  " + std::string(kConfUsage) + "\n";
  h += "   --job value, -j value   the job as the gateway hands it out (JSON)\n";
  h += "   --offline               reach neither Redis nor the platform\n";
  h += "   --help, -h              show help\n\n";
  h += "EXIT STATUS:\n   0 the record on standard output, 1 the job's fail message on standard error, 2 bad input\n";
  return h;
}

// The flags as the command line gave them, before CLI11 fills its options from them.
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

// How the command line ended: the error the entry point logs, and the exit status.
struct Outcome {
  vantrel::errors::Error err;
  int status = 0;
};

Outcome UsageError(const vantrel::errors::Error& err) {
  std::cout << "Incorrect Usage. " << err.message() << "\n\n";
  ShowHelp();
  return {err, kExitUsage};
}

// The render command's long flags with one dash, as the main flags take them, in the
// two-dash form CLI11 reads ("-job=x" would otherwise be -j with the value "ob=x").
std::string TwoDashes(const std::string& arg) {
  for (std::string_view name : {"conf", "job", "offline", "help"}) {
    const std::string flag = "-" + std::string(name);
    if (arg == flag || arg.rfind(flag + "=", 0) == 0) return "-" + arg;
  }
  return arg;
}

Outcome RenderUsageError(const vantrel::errors::Error& err) {
  std::cout << "Incorrect Usage. " << err.message() << "\n\n" << RenderHelpText() << std::flush;
  return {err, kExitUsage};
}

Outcome RunCommandLine(const vantrel::context::Context& ctx, int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto read = ReadFlags(args);
  if (read.err) return UsageError(read.err);

  CLI::App cli(kUsage, kName);
  cli.set_help_flag();
  std::string conf;
  bool help = false, version = false;
  cli.add_option("--conf,-c", conf, kConfUsage);
  cli.add_flag("--help,-h", help, "show help");
  cli.add_flag("--version,-v", version, "print the version");
  vantrel::app::render::Options renderOpts;
  CLI::App* render = cli.add_subcommand("render", "Shows the approval task one job would give");
  render->set_help_flag("--help,-h", "show help");
  render->add_option("--conf,-c", renderOpts.configFile, kConfUsage);
  render->add_option("--job,-j", renderOpts.jobFile, "the job file")->required();
  render->add_flag("--offline", renderOpts.offline, "reach neither Redis nor the platform");
  // --help and --version before the command win over it, as they do over --conf.
  const bool rendering = !read.value.help && !read.value.version && !read.value.args.empty() &&
                         read.value.args[0] == "render";
  std::vector<std::string> normalized;  // CLI11 takes its arguments last first
  if (rendering) {
    for (auto it = read.value.args.rbegin(); it != read.value.args.rend(); ++it) normalized.push_back(TwoDashes(*it));
  }
  if (read.value.version) normalized.push_back("--version");
  if (read.value.help) normalized.push_back("--help");
  if (read.value.conf) normalized.push_back("--conf=" + *read.value.conf);
  try {
    cli.parse(normalized);
  } catch (const CLI::CallForHelp&) {
    std::cout << RenderHelpText() << std::flush;
    return {};
  } catch (const CLI::ParseError& e) {
    if (rendering) return RenderUsageError(vantrel::errors::Error::Make(e.what()));
    return UsageError(vantrel::errors::Error::Make(e.what()));
  }

  if (help) {
    ShowHelp();
    return {};
  }
  if (version) {
    std::cout << kName << " version " << VERSION << "\n" << std::flush;
    return {};
  }
  if (!read.value.args.empty() && (read.value.args[0] == "help" || read.value.args[0] == "h")) {
    ShowHelp();
    return {};
  }
  if (rendering) {
    if (renderOpts.configFile.empty()) renderOpts.configFile = conf;
    if (renderOpts.configFile.empty()) return RenderUsageError(vantrel::errors::Error::Make("Required flag \"conf\" not set"));
    return {{}, vantrel::app::render::Run(renderOpts, std::cout, std::cerr)};
  }
  if (cli.count("--conf") == 0) {
    ShowHelp();
    return {vantrel::errors::Error::Make("Required flag \"conf\" not set"), kExitUsage};
  }
  // Run returns only when start-up failed; after a stop signal it ends the process itself.
  vantrel::errors::Error err = vantrel::app::Run(ctx, {vantrel::app::SetConfigFile(conf), vantrel::app::SetVersion(VERSION)});
  return {err, err ? kExitStartFailed : 0};
}

// Every connection (to the gateway, Redis and the platform, and from the metrics endpoint's
// clients) takes a descriptor, and the soft limit of 1,024 that most systems start a process
// with is a relic of select(2), which nothing here uses. Raised to the hard limit, as Go's
// runtime does; left as it is when that fails.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that resets a connection between a check and a write (hiredis writes with
  // write(2)) must give that write an EPIPE error, not end the process without a word.
  // Set before any thread exists, so every thread inherits it.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that none reads the lower limit.
  RaiseOpenFilesLimit();
  vantrel::logger::SetVersion(VERSION);
  const vantrel::context::Context ctx = vantrel::logger::NewTagContext(vantrel::context::Context::Background(), "__main__");
  const Outcome outcome = RunCommandLine(ctx, argc, argv);
  if (outcome.err) {
    std::cout << std::flush;
    vantrel::logger::WithContext(ctx).Errorf("%s", outcome.err.message());
  }
  return outcome.status;
}
