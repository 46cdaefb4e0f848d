// Jobs through the job worker: NewZeebe's client and a worker with the default settings
// (as the service opens it) against the gateway stand-in in this process, with a handler
// that returns at once. Reports jobs per second, the delay from the stand-in taking a job
// for an activation to the handler receiving it (p50, p99), and CPU time per 1,000 jobs.
//
//   zeebe_bench [--jobs N]
//
// The CPU time is the whole process's (getrusage): the worker and the stand-in serving it.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/init/zeebe/zeebe.h"
#include "testing/gateway/gateway.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double Percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]);
}

long Arg(int argc, char** argv, const char* name, long def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atol(argv[i + 1]);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const long jobs = Arg(argc, argv, "--jobs", 100000);
  if (jobs <= 0) return 2;
  const size_t n = static_cast<size_t>(jobs);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("no_grpc_proxy", "127.0.0.1,localhost", 1);

  vantrel::testing::gateway::Options opts;
  opts.record = false;
  auto started = vantrel::testing::gateway::Gateway::Start(opts);
  if (started.err) {
    std::fprintf(stderr, "stand-in: %s\n", started.err.message().c_str());
    return 1;
  }
  auto& gw = *started.value;

  const std::string type = "bench-approve";
  std::vector<vantrel::testing::gateway::Job> batch(n);
  for (size_t i = 0; i < n; ++i) {
    batch[i].type = type;
    batch[i].customHeaders = R"({"stepId":"approve-1"})";
    batch[i].variables = R"({"processId":"proc-)" + std::to_string(i) +
                         R"(","status":"pending","order":{"id":"o-1","amount":12.5}})";
  }
  const std::vector<int64_t> keys = gw.AddJobs(std::move(batch));
  std::unordered_map<int64_t, size_t> index;  // read-only once the worker runs
  index.reserve(n);
  for (size_t i = 0; i < n; ++i) index.emplace(keys[i], i);

  // Per job: when the stand-in took it, and how long until the handler had it.
  std::vector<std::atomic<int64_t>> activated(n);
  std::vector<int64_t> delay(n, 0);
  std::vector<std::atomic<bool>> seen(n);
  std::atomic<size_t> handled{0};
  std::atomic<size_t> unknown{0};
  std::mutex mu;
  std::condition_variable done;

  gw.OnActivate([&](const std::vector<int64_t>& taken) {
    const int64_t now = NowNs();
    for (int64_t key : taken) {
      auto it = index.find(key);
      if (it != index.end()) activated[it->second].store(now, std::memory_order_relaxed);
    }
  });

  vantrel::config::Zeebe cfg;
  cfg.GatewayAddress = gw.address();
  cfg.UsePlaintextConnection = true;
  auto zb = vantrel::zeebe::NewZeebe(cfg);
  if (zb.err) {
    std::fprintf(stderr, "zeebe: %s\n", zb.err.message().c_str());
    return 1;
  }

  auto handler = [&](vantrel::zeebe::JobClient&, const vantrel::zeebe::ActivatedJob& job) {
    const int64_t now = NowNs();
    auto it = index.find(job.key);
    if (it == index.end()) {
      unknown.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const size_t i = it->second;
    if (seen[i].exchange(true, std::memory_order_relaxed)) return;  // a second delivery
    delay[i] = now - activated[i].load(std::memory_order_relaxed);
    if (handled.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
      std::lock_guard lock(mu);
      done.notify_all();
    }
  };

  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  auto worker = zb.client->NewJobWorker().JobType(type).Handler(handler).Open();
  bool finished = false;
  {
    std::unique_lock lock(mu);
    finished = done.wait_for(lock, std::chrono::seconds(600), [&] { return handled.load() >= n; });
  }
  const auto t1 = Clock::now();
  const double cpu1 = CpuSeconds();
  worker->Close();
  worker->AwaitClose();
  zb.cleanup();

  const size_t got = handled.load();
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  std::vector<int64_t> d;  // the delays of the jobs that arrived
  d.reserve(got);
  for (size_t i = 0; i < n; ++i) {
    if (seen[i].load(std::memory_order_relaxed)) d.push_back(delay[i]);
  }
  std::printf("jobs through the worker (defaults: 32 active, 4 handler threads), in-process stand-in\n");
  std::printf("jobs %zu of %zu  seconds %.2f  jobs/s %.0f\n", got, n, seconds, static_cast<double>(got) / seconds);
  std::printf("activation->handler delay  p50 %.0f us  p99 %.0f us\n", Percentile(d, 0.5) / 1e3,
              Percentile(d, 0.99) / 1e3);
  std::printf("CPU per 1,000 jobs %.1f ms (process: worker + stand-in, %.2f s in all)\n",
              (cpu1 - cpu0) * 1e6 / static_cast<double>(std::max<size_t>(got, 1)), cpu1 - cpu0);
  std::printf("activation calls %zu  jobs handed out %zu  unknown keys %zu\n", gw.ActivationCount(),
              gw.ActivatedJobCount(), unknown.load());
  if (!finished) {
    std::printf("FAIL: not every job reached the handler within 600 s\n");
    return 1;
  }
  return 0;
}
