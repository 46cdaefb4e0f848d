/*
 * Runs one worker binary as a child process and observes it from outside, over HTTP on its local
 * port and through /proc. Start replaces the current process but keeps the old one for its log, so
 * Logs spans restarts. The other methods act on the current process only, and a negative result
 * from its Wait is read throughout as still running.
 */
#include "testing/chaos/worker_process.h"

#include <httplib.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace vantrel::testing::chaos {
namespace {

using Clock = std::chrono::steady_clock;

// Any HTTP response counts, whatever its status code; nullopt means that none came. The short
// time-outs keep a hung worker from blocking the caller for long.
std::optional<std::string> Get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(1));
  client.set_read_timeout(std::chrono::seconds(2));
  auto res = client.Get(path);
  if (!res) return std::nullopt;
  return res->body;
}

// The value of the sample line that starts with name (labels included), or nullopt.
std::optional<double> Sample(const std::string& page, const std::string& name) {
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    // The added space makes the whole name match, not just the beginning of a longer one. A line
    // of the name, a space and 32 gives 32.0.
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

WorkerProcess::WorkerProcess(WorkerSpec spec) : spec_(std::move(spec)) {}

std::string WorkerProcess::Start(const std::string& binary, std::chrono::milliseconds bound) {
  if (process_) earlier_.push_back(std::move(process_));
  process_ = std::make_unique<process::Process>(std::vector<std::string>{binary, "--conf", spec_.configPath},
                                                spec_.env);
  // Set even if the start then fails; a changed value tells callers that this is a new process.
  startedAt_ = Clock::now();
  if (!process_->started()) return spec_.name + ": the binary did not start";
  const auto deadline = startedAt_ + bound;
  while (Clock::now() < deadline) {
    // A zero wait only polls, so a binary that exits early is reported at once with its log
    // instead of using up the bound.
    if (process_->Wait(std::chrono::milliseconds(0)) >= 0) {
      return spec_.name + " ended at start: " + process_->Stderr().substr(0, 2000);
    }
    if (Get(spec_.metricsPort, "/healthz")) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return spec_.name + ": the operator port did not answer within " + std::to_string(bound.count()) + " ms";
}

StopRecord WorkerProcess::Stop(std::chrono::milliseconds bound) {
  StopRecord r;
  r.worker = spec_.name;
  if (!process_) return r;
  const auto start = Clock::now();
  process_->Signal(SIGTERM);
  r.status = process_->Wait(bound);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // The status stays -1 after the kill, which is how Judge learns that the bound was missed.
  if (r.status < 0) Kill();
  return r;
}

void WorkerProcess::Kill() {
  if (!process_) return;
  process_->Signal(SIGKILL);
  process_->Wait(std::chrono::seconds(10));
}

// Any exit counts, status 0 included, and so would one caused by Stop or Kill, so the answer means
// a crash only while the worker is supposed to run.
std::optional<int> WorkerProcess::Crashed() {
  if (!process_) return std::nullopt;
  const int status = process_->Wait(std::chrono::milliseconds(0));
  if (status < 0) return std::nullopt;
  return status;
}

std::optional<Slots> WorkerProcess::ReadSlots() const {
  const auto page = Get(spec_.metricsPort, "/metrics");
  if (!page) return std::nullopt;
  const auto free = Sample(*page, R"(vantrel_job_slots{state="free"})");
  const auto held = Sample(*page, R"(vantrel_job_slots{state="held"})");
  if (!free || !held) return std::nullopt;
  return Slots{static_cast<int>(*free), static_cast<int>(*held)};
}

long WorkerProcess::RssKiB() const {
  if (!process_ || process_->pid() <= 0) return 0;
  std::ifstream statm("/proc/" + std::to_string(process_->pid()) + "/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  // The second statm field counts pages: with 4096-byte pages, 1000 resident pages are 4000 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string WorkerProcess::Logs() const {
  std::string out;
  for (const auto& p : earlier_) out += p->Stderr();
  if (process_) out += process_->Stderr();
  return out;
}

}  // namespace vantrel::testing::chaos
