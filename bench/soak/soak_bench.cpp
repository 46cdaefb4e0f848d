// The real binary handling a million jobs, to show that its resident memory stays flat.
//
// A pool of jobs goes round and round: the gateway stand-in hands each job out again a
// moment after the worker took it (the worker never completes a job), so after the first
// round every job is a re-delivery that the worker recognises as saved. The driver samples
// the process's resident memory and CPU time every half second, takes the resident memory at
// the end of the warm-up as the baseline and reports the largest growth over it afterwards.
//
//   soak_bench [--jobs N] [--warmup N] [--pool N] [--limit PERCENT]
//
// Defaults: 1,000,000 jobs, 100,000 of warm-up, a pool of 5,000, a 5 % limit. Exits 1 when
// the growth passes the limit, a job was failed or saved twice, or the run stalls.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/util/json/codec.h"
#include "testing/gateway/gateway.h"
#include "testing/platform/fake_platform.h"
#include "testing/process/process.h"
#include "testing/redis/redis_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Quote(const std::string& s) { return vantrel::json::Marshal(vantrel::json::Value(s)).value; }

// VmRSS of a process in kB; -1 when it cannot be read.
long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// User and system CPU seconds of a process.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the command name start at the state (field 3); utime is 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  long long total = 1000000, warmup = 100000, pool = 5000;
  double limit = 5.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--jobs") == 0) total = std::atoll(argv[i + 1]);
    else if (std::strcmp(argv[i], "--warmup") == 0) warmup = std::atoll(argv[i + 1]);
    else if (std::strcmp(argv[i], "--pool") == 0) pool = std::atoll(argv[i + 1]);
    else if (std::strcmp(argv[i], "--limit") == 0) limit = std::atof(argv[i + 1]);
  }
  warmup = std::min(warmup, total / 2);

  vantrel::testing::redis::RedisServer redis;
  if (!redis.ok()) {
    std::fprintf(stderr, "redis-server: %s\n", redis.error().c_str());
    return 1;
  }
  redis.Command({"HSET", "authToken", "p1", R"({"tokenType":"Bearer","accessToken":"tok1","expiresAt":4102444800})"});

  vantrel::testing::platform::ServerOptions popts;
  popts.recordRequests = false;
  auto p = vantrel::testing::platform::FakePlatform::Start(popts);
  if (p.err) {
    std::fprintf(stderr, "platform stand-in: %s\n", p.err.message().c_str());
    return 1;
  }
  auto& plat = *p.value;

  vantrel::testing::gateway::Options gopts;
  gopts.record = false;
  gopts.activationTimeoutCap = 250ms;  // the pool comes round four times a second at most
  auto g = vantrel::testing::gateway::Gateway::Start(gopts);
  if (g.err) {
    std::fprintf(stderr, "gateway stand-in: %s\n", g.err.message().c_str());
    return 1;
  }
  auto& gw = *g.value;

  std::vector<vantrel::testing::gateway::Job> jobs;
  const std::string headers =
      R"({"config":)" + Quote(R"({"title":"${order.name}","count":"${order.count}","note":"${order.name} x ${order.count}"})") + "}";
  for (long long i = 0; i < pool; ++i) {
    vantrel::testing::gateway::Job job;
    job.key = 2251799813685249 + i;
    job.type = "approve";
    job.customHeaders = headers;
    job.variables = R"({"#project":"p1","order":{"name":"pump","count":)" + std::to_string(i % 100) + "}}";
    job.bpmnProcessId = "order-approval";
    job.elementId = "approve-step";
    job.processInstanceKey = 2251799813685249;
    jobs.push_back(std::move(job));
  }
  gw.AddJobs(std::move(jobs));

  vantrel::testing::process::TempDir dir;
  const std::string conf =
      R"({"RunMode":"release","FlowTypeName":"approve","Log":{"Level":4,"Format":"text","Output":"stderr"},)"
      R"("Zeebe":{"GatewayAddress":)" + Quote(gw.address()) + R"(,"UsePlaintextConnection":true},)"
      R"("Redis":{"Addrs":[)" + Quote(redis.addr()) + R"(]},)"
      R"("API":{"Host":)" + Quote(plat.host()) + R"(,"Timeout":5}})";
  const char* binary = std::getenv("VANTREL_BINARY");
  vantrel::testing::process::Process svc({binary != nullptr ? binary : VANTREL_BINARY_PATH, "--conf", dir.Write("vantrel.json", conf)});
  if (!svc.started()) {
    std::fprintf(stderr, "cannot start the service\n");
    return 1;
  }

  std::printf("soak: %lld jobs through the binary (a pool of %lld handed out again and again), warm-up %lld\n",
              total, pool, warmup);
  std::printf("%10s %8s %10s %9s\n", "jobs", "seconds", "jobs/s", "RSS MB");
  const auto start = Clock::now();
  long baseline = -1, peakAfter = 0, peakAll = 0, last = 0;
  size_t lastCount = 0, count = 0;
  double baselineCpu = 0, baselineSeconds = 0;
  size_t baselineCount = 0;
  auto lastProgress = Clock::now();
  auto lastPrint = Clock::now();
  bool stalled = false;
  while (true) {
    std::this_thread::sleep_for(500ms);
    if (svc.Wait(0ms) != -1) {
      std::fprintf(stderr, "the service ended early:\n%s\n", svc.Stderr().c_str());
      return 1;
    }
    count = gw.ActivatedJobCount();
    const long rss = RssKb(svc.pid());
    last = rss;
    peakAll = std::max(peakAll, rss);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (baseline < 0 && count >= static_cast<size_t>(warmup)) {
      baseline = rss;
      baselineCpu = CpuSeconds(svc.pid());
      baselineSeconds = secs;
      baselineCount = count;
    } else if (baseline >= 0) {
      peakAfter = std::max(peakAfter, rss);
    }
    if (count != lastCount) lastProgress = Clock::now();
    if (Clock::now() - lastProgress > 30s) {
      stalled = true;
      break;
    }
    lastCount = count;
    if (Clock::now() - lastPrint >= 10s || count >= static_cast<size_t>(total)) {
      std::printf("%10zu %8.1f %10.0f %9.1f\n", count, secs, count / secs, rss / 1024.0);
      std::fflush(stdout);
      lastPrint = Clock::now();
    }
    if (count >= static_cast<size_t>(total)) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds(svc.pid());
  svc.Signal(SIGTERM);
  const int status = svc.Wait(30s);

  const double growth = baseline > 0 ? 100.0 * static_cast<double>(peakAfter - baseline) / baseline : 0;
  const size_t saved = plat.SaveCount(), tasks = plat.TaskCount(), fails = gw.FailCount();
  std::printf("handled %zu jobs in %.1f s: %.0f jobs/s overall, %.0f jobs/s after warm-up\n", count, secs,
              count / secs, (count - baselineCount) / std::max(secs - baselineSeconds, 1e-9));
  std::printf("CPU: %.3f s per 1,000 jobs after warm-up (%.1f s in all)\n",
              1000.0 * (cpu - baselineCpu) / std::max<double>(static_cast<double>(count - baselineCount), 1), cpu);
  std::printf("resident memory: %.1f MB at the end of warm-up, %.1f MB at most after it, %.1f MB at the end, "
              "%.1f MB peak\n",
              baseline / 1024.0, peakAfter / 1024.0, last / 1024.0, peakAll / 1024.0);
  std::printf("growth after warm-up: %.2f %% (limit %.1f %%)\n", growth, limit);
  std::printf("saves %zu for %zu tasks of %lld jobs, fail commands %zu, exit status %d\n", saved, tasks, pool, fails,
              status);

  bool ok = true;
  if (stalled) {
    std::printf("FAIL: no job was handed out for 30 s\n");
    ok = false;
  }
  if (growth >= limit) {
    std::printf("FAIL: resident memory grew %.2f %% after warm-up\n", growth);
    ok = false;
  }
  if (saved != static_cast<size_t>(pool) || tasks != static_cast<size_t>(pool) || fails != 0 || status != 0) {
    std::printf("FAIL: every job must be saved once, none failed, and the service must exit with 0\n");
    ok = false;
  }
  std::printf(ok ? "PASS\n" : "FAIL\n");
  return ok ? 0 : 1;
}
