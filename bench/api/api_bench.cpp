// FindFlowTaskById against the platform stand-in on loopback: calls per second with 1 and
// 4 threads, with connections kept open and with a fresh connection per call, side by
// side; SaveFlowTask on each way out (the own client, and libcurl through a proxy in the
// environment) with the process's CPU per save; then a paced run at a fixed rate that must
// finish without one failed call.
//
//   api_bench [--burst-seconds N] [--sustain-seconds N] [--rate N]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/api/client.h"
#include "testing/redis/redis_server.h"
#include "service/init/redisdb/redisdb.h"
#include "testing/platform/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What one Run call measured. Workers fill it while running, so it is complete once they have been
// joined.
struct Outcome {
  // Counts every finished call, failed ones included, so rates derived from it are not success
  // rates.
  uint64_t calls = 0;
  uint64_t failures = 0;
  // Status value and error text of the first failed call; stays empty when none failed.
  std::string first_failure;
  std::vector<double> latencies_us;  // sampled
  // Measured wall time up to the last join, which can exceed the requested seconds because calls
  // already begun are allowed to finish.
  double seconds = 0;
};

// Runs threads that call FindFlowTaskById until the deadline. rate 0: as fast as they can;
// otherwise each thread keeps to rate/threads calls per second on a fixed schedule.
Outcome Run(vantrel::api::Client& client, int threads, double seconds, double rate) {
  std::atomic<uint64_t> calls{0}, failures{0};
  std::mutex mu;
  Outcome out;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while threads start; everything else is captured by
    // reference, which holds only because the workers are joined before Run returns.
    workers.emplace_back([&, t] {
      std::vector<double> lat;
      const auto interval = rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(threads / rate))
                                     : Clock::duration::zero();
      // Staggers the threads across one interval. With rate 2000 and 4 threads the interval is 2
      // ms, and the threads start at 0, 0.5, 1 and 1.5 ms, so calls fall due evenly every 0.5 ms.
      auto next = start + interval * t / threads;
      uint64_t n = 0;
      while (true) {
        if (rate > 0) {
          // The schedule advances by a fixed step whatever the call took. A thread that falls
          // behind finds next in the past, does not sleep, and calls back to back until it has
          // caught up.
          std::this_thread::sleep_until(next);
          next += interval;
        }
        // Taken after the sleep, so a latency covers the call alone and not any lateness against
        // the schedule. The same reading decides whether a new call may still begin.
        auto begin = Clock::now();
        if (begin >= deadline) break;
        vantrel::api::Headers headers{{"x-request-project", "bench"}};
        vantrel::json::Value result;
        auto r = client.FindFlowTaskById(headers, "task-" + std::to_string(t), &result);
        auto took = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
        calls.fetch_add(1, std::memory_order_relaxed);
        if (r.err || r.value != 200) {
          // fetch_add returns the earlier count, so exactly one thread sees 0 and writes the
          // message.
          if (failures.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(mu);
            out.first_failure = std::to_string(r.value) + " " + r.err.message();
          }
        }
        // Keeps calls 0, 16, 32 and so on of each thread, failed or not, to bound memory; even a
        // thread that makes a single call leaves a sample.
        if ((n++ & 15) == 0) lat.push_back(took);
      }
      // Samples are merged once per thread after its loop, so the lock does not disturb the timed
      // calls.
      std::lock_guard<std::mutex> lock(mu);
      out.latencies_us.insert(out.latencies_us.end(), lat.begin(), lat.end());
    });
  }
  for (auto& w : workers) w.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.calls = calls.load();
  out.failures = failures.load();
  return out;
}

