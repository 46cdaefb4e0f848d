// The base of the server fixtures, with sh scripts standing in for the servers: a start that
// fails says why with the server's log, a port taken before the server binds it is replaced,
// a server that ignores SIGTERM still ends, and a tool run to its end gives its status.

#include "testing/process/server_process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::testing::process {
namespace {

using namespace std::chrono_literals;

// The stop time is short because a script that ignores SIGTERM makes Stop wait all of it.
constexpr ServerProcess::Timing kTiming{10s, 200ms, 10ms};

// The PID a script wrote into pid, once it is there.
pid_t ScriptPid(const ServerProcess& server) {
  const std::string text = ReadFile(server.dir() + "/pid");
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// A zombie still accepts signal 0, so ESRCH shows that the process was reaped and not merely
// killed.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ServerProcess, AStartThatFailsSaysWhyWithTheLog) {
  struct Row {
    const char* name;
    std::string script;
    std::string error;   // what error() begins with
    std::string logged;  // what the server wrote, which error() carries too
  } rows[] = {
      {"exits at start", "echo 'cannot read the configuration' >&2; exit 1", "stand-in exited at start: ",
       "cannot read the configuration"},
      {"never serves", "echo 'waiting for nothing'; exec sleep 30", "stand-in did not serve within 300 ms: ",
       "waiting for nothing"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ServerProcess server("stand-in", {300ms, 200ms, 10ms});
    ASSERT_TRUE(server.ok()) << server.error();
    // The probe never holds, so the first row must end through the exit check and the second
    // through the 300 ms deadline.
    EXPECT_FALSE(server.Start({"sh", "-c", r.script}, [] { return false; }));
    EXPECT_FALSE(server.ok());
    // rfind with position 0 matches only at the beginning, so this is a prefix test.
    EXPECT_EQ(server.error().rfind(r.error, 0), 0u) << server.error();
    EXPECT_NE(server.error().find(r.logged), std::string::npos) << server.error();
    EXPECT_FALSE(server.running());
  }
}

// The first command prints a log line and exits with 1; a later one stays up. A row whose log
// names a taken address therefore uses two ports, while the "unknown directive" row must stop
// after one.
TEST(ServerProcess, APortTakenFirstIsReplacedAndOtherFailuresAreNot) {
  struct Row {
    const char* name;
    std::string firstLog;  // what the first start writes before it exits
    int tries;             // how many ports are tried
    bool started;
  } rows[] = {
      {"redis-server and nginx", "bind: Address already in use", 2, true},
      {"Prometheus", "listen tcp 127.0.0.1:1: bind: address already in use", 2, true},
      {"another failure", "unknown directive", 1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ServerProcess server("stand-in", kTiming);
    std::vector<int> ports;
    const bool started = server.StartOnFreePort(
        [&](int port) -> std::vector<std::string> {
          ports.push_back(port);
          if (ports.size() == 1) return {"sh", "-c", "echo '" + r.firstLog + "' >&2; exit 1"};
          return {"sh", "-c", "exec sleep 30"};
        },
        [&] { return ports.size() > 1; });
    EXPECT_EQ(started, r.started) << server.error();
    EXPECT_EQ(ports.size(), static_cast<size_t>(r.tries));
    // port() must name the port of the last attempt, whether or not that attempt worked.
    EXPECT_EQ(server.port(), ports.back());
    EXPECT_GT(server.port(), 0);
    EXPECT_EQ(server.running(), r.started);
  }
}

TEST(ServerProcess, StopEndsAServerThatIgnoresSigtermOrIsPaused) {
  struct Row {
    const char* name;
    std::string script;
    bool pause;
  } rows[] = {
      {"ignores SIGTERM", "trap '' TERM; echo $$ > pid; while :; do sleep 0.05; done", false},
      {"paused", "echo $$ > pid; while :; do sleep 0.05; done", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ServerProcess server("stand-in", kTiming);
    // The script writes its PID after setting the trap, so once the file has content the signal
    // handling under test is in place.
    ASSERT_TRUE(server.Start({"sh", "-c", "cd '" + server.dir() + "' && " + r.script},
                             [&] { return ScriptPid(server) > 0; }))
        << server.error();
    const pid_t pid = ScriptPid(server);
    if (r.pause) {
      ASSERT_TRUE(server.Signal(SIGSTOP));
    }
    EXPECT_TRUE(server.Stop());
    EXPECT_FALSE(server.running());
    EXPECT_TRUE(Gone(pid));
    // After a stop no child is left, so both a second Stop and a signal must answer false.
    EXPECT_FALSE(server.Stop());
    EXPECT_FALSE(server.Signal(SIGCONT));
  }
}

TEST(ServerProcess, KillEndsTheServerAtOnceAndTheFolderGoesWithTheFixture) {
  std::string dir;
  pid_t pid = -1;
  {
    ServerProcess server("stand-in", kTiming);
    dir = server.dir();
    // An ignored signal stays ignored across exec, so sleep ignores SIGTERM too, and it keeps the
    // PID that the shell wrote.
    ASSERT_TRUE(server.Start({"sh", "-c", "cd '" + dir + "' && trap '' TERM && echo $$ > pid && exec sleep 30"},
                             [&] { return ScriptPid(server) > 0; }))
        << server.error();
    pid = ScriptPid(server);
    EXPECT_TRUE(server.Kill());
    EXPECT_TRUE(Gone(pid));
    // Starting again after Kill shows the object can be reused, and leaves a live server for the
    // destructor to deal with at the end of the block.
    ASSERT_TRUE(server.Start({"sh", "-c", "exec sleep 30"}, [] { return true; })) << server.error();
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(dir, ec));
}

TEST(RunCommand, StatusAndOutputOfAToolRunToItsEnd) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string output;  // what the output begins with
  } rows[] = {
      {"reads its input", {"sh", "-c", "cat; echo ' to stderr' >&2; exit 3"}, "page", 3, "page to stderr\n"},
      {"not found", {"no-such-tool-anywhere"}, "", 127, ""},
      {"does not end", {"sleep", "30"}, "", -1, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const CommandRun run = RunCommand(r.args, r.input, 2s);
    EXPECT_EQ(run.status, r.status) << run.output;
    // An empty expected output matches anything, so the last two rows check the status alone.
    EXPECT_EQ(run.output.rfind(r.output, 0), 0u) << run.output;
  }
}

}  // namespace
}  // namespace vantrel::testing::process
