// The gateway-standin program as a subprocess: what the demo and the benchmarks see.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proto/gateway.grpc.pb.h"

// POSIX leaves it to the program to declare this. It is passed on so that the child runs with the
// test's environment.
extern char** environ;

namespace vantrel::testing::gateway {
namespace {

namespace pb = gateway_protocol;
using namespace std::chrono_literals;

// Runs the program as a child with its standard output on a pipe. A child that was not waited for
// is killed and reaped by the destructor, so a test that stops early leaves no process behind.
class Program {
 public:
  // Cannot report failure itself: pid_ stays or becomes -1, or out_ stays null, and the test must
  // check started() before it uses the object.
  explicit Program(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> all{GATEWAY_STANDIN_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of all, which must stay alive and unchanged until the
    // spawn; the list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, GATEWAY_STANDIN_PATH, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its copy of the write end, or reading would never reach the end of
    // output after the child exits.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~Program() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_) fclose(out_);
  }
  bool started() const { return pid_ > 0 && out_; }
  // One line of standard output parsed as JSON; null at end of output.
  nlohmann::json ReadLine() {
    std::string line;
    // A line longer than the buffer comes in several pieces, which are joined until the newline
    // arrives.
    char buf[4096];
    while (fgets(buf, sizeof buf, out_)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    if (line.empty()) return nullptr;
    // With exceptions off, text that is not JSON gives a discarded value, which fails the test's
    // is_object check and does not throw.
    return nlohmann::json::parse(line, nullptr, false);
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Returns the exit status, or -1 if a signal ended the child. Setting waited_ keeps the
  // destructor from signalling a process id that may by then belong to another process.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool waited_ = false;
};

TEST(GatewayStandin, ServesLoadedJobsReportsFailsAndSummarisesOnSigterm) {
  const auto dir = std::filesystem::temp_directory_path() / ("standin-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string jobs = (dir / "jobs.jsonl").string();
  {
    std::ofstream f(jobs);
    // The blank line after this job checks that the loader skips it; the next job gives its
    // variables as JSON text where this one gives an object.
    f << R"({"key":101,"type":"approve","variables":{"a":1},"customHeaders":{"h":"x"},"retries":1})" << "\n\n";
    f << R"({"key":102,"type":"approve","variables":"{\"b\":2}"})" << "\n";
  }
  Program p({"--port", "0", "--jobs", jobs, "--generate", "1", "--template", R"({"type":"approve"})",
             "--print-fails"});
  ASSERT_TRUE(p.started());
  const auto listening = p.ReadLine();
  ASSERT_TRUE(listening.is_object()) << listening;
  EXPECT_EQ(listening["event"], "listening");
  // Two jobs from the file and one generated from the template.
  EXPECT_EQ(listening["jobs"], 3);

  auto stub = pb::Gateway::NewStub(
      grpc::CreateChannel(listening["address"].get<std::string>(), grpc::InsecureChannelCredentials()));
  pb::ActivateJobsRequest req;
  req.set_type("approve");
  req.set_worker("w");
  req.set_timeout(60000);
  req.set_maxjobstoactivate(10);
  req.set_requesttimeout(-1);
  grpc::ClientContext actx;
  auto reader = stub->ActivateJobs(&actx, req);
  std::vector<pb::ActivatedJob> got;
  pb::ActivateJobsResponse resp;
  while (reader->Read(&resp)) got.insert(got.end(), resp.jobs().begin(), resp.jobs().end());
  ASSERT_TRUE(reader->Finish().ok());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key(), 101);
  EXPECT_EQ(got[0].variables(), R"({"a":1})");
  EXPECT_EQ(got[0].customheaders(), R"({"h":"x"})");
  EXPECT_EQ(got[1].variables(), R"({"b":2})");

  pb::FailJobRequest fail;
  fail.set_jobkey(101);
  // No retries left turns the job into an incident, which the summary counts further down.
  fail.set_retries(0);
  fail.set_errormessage("50% bad");
  grpc::ClientContext fctx;
  pb::FailJobResponse fresp;
  ASSERT_TRUE(stub->FailJob(&fctx, fail, &fresp).ok());

  const auto failed = p.ReadLine();
  EXPECT_EQ(failed["event"], "fail");
  EXPECT_EQ(failed["jobKey"], 101);
  EXPECT_EQ(failed["retries"], 0);
  EXPECT_EQ(failed["errorMessage"], "50% bad");

  p.Signal(SIGTERM);
  // The summary is written only after the signal, and the program then exits with 0.
  const auto summary = p.ReadLine();
  EXPECT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["activatedJobs"], 3);
  EXPECT_EQ(summary["fails"], 1);
  EXPECT_EQ(summary["incidents"], 1);
  EXPECT_EQ(summary["failMessages"]["50% bad"], 1);
  EXPECT_EQ(p.Wait(), 0);
  std::filesystem::remove_all(dir);
}

TEST(GatewayStandin, RefusesABadJobsFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("standin-bad-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string jobs = (dir / "jobs.jsonl").string();
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the program starts.
  std::ofstream(jobs) << "{not json\n";
  for (const std::string& path : {jobs, (dir / "missing.jsonl").string()}) {
    Program p({"--port", "0", "--jobs", path});
    ASSERT_TRUE(p.started());
    // Both files are refused before the program announces itself, so its output ends without a
    // line and the reason goes to standard error.
    EXPECT_TRUE(p.ReadLine().is_null());
    EXPECT_EQ(p.Wait(), 1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::testing::gateway
