// vantrel: the platform's flow service for manual approval, a Zeebe job worker.
//
//   vantrel --conf ./configs/config.yaml
//   vantrel render --conf ./configs/config.yaml --job job.json [--offline]
//
// The command line (read in command_line.cpp): --conf/-c (required), --help/-h, the help
// command, --version/-v. Flags take one or two dashes and their value either after "=" or as
// the next argument; flags end at the first argument that is not one, or after "--". The
// render command takes its own flags after its name (--conf/-c, --job/-j, --offline,
// --help/-h; the long ones with one or two dashes); a --conf given before it serves when it
// has none of its own.
//
// Exit statuses, for supervisors: 0 after a stop signal and for help and version; 1 when
// start-up fails (configuration, logging, assembly); 2 for a command line that is refused.
// render: 0 with the record shown, 1 when the job would be failed, 2 for unusable input.

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantrel/command_line.h"
#include "internal/app/app.h"
#include "internal/app/render/render.h"
#include "service/errors/error.h"
#include "service/logger/context.h"
#include "service/logger/entry.h"
#include "service/util/context/context.h"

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

Outcome RenderUsageError(const vantrel::errors::Error& err) {
  std::cout << "Incorrect Usage. " << err.message() << "\n\n" << RenderHelpText() << std::flush;
  return {err, kExitUsage};
}

Outcome RunCommandLine(const vantrel::context::Context& ctx, int argc, char** argv) {
  const command_line::Reading read = command_line::Read(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (read.err) return read.renderUsage ? RenderUsageError(read.err) : UsageError(read.err);
  const command_line::CommandLine& line = read.line;

  if (line.renderHelp) {
    std::cout << RenderHelpText() << std::flush;
    return {};
  }
  if (line.help) {
    ShowHelp();
    return {};
  }
  if (line.version) {
    std::cout << kName << " version " << VERSION << "\n" << std::flush;
    return {};
  }
  if (!line.args.empty() && (line.args[0] == "help" || line.args[0] == "h")) {
    ShowHelp();
    return {};
  }
  if (line.rendering) {
    vantrel::app::render::Options opts;
    opts.configFile = line.renderConf.value_or("");
    if (opts.configFile.empty()) opts.configFile = line.conf.value_or("");
    if (opts.configFile.empty()) return RenderUsageError(vantrel::errors::Error::Make("Required flag \"conf\" not set"));
    opts.jobFile = line.job;
    opts.offline = line.offline;
    return {{}, vantrel::app::render::Run(opts, std::cout, std::cerr)};
  }
  if (!line.conf) {
    ShowHelp();
    return {vantrel::errors::Error::Make("Required flag \"conf\" not set"), kExitUsage};
  }
  // Run returns only when start-up failed; after a stop signal it ends the process itself.
  vantrel::errors::Error err =
      vantrel::app::Run(ctx, {vantrel::app::SetConfigFile(*line.conf), vantrel::app::SetVersion(VERSION)});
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
