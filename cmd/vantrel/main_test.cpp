// The binary as a user runs it: the command line, the configuration loader's exits, the start
// line, the signal loop and the log output. A running service talks to a real redis-server and
// the gateway stand-in; no job is handed out.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/util/json/codec.h"
#include "testing/gateway/gateway.h"
#include "testing/process/process.h"
#include "testing/redis/redis_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kTimeout = 20s;

// One WithContext line of the main context, in text form.
std::string MainLine(const std::string& level, const std::string& msg) {
  return "level=" + level + " msg=" + msg + " tag=__main__ version=v3.1.0\n";
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// What a running service connects to, started once per test process.
struct Backends {
  Backends() {
    if (!redis.ok()) {
      error = redis.error();
      return;
    }
    auto g = testing::gateway::Gateway::Start();
    if (g.err) error = g.err.message();
    else gw = std::move(g.value);
  }
  testing::redis::RedisServer redis;
  std::unique_ptr<testing::gateway::Gateway> gw;
  std::string error;
};

Backends& Back() {
  static Backends b;
  return b;
}

// The sections a service needs to start, in YAML, after the test's own keys. The job type
// is one the gateway accepts: an empty one is refused, and the error line that follows would
// land among the lines these tests count.
std::string WithBackends(const std::string& yaml) {
  return yaml + "FlowTypeName: main-test\nZeebe:\n  GatewayAddress: " + Back().gw->address() +
         "\n  UsePlaintextConnection: true\nRedis:\n  Addrs: [" + Back().redis.addr() + "]\n";
}

#define ASSERT_BACKENDS() ASSERT_TRUE(Back().error.empty()) << Back().error

struct Finished {
  int status;
  std::string out, err;
};

// Runs the binary to its end.
Finished RunToEnd(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), testing::process::ServiceBinary());
  testing::process::Process p(args, env);
  int status = p.Wait(kTimeout);
  return {status, p.Stdout(), p.Stderr()};
}

// Runs the binary in dir with a relative configuration path.
std::vector<std::string> InDir(const std::string& dir, const std::string& conf) {
  // env(1) rather than a shell: shells drop variables whose names hold dots.
  return {"/usr/bin/env", "-C", dir, testing::process::ServiceBinary(), "-c", conf};
}

std::string HelpText() {
  static const std::string help = RunToEnd({"--help"}).out;
  return help;
}

TEST(CommandLineTest, HelpAndVersion) {
  const std::string help = HelpText();
  EXPECT_THAT(help, StartsWith("NAME:\n   vantrel - Korvel流程人工审批服务\n"));
  EXPECT_THAT(help, HasSubstr("v3.1.0"));
  EXPECT_THAT(help, HasSubstr("--conf value, -c value  配置文件(.json,.yaml,.toml)\n"));
  EXPECT_THAT(help, HasSubstr("--help, -h"));
  EXPECT_THAT(help, HasSubstr("--version, -v"));
  EXPECT_THAT(help, HasSubstr("help, h"));

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"-h"}, help},
      {{"-help"}, help},
      {{"--help=true"}, help},
      {{"help"}, help},
      {{"h"}, help},
      {{"-c", "missing/none.yaml", "help"}, help},
      {{"--help", "-c", "missing/none.yaml"}, help},
      {{"--version"}, "vantrel version v3.1.0\n"},
      {{"-v"}, "vantrel version v3.1.0\n"},
      {{"-v", "-c", "missing/none.yaml"}, "vantrel version v3.1.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Finished f = RunToEnd(c.args);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, "");
  }
}