// CPU time used so far by all threads of this process; callers subtract two readings.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One thread saving a task of about a kilobyte as fast as it can: saves per second, and the
// CPU of the whole process (client and stand-in) per save.
void SaveRow(vantrel::api::Client& client, double seconds, const char* path) {
  vantrel::json::Object task;
  task["id"] = vantrel::json::Value("task");
  task["type"] = vantrel::json::Value("approve");
  task["data"] = vantrel::json::Value(std::string(900, 'x'));
  // Built once, before the clocks are read, so that making the body does not count towards the
  // cost of a save.
  const vantrel::json::Value body(std::move(task));
  const double cpu0 = ProcessCpuSeconds();
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t saves = 0, failures = 0;
  while (Clock::now() < deadline) {
    vantrel::api::Headers headers{{"x-request-project", "bench"}};
    if (client.SaveFlowTask(headers, body, nullptr)) ++failures;
    // Failed saves count too, so both figures in the row are per attempt.
    ++saves;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ProcessCpuSeconds() - cpu0;
  // CPU seconds become microseconds per save: 2 s over 20,000 saves prints 100.0.
  std::printf("%-28s %10.0f %14.1f %8llu\n", path, saves / wall, cpu / saves * 1e6,
              static_cast<unsigned long long>(failures));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

// The first match wins. A name given as the last word has no value and leaves the default, while
// text that is not a number reads as 0.
double Arg(int argc, char** argv, const char* name, double def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const double burst_seconds = Arg(argc, argv, "--burst-seconds", 5);
  const double sustain_seconds = Arg(argc, argv, "--sustain-seconds", 60);
  const double rate = Arg(argc, argv, "--rate", 2000);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);

  vantrel::testing::platform::ServerOptions server_opts;
  server_opts.threads = 8;
  server_opts.recordRequests = false;
  auto started = vantrel::testing::platform::Server::Start(server_opts);
  if (started.err) {
    std::fprintf(stderr, "stand-in: %s\n", started.err.message().c_str());
    return 1;
  }
  auto& server = *started.value;
  server.Route("GET", "/flow/flowTask/task-0", vantrel::testing::platform::Answer(200, R"({"id":"task-0","status":"pending"})"));
  // Answers whatever has no route of its own: task-1 to task-3 of the runs with 4 threads, and the
  // saves.
  server.Fallback([](const vantrel::testing::platform::Request&) { return vantrel::testing::platform::Answer(200, R"({"id":"t","status":"pending"})"); });

  vantrel::testing::redis::RedisServer redis;
  vantrel::config::Redis redis_cfg;
  redis_cfg.Addrs = std::vector<std::string>{redis.addr()};
  vantrel::redisdb::NewRedisDBResult rdb;
  // Retries every 20 ms for about 10 s, cleaning up each failed attempt before the next one
  // replaces it.
  for (auto deadline = Clock::now() + 10s;;) {
    rdb = vantrel::redisdb::NewRedisDB(redis_cfg);
    if (!rdb.err) break;
    rdb.cleanup();
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "redis: %s\n", rdb.err.message().c_str());
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Expires a day from now, well beyond a default run. It is stored under "bench", the project
  // named in the headers of each call.
  std::string token = R"({"tokenType":"Bearer","accessToken":"bench","expiresAt":)" +
                      std::to_string(std::time(nullptr) + 86400) + "}";
  if (auto r = rdb.client->HSet(vantrel::context::Context::Background(), "authToken",
                                std::vector<vantrel::redisdb::Arg>{std::string("bench"), token});
      r.err) {
    std::fprintf(stderr, "redis: %s\n", r.err.message().c_str());
    return 1;
  }

  vantrel::api::Config cfg;
  cfg.Host = server.host();
  std::printf("FindFlowTaskById against a local stand-in, %.0f s per row\n", burst_seconds);
  std::printf("%-8s %-8s %12s %10s %10s %10s %12s\n", "threads", "conns", "calls/s", "p50 us", "p99 us", "failed",
              "connections");
  double reuse1 = 0, fresh1 = 0;
  for (bool reuse : {true, false}) {
    for (int threads : {1, 4}) {
      vantrel::api::ClientOptions opts;
      opts.transport.reuseConnections = reuse;
      // A new client for each row, so no row inherits connections opened by an earlier one.
      auto client = vantrel::api::NewClient(rdb.client, cfg, opts);
      server.ClearRequests();
      Outcome o = Run(*client, threads, burst_seconds, 0);
      double per_second = o.calls / o.seconds;
      // Only the rows with one thread feed the ratio printed below.
      if (threads == 1) (reuse ? reuse1 : fresh1) = per_second;
      std::printf("%-8d %-8s %12.0f %10.0f %10.0f %10llu %12zu\n", threads, reuse ? "reused" : "fresh", per_second,
                  Percentile(o.latencies_us, 0.5), Percentile(o.latencies_us, 0.99),
                  static_cast<unsigned long long>(o.failures), server.ConnectionCount());
      if (o.failures) std::printf("  first failure: %s\n", o.first_failure.c_str());
    }
  }
  if (fresh1 > 0) std::printf("reuse / fresh (1 thread): %.2fx\n", reuse1 / fresh1);

  std::printf("\nSaveFlowTask, 1 thread, connections kept, %.0f s per row\n", burst_seconds);
  std::printf("%-28s %10s %14s %8s\n", "way out", "saves/s", "CPU us/save", "failed");
  for (bool proxy : {false, true}) {
    // The stand-in answers absolute-form requests too, so it serves as the proxy itself.
    if (proxy) ::setenv("http_proxy", ("http://" + server.host()).c_str(), 1);
    if (proxy) ::setenv("no_proxy", "", 1);
    // Created after the environment is set for this row; both variables are put back before the
    // next client is made.
    auto client = vantrel::api::NewClient(rdb.client, cfg, vantrel::api::ClientOptions{});
    SaveRow(*client, burst_seconds, proxy ? "libcurl, through a proxy" : "own client");
    ::unsetenv("http_proxy");
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  }

  vantrel::api::ClientOptions opts;
  auto client = vantrel::api::NewClient(rdb.client, cfg, opts);
  server.ClearRequests();
  std::printf("\npaced: %.0f calls/s for %.0f s, 4 threads, connections reused\n", rate, sustain_seconds);
  Outcome o = Run(*client, 4, sustain_seconds, rate);
  double achieved = o.calls / o.seconds;
  std::printf("calls %llu  achieved %.0f/s  failed %llu  p50 %.0f us  p99 %.0f us  connections %zu\n",
              static_cast<unsigned long long>(o.calls), achieved, static_cast<unsigned long long>(o.failures),
              Percentile(o.latencies_us, 0.5), Percentile(o.latencies_us, 0.99), server.ConnectionCount());
  if (o.failures) std::printf("  first failure: %s\n", o.first_failure.c_str());
  // The client was built on rdb.client, so it goes before the cleanup.
  client.reset();
  rdb.cleanup();
  // Failed calls also count in achieved, hence the separate check. The 2 % margin means a rate of
  // 2000 passes from 1960 calls per second.
  const bool kept = o.failures == 0 && achieved >= rate * 0.98;
  std::printf("%s\n", kept ? "PASS: rate kept without a failed call" : "FAIL");
  // Only the paced run decides here; failures in the earlier rows are just printed. Setup errors
  // also exit with 1.
  return kept ? 0 : 1;
}
