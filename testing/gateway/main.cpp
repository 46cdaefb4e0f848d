// gateway-standin: the Zeebe gateway stand-in as a program, for the demo and the benchmarks.
//
//   gateway-standin [--host 127.0.0.1] [--port 26500] [--jobs FILE] [--generate N]
//                   [--template JSON] [--job-type TYPE] [--print-fails] [--token T]...
//                   [--jobs-per-message N] [--no-record] [--activation-timeout-cap MS]
//
// Jobs: --jobs reads a JSON-lines file, one job per line; --generate adds N copies of
// --template (keys assigned). A job line is an object with any of: "key", "type",
// "customHeaders" and "variables" (an object, or its JSON text), "retries", "bpmnProcessId",
// "elementId", "processInstanceKey". --job-type overrides the type of every job loaded.
// --token makes every call require "authorization: Bearer <token>" (repeatable).
//
// Standard output, one JSON object per line, flushed at once:
//   {"event":"listening","address":"127.0.0.1:26500","jobs":N}      once serving
//   {"event":"fail","jobKey":K,"retries":R,"errorMessage":"...","status":S}
//                                                                    per fail command, with --print-fails
//   {"event":"summary","activations":A,"activatedJobs":J,"fails":F,"completes":C,
//    "incidents":I,"failMessages":{"<message>":count,...}}           on SIGTERM or SIGINT, then exit 0
// Errors go to standard error with exit status 1 (bad arguments: CLI11's 105/106...).

#include <CLI/CLI.hpp>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "testing/gateway/gateway.h"

namespace {

std::mutex outMu;

void Emit(const nlohmann::json& line) {
  std::lock_guard lock(outMu);
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

// A JSON member that may be an object (kept as its text) or already a text.
std::string JsonText(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool ParseJob(const std::string& text, vantrel::testing::gateway::Job& job, std::string& why) {
  try {
    const auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) {
      why = "not a JSON object";
      return false;
    }
    if (doc.contains("key")) job.key = doc["key"].get<int64_t>();
    if (doc.contains("type")) job.type = doc["type"].get<std::string>();
    if (doc.contains("customHeaders")) job.customHeaders = JsonText(doc["customHeaders"]);
    if (doc.contains("variables")) job.variables = JsonText(doc["variables"]);
    if (doc.contains("retries")) job.retries = doc["retries"].get<int32_t>();
    if (doc.contains("bpmnProcessId")) job.bpmnProcessId = doc["bpmnProcessId"].get<std::string>();
    if (doc.contains("elementId")) job.elementId = doc["elementId"].get<std::string>();
    if (doc.contains("processInstanceKey")) job.processInstanceKey = doc["processInstanceKey"].get<int64_t>();
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Zeebe gateway stand-in"};
  vantrel::testing::gateway::Options opts;
  opts.port = 26500;
  std::string jobsFile;
  size_t generate = 0;
  std::string templateText = R"({"type":"approve"})";
  std::string jobType;
  bool printFails = false;
  bool noRecord = false;
  app.add_option("--host", opts.host, "address to listen on");
  app.add_option("--port", opts.port, "port to listen on (0: a free one)");
  app.add_option("--jobs", jobsFile, "JSON-lines file of jobs");
  app.add_option("--generate", generate, "number of jobs to make from --template");
  app.add_option("--template", templateText, "JSON job for --generate");
  app.add_option("--job-type", jobType, "type for every job loaded");
  app.add_option("--token", opts.acceptedTokens, "accepted bearer token (repeatable)");
  app.add_option("--jobs-per-message", opts.jobsPerMessage, "most jobs per activation message (0: all)");
  int64_t capMs = 0;
  app.add_option("--activation-timeout-cap", capMs, "hand activated jobs out again after at most this many ms");
  app.add_flag("--print-fails", printFails, "print each fail command as it arrives");
  app.add_flag("--no-record", noRecord, "count calls without recording them");
  CLI11_PARSE(app, argc, argv);
  opts.activationTimeoutCap = std::chrono::milliseconds(capMs);
  opts.record = !noRecord;

  std::vector<vantrel::testing::gateway::Job> jobs;
  if (!jobsFile.empty()) {
    std::ifstream in(jobsFile);
    if (!in) {
      std::cerr << "gateway-standin: cannot open " << jobsFile << "\n";
      return 1;
    }
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      vantrel::testing::gateway::Job job;
      std::string why;
      if (!ParseJob(line, job, why)) {
        std::cerr << "gateway-standin: " << jobsFile << " line " << n << ": " << why << "\n";
        return 1;
      }
      jobs.push_back(std::move(job));
    }
  }
  if (generate > 0) {
    vantrel::testing::gateway::Job tmpl;
    std::string why;
    if (!ParseJob(templateText, tmpl, why)) {
      std::cerr << "gateway-standin: --template: " << why << "\n";
      return 1;
    }
    tmpl.key = 0;
    tmpl.processInstanceKey = 0;
    jobs.insert(jobs.end(), generate, tmpl);
  }
  std::set<std::string> types;
  for (auto& job : jobs) {
    if (!jobType.empty()) job.type = jobType;
    types.insert(job.type);
  }

  // SIGTERM and SIGINT are taken by sigwait below; block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto started = vantrel::testing::gateway::Gateway::Start(opts);
  if (started.err) {
    std::cerr << "gateway-standin: " << started.err.message() << "\n";
    return 1;
  }
  auto& gw = *started.value;

  std::mutex failMu;
  std::map<std::string, size_t> failMessages;
  gw.OnFail([&](const vantrel::testing::gateway::FailRecord& r) {
    {
      std::lock_guard lock(failMu);
      ++failMessages[r.errorMessage];
    }
    if (printFails) {
      Emit({{"event", "fail"},
            {"jobKey", r.jobKey},
            {"retries", r.retries},
            {"errorMessage", r.errorMessage},
            {"status", r.status}});
    }
  });
  const size_t loaded = jobs.size();
  gw.AddJobs(std::move(jobs));
  Emit({{"event", "listening"}, {"address", gw.address()}, {"jobs", loaded}});

  int sig = 0;
  sigwait(&stopSignals, &sig);
  gw.Stop();

  size_t incidents = 0;
  for (const auto& t : types) incidents += gw.CountJobs(t, vantrel::testing::gateway::JobState::kIncident);
  nlohmann::json messages = nlohmann::json::object();
  {
    std::lock_guard lock(failMu);
    for (const auto& [m, n] : failMessages) messages[m] = n;
  }
  Emit({{"event", "summary"},
        {"activations", gw.ActivationCount()},
        {"activatedJobs", gw.ActivatedJobCount()},
        {"fails", gw.FailCount()},
        {"completes", gw.CompleteCount()},
        {"incidents", incidents},
        {"failMessages", messages}});
  return 0;
}