// A refused command line is a usage error, status 2: a supervisor's restart cannot mend it.
TEST(CommandLineTest, RejectedCommandLinesShowHelpLogTheErrorAndExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool parse_error;  // "Incorrect Usage." before the help
  };
  const Case cases[] = {
      {{}, R"(Required flag \"conf\" not set)", false},
      {{"--help=false"}, R"(Required flag \"conf\" not set)", false},
      {{"serve"}, R"(Required flag \"conf\" not set)", false},
      {{"--", "-c", "x.yaml"}, R"(Required flag \"conf\" not set)", false},
      {{"--foo"}, "flag provided but not defined: -foo", true},
      {{"-x", "-c", "c.yaml"}, "flag provided but not defined: -x", true},
      {{"-c"}, "flag needs an argument: -c", true},
      {{"--conf"}, "flag needs an argument: -conf", true},
      {{"--version=maybe"}, R"(invalid boolean value \"maybe\" for -version: parse error)", true},
      {{"---c", "x"}, "bad flag syntax: ---c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Finished f = RunToEnd(c.args);
    EXPECT_EQ(f.status, 2);
    std::string message = c.error.find(' ') == std::string::npos ? c.error : "\"" + c.error + "\"";
    if (c.parse_error) {
      std::string plain = std::regex_replace(c.error, std::regex(R"(\\")"), "\"");
      EXPECT_EQ(f.out, "Incorrect Usage. " + plain + "\n\n" + HelpText());
    } else {
      EXPECT_EQ(f.out, HelpText());
    }
    EXPECT_THAT(f.err, StartsWith("time="));
    EXPECT_THAT(f.err, HasSubstr(MainLine("error", message)));
    EXPECT_EQ(Count(f.err, "\n"), 1) << f.err;
  }
}

// The render command's flags keep the rules they have always been read by: a value is the rest
// of "--name=value" or "-nvalue", else the next argument; values are checked before --help,
// --help before --job, --job before the arguments no flag took; "--" hands the rest to the
// main flags. A refused line shows the command's own usage; help and version end with 0.
TEST(CommandLineTest, RenderCommandLines) {
  const std::string renderHelp = RunToEnd({"render", "--help"}).out;
  ASSERT_THAT(renderHelp, StartsWith("NAME:\n   vantrel render - "));
  struct Case {
    std::vector<std::string> args;
    std::string out;    // standard output: the help shown, or "" for the usage after the error
    std::string error;  // the logged error, with \" for a quote; "" for none
  };
  const Case cases[] = {
      {{"render", "-h", "extra"}, renderHelp, ""},
      {{"render", "-help=false"}, renderHelp, ""},
      {{"render", "-j", "j.json", "--", "-v"}, "vantrel version v3.1.0\n", ""},
      {{"render", "-j", "j.json", "--", "-help"}, HelpText(), ""},
      {{"render", "-h", "-c"}, "", "--conf: 1 required TEXT missing"},
      {{"render", "-c", "a.yaml"}, "", "--job is required"},
      {{"render", "-j"}, "", "--job: 1 required TEXT missing"},
      {{"render", "-j", "j.json", "-job=k.json"}, "", "--job: At Most 1 required but received 2"},
      {{"render", "-j", "j.json", "--offline", "--offline=maybe"}, "", "Could not convert: --offline = true,maybe"},
      {{"render", "-j", "j.json", "a", "b"}, "", "The following arguments were not expected: b a"},
      {{"render", "-j", "j.json", "--", "x"}, "", "The following argument was not expected: x"},
      {{"render", "-jj.json"}, "", R"(Required flag \"conf\" not set)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Finished f = RunToEnd(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(f.status, 0);
      EXPECT_EQ(f.out, c.out);
      EXPECT_EQ(f.err, "");
      continue;
    }
    EXPECT_EQ(f.status, 2);
    const std::string plain = std::regex_replace(c.error, std::regex(R"(\\")"), "\"");
    EXPECT_EQ(f.out, "Incorrect Usage. " + plain + "\n\n" + renderHelp);
    EXPECT_THAT(f.err, HasSubstr(MainLine("error", "\"" + c.error + "\"")));
    EXPECT_EQ(Count(f.err, "\n"), 1) << f.err;
  }
  // The main flags' empty --conf takes the next argument, as it always did.
  Finished f = RunToEnd({"-c", ""});
  EXPECT_EQ(f.status, 2);
  EXPECT_EQ(f.out, "Incorrect Usage. --conf: 1 required TEXT missing\n\n" + HelpText());
}

TEST(ConfigurationTest, LoaderFailuresExitWithOne) {
  testing::process::TempDir dir;
  dir.Write("bad.yaml", "Log:\n  Level: loud\n");
  dir.Write("broken.json", "{\"RunMode\": ");
  dir.Write("ok.yaml", "Log:\n  Level: 1\n");
  dir.Write("empty.toml", "");
  dir.Write("noext", "RunMode: x\n");
  mkdir((dir.path() + "/adir.yaml").c_str(), 0755);
  dir.Write("big.yaml", "RunMode: x\nPad: \"" + std::string(50u << 20, 'x') + "\"\n");
  dir.Write("deep.yaml", std::string(100000, '[') + std::string(100000, ']'));
  dir.Write("deep.json", std::string(100000, '[') + std::string(100000, ']'));
  dir.Write("deep.toml", "a = " + std::string(100000, '[') + std::string(100000, ']'));
  const std::string date = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;  // a regular expression for the whole of standard error
  };
  const Case cases[] = {
      {{"-c", "c.yaml"}, {}, R"(Fatal error config file:  Config File "c" Not Found in "\[\]")"},
      {{"-c", dir.path() + "/none.yaml"}, {}, R"(Fatal error config file:  Config File "none" Not Found in "\[)" + dir.path() + R"(\]")"},
      {{"-c", dir.path() + "/adir.yaml"}, {}, R"(Fatal error config file:  Config File "adir" Not Found in ".*")"},
      {{"-c", dir.path() + "/noext"}, {}, "Fatal error config file:  .+"},
      {{"-c", dir.path() + "/broken.json"}, {}, "Fatal error config file:  .+"},
      {{"-c", dir.path() + "/empty.toml"}, {}, "Fatal error config file:  .+"},
      {{"-c", dir.path() + "/bad.yaml"}, {}, R"(unable to decode into struct:  .*Log\.Level.*)"},
      {{"-c", dir.path() + "/big.yaml"}, {}, "Fatal error config file:  .+"},
      {{"-c", dir.path() + "/deep.yaml"}, {}, "Fatal error config file:  .+"},
      {{"-c", dir.path() + "/deep.json"}, {}, "Fatal error config file:  .+"},
      {{"-c", dir.path() + "/deep.toml"}, {}, "Fatal error config file:  .+"},
      {{"-c", dir.path() + "/ok.yaml"}, {{"LOG.LEVEL", "loud"}}, R"(unable to decode into struct:  .*Log\.Level.*)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Finished f = RunToEnd(c.args, c.env);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(std::regex_match(f.err, std::regex(date + c.line + "\n$"))) << f.err;
  }
}

// A running service: waits for the start line, then for the caller's signals.
class Service {
 public:
  explicit Service(std::vector<std::string> argv, std::map<std::string, std::string> env = {})
      : p_(std::move(argv), std::move(env)) {}
  testing::process::Process& p() { return p_; }
  bool Started() { return p_.WaitForOutput("服务启动", kTimeout); }
  Finished Stop(int sig = SIGTERM) {
    p_.Signal(sig);
    int status = p_.Wait(kTimeout);
    return {status, p_.Stdout(), p_.Stderr()};
  }

 private:
  testing::process::Process p_;
};

TEST(LifecycleTest, StopSignalsEndWithStatusZero) {
  ASSERT_BACKENDS();
  testing::process::TempDir dir;
  std::string conf = dir.Write("c.yaml", WithBackends("RunMode: debug\nLog:\n  Level: 4\n"));
  struct Case {
    int sig;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}, Case{SIGQUIT, "quit"}}) {
    SCOPED_TRACE(c.name);
    Service s({testing::process::ServiceBinary(), "-c", conf});
    ASSERT_TRUE(s.Started()) << s.p().Stderr();
    Finished f = s.Stop(c.sig);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, "");
    std::regex want("time=\"[^\"]+\" " + MainLine("info", "\"服务启动，运行模式：debug，版本号：v3.1.0，进程号：" +
                                                             std::to_string(s.p().pid()) + "\"") +
                    "time=\"[^\"]+\" " + MainLine("info", std::string("\"接收到信号\\[") + c.name + "\\]\"") +
                    "time=\"[^\"]+\" " + MainLine("info", "\"服务退出\""));
    EXPECT_TRUE(std::regex_match(f.err, want)) << f.err;
  }
}

// A write to a connection the peer has reset must give an error, not end the process with
// SIGPIPE: the running service ignores the signal on every thread.
TEST(LifecycleTest, BrokenPipesAreIgnored) {
  ASSERT_BACKENDS();
  testing::process::TempDir dir;
  std::string conf = dir.Write("c.yaml", WithBackends("Log:\n  Level: 4\n"));
  Service s({testing::process::ServiceBinary(), "-c", conf});
  ASSERT_TRUE(s.Started()) << s.p().Stderr();
  const std::string tasks = "/proc/" + std::to_string(s.p().pid()) + "/task";
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    const std::string status = testing::process::ReadFile(task.path().string() + "/status");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(status, m, std::regex("\nSigIgn:\\s*([0-9a-f]+)"))) << status;
    const unsigned long long ignored = std::stoull(m[1].str(), nullptr, 16);
    EXPECT_NE(ignored & (1ull << (SIGPIPE - 1)), 0u) << task.path() << " SigIgn " << m[1].str();
    ++threads;
  }
  EXPECT_GT(threads, 1) << "the worker's threads run";
  EXPECT_EQ(s.Stop().status, 0);
}

TEST(LifecycleTest, HangupKeepsRunning) {
  ASSERT_BACKENDS();
  testing::process::TempDir dir;
  std::string conf = dir.Write("c.json", R"({"Log":{"Level":4},"Zeebe":{"GatewayAddress":")" + Back().gw->address() +
                                             R"(","UsePlaintextConnection":true},"Redis":{"Addrs":")" +
                                             Back().redis.addr() + R"("}})");
  Service s({testing::process::ServiceBinary(), "-c", conf});
  ASSERT_TRUE(s.Started()) << s.p().Stderr();
  for (int i = 1; i <= 3; ++i) {
    s.p().Signal(SIGHUP);
    // Each hang-up is written before the next one is sent, so none is dropped from the queue.
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (Count(s.p().Stderr(), "接收到信号[hangup]") < i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(Count(s.p().Stderr(), "接收到信号[hangup]"), i);
  }
  EXPECT_EQ(Count(s.p().Stderr(), "服务退出"), 0);
  Finished f = s.Stop();
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(Count(f.err, "接收到信号[hangup]"), 3);
  EXPECT_THAT(f.err, HasSubstr("接收到信号[terminated]"));
  EXPECT_THAT(f.err, HasSubstr("服务退出"));
}

TEST(LifecycleTest, StopSignalDuringStartUpWaitsInTheQueue) {
  ASSERT_BACKENDS();
  testing::process::TempDir dir;
  // A FIFO as the configuration: start-up blocks reading it until the test writes.
  std::string conf = dir.path() + "/c.yaml";
  ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0);
  Service s({testing::process::ServiceBinary(), "-c", conf});
  int fd = -1;
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while ((fd = open(conf.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // no reader yet: the service has not opened the file
  }
  ASSERT_GE(fd, 0);
  s.p().Signal(SIGTERM);
  const std::string text = WithBackends("RunMode: slow\nLog:\n  Level: 4\n");
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  int status = s.p().Wait(kTimeout);
  EXPECT_EQ(status, 0);
  std::string err = s.p().Stderr();
  EXPECT_THAT(err, HasSubstr("运行模式：slow"));
  EXPECT_LT(err.find("服务启动"), err.find("接收到信号[terminated]"));
  EXPECT_THAT(err, HasSubstr("服务退出"));
}

TEST(LifecycleTest, RelativePathAndEnvironmentOverrides) {
  ASSERT_BACKENDS();
  testing::process::TempDir dir;
  dir.Write("c.toml",
            "runmode = \"file\"\nPRINTCONFIG = true\n[log]\nlevel = 4\n[REDIS]\naddrs = [\"file:1\"]\n"
            "password = \"\"\n[Zeebe]\nGatewayAddress = \"" + Back().gw->address() +
                "\"\nUsePlaintextConnection = true\n");
  // A single node uses the first address of the list.
  const std::string addrs = Back().redis.addr() + ",127.0.0.1:1";
  Service s(InDir(dir.path(), "./c.toml"),
            {{"REDIS.ADDRS", addrs}, {"RUNMODE", "release"}, {"REDIS.PASSWORD", ""}, {"ZEEBE.GATEWAYADDRESS", ""}});
  ASSERT_TRUE(s.Started()) << s.p().Stderr();
  Finished f = s.Stop();
  EXPECT_EQ(f.status, 0);
  json::Value printed;
  ASSERT_FALSE(json::Unmarshal(f.out, &printed)) << f.out;
  EXPECT_EQ(*printed.find("RunMode"), json::Value("release"));
  const json::Value& redis = *printed.find("Redis");
  EXPECT_EQ(json::Marshal(*redis.find("Addrs")).value, "[\"" + Back().redis.addr() + "\",\"127.0.0.1:1\"]");
  EXPECT_EQ(*redis.find("Password"), json::Value(""));
  EXPECT_EQ(*printed.find("Zeebe")->find("GatewayAddress"), json::Value(Back().gw->address()));
  EXPECT_EQ(printed.find("Log")->find("HookLevels")->is_null(), true);
  EXPECT_THAT(f.out, StartsWith("{\n \"RunMode\": \"release\",\n \"PrintConfig\": true,\n"));
  EXPECT_THAT(f.err, HasSubstr("运行模式：release"));
}

TEST(LoggingTest, StartLineAlwaysTextOnStandardErrorThenConfiguredOutput) {
  ASSERT_BACKENDS();
  testing::process::TempDir dir;
  std::string conf =
      dir.Write("c.yaml", WithBackends("RunMode: json\nLog:\n  Level: 4\n  Format: json\n  Output: stdout\n"));
  Service s({testing::process::ServiceBinary(), "-c", conf});
  ASSERT_TRUE(s.Started()) << s.p().Stderr();
  Finished f = s.Stop();
  EXPECT_EQ(f.status, 0);
  EXPECT_THAT(f.err, HasSubstr(MainLine("info", "\"服务启动，运行模式：json，版本号：v3.1.0，进程号：" +
                                                    std::to_string(s.p().pid()) + "\"")));
  EXPECT_EQ(Count(f.err, "\n"), 1) << f.err;
  // Signal and exit lines: one JSON object each on standard output.
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = f.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(f.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 2u) << f.out;
  const char* msgs[] = {"接收到信号[terminated]", "服务退出"};
  for (size_t i = 0; i < 2; ++i) {
    json::Value line;
    ASSERT_FALSE(json::Unmarshal(lines[i], &line)) << lines[i];
    EXPECT_EQ(*line.find("msg"), json::Value(msgs[i]));
    EXPECT_EQ(*line.find("level"), json::Value("info"));
    EXPECT_EQ(*line.find("tag"), json::Value("__main__"));
    EXPECT_EQ(*line.find("version"), json::Value("v3.1.0"));
  }
}

TEST(LoggingTest, LevelBelowInfoHidesSignalAndExitLines) {
  ASSERT_BACKENDS();
  testing::process::TempDir dir;
  std::string conf = dir.Write("c.yaml", WithBackends("RunMode: quiet\n"));  // no Log section: level 0
  Service s({testing::process::ServiceBinary(), "-c", conf});
  ASSERT_TRUE(s.Started()) << s.p().Stderr();
  Finished f = s.Stop();
  EXPECT_EQ(f.status, 0);
  EXPECT_THAT(f.err, HasSubstr("服务启动"));
  EXPECT_EQ(Count(f.err, "\n"), 1) << f.err;
}

TEST(LoggingTest, FileOutputAppendsAcrossRunsAndMissesTheExitLine) {
  ASSERT_BACKENDS();
  testing::process::TempDir dir;
  const std::string log = dir.path() + "/missing/logs/vantrel.log";
  std::string conf =
      dir.Write("c.yaml", WithBackends("Log:\n  Level: 4\n  Output: file\n  OutputFile: " + log + "\n"));
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Service s({testing::process::ServiceBinary(), "-c", conf});
    ASSERT_TRUE(s.Started()) << s.p().Stderr();
    Finished f = s.Stop();
    EXPECT_EQ(f.status, 0);
    EXPECT_THAT(f.err, HasSubstr("服务启动"));
    EXPECT_THAT(f.err, Not(HasSubstr("接收到信号")));
    EXPECT_THAT(f.err, HasSubstr("Failed to write to log, "));
    const std::string text = testing::process::ReadFile(log);
    EXPECT_EQ(Count(text, "接收到信号[terminated]"), run) << text;
    EXPECT_EQ(Count(text, "服务启动"), 0);
    EXPECT_EQ(Count(text, "服务退出"), 0);
  }
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

// A failed start-up ends with status 1, so a supervisor's Restart=on-failure applies.
TEST(LoggingTest, LoggerSetUpFailureIsLoggedAndEndsWithOne) {
  testing::process::TempDir dir;
  std::string blocker = dir.Write("file", "x");
  struct Case {
    int level;
    bool logged;
  };
  for (const Case& c : {Case{2, true}, Case{1, false}}) {
    SCOPED_TRACE(c.level);
    std::string conf = dir.Write("c.yaml", "Log:\n  Level: " + std::to_string(c.level) +
                                               "\n  Output: file\n  OutputFile: " + blocker + "/sub/v.log\n");
    Finished f = RunToEnd({"-c", conf});
    EXPECT_EQ(f.status, 1);
    EXPECT_THAT(f.err, HasSubstr("服务启动"));
    EXPECT_EQ(Count(f.err, "level=error"), c.logged ? 1 : 0) << f.err;
    if (c.logged) {
      EXPECT_THAT(f.err, HasSubstr(blocker));
    }
  }
}

}  // namespace

namespace {

TEST(LifecycleTest, AssemblyFailureIsLoggedAndEndsWithOne) {
  ASSERT_BACKENDS();
  testing::process::TempDir dir;
  const std::string closed = "127.0.0.1:" + std::to_string(testing::redis::FreePort());
  std::string conf = dir.Write("c.yaml", "Log:\n  Level: 2\nZeebe:\n  GatewayAddress: " + Back().gw->address() +
                                             "\n  UsePlaintextConnection: true\nRedis:\n  Addrs: [" + closed + "]\n");
  Finished f = RunToEnd({"-c", conf});
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, HasSubstr("服务启动"));
  EXPECT_EQ(Count(f.err, "level=error"), 1) << f.err;
  EXPECT_THAT(f.err, HasSubstr("tag=__main__ version=v3.1.0\n"));
  EXPECT_EQ(Count(f.err, "接收到信号"), 0);
}

// A worker setting that does not parse stops the start before anything connects, and the
// line names the variable and its value.
TEST(LifecycleTest, UnreadableRetryBackOffEndsWithOne) {
  testing::process::TempDir dir;
  std::string conf = dir.Write("c.yaml", "Log:\n  Level: 2\n");
  Finished f = RunToEnd({"-c", conf}, {{"VANTREL_RETRY_BACKOFF", "5m"}});
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, HasSubstr("VANTREL_RETRY_BACKOFF=5m: not a number of seconds from 0 to 3600"));
}

}  // namespace
}  // namespace vantrel
