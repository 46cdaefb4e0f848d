// e2e_bench: the whole service under load. A real redis-server holding the project's token,
// the platform stand-in as a process of its own (not recording, timing saves and lookups) and
// the gateway stand-in inside this process; a worker runs against them:
//
//   phase 1  N new jobs are added at once; it ends with the N-th save.
//   phase 2  every activated job's time-out is made to pass at once (the stand-in's
//            ExpireActivations: a capped time-out would hand them out again only at the pace
//            of phase 1); it ends when each job was looked up and found, with no second save.
//
// For each phase: jobs per second, the delay from activation (the gateway stand-in's clock) to
// the save or the lookup that found the task (the platform stand-in's clock; both are
// CLOCK_MONOTONIC) at p50 and p99, the worker's CPU seconds per 1,000 jobs (utime + stime of
// /proc/<pid>/stat) and its peak resident memory (VmHWM), and the CPU share of each stand-in in
// % of one core: "gateway" is this process less its main thread, "platform" the platform
// process, "redis" redis-server. The worker's context switches per job are shown too: on a
// virtual machine each one is dear.
//
//   e2e_bench [--jobs N] [--runs R] [--workers vantrel,peer] [--vantrel PATH]
//             [--platform PATH] [--peer-dir DIR] [--poll-interval-ms MS] [--phase-timeout-s S]
//             [--rate JOBS_PER_S] [--platform-delay-ms MS] [--metrics] [--stream]
//             [--handlers N] [--max-jobs-active N]
//
// --rate paces both phases: jobs are added (phase 1) or brought back (phase 2) in small
// steps, JOBS_PER_S a second, instead of all at once; the phase ends as before. With
// --platform-delay-ms the platform stand-in holds every answer back MS milliseconds. Together
// (--rate 500 --platform-delay-ms 2) they show the pace production sees, where a worker's
// wake-ups and idle polling weigh more than its flat-out cost per job.
//
// --stream runs, in each run, vantrel polling ("vantrel"), vantrel with its job stream
// ("vantrel-stream", VANTREL_JOB_STREAM=1) and the floor client of bench/floor with as many
// connections as handlers, and compares the three. --handlers and --max-jobs-active set
// VANTREL_HANDLERS and VANTREL_MAX_JOBS_ACTIVE of both vantrel workers.
//
// --metrics runs vantrel with its metrics endpoint on (VANTREL_METRICS_ADDRESS on a free
// port), to compare its cost with a run without; the endpoint is read once after the run, and
// its count of saved jobs is shown.
//
// Workers: "vantrel" is the binary with a generated configuration at Log level 2; "peer" is the
// Node worker of bench/peer (node_modules installed by scripts/bench-peer.sh). With several
// workers, each run runs each of them on fresh stand-ins, and the ratios of the medians follow.

#include <dirent.h>
#include <httplib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/util/json/codec.h"
#include "testing/gateway/gateway.h"
#include "testing/process/process.h"
#include "testing/redis/redis_server.h"

namespace {

using namespace std::chrono_literals;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// utime + stime of a /proc stat file, in seconds; -1 when it cannot be read.
double CpuSeconds(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string text;
  if (!std::getline(in, text)) return -1;
  // The command name may hold spaces: fields are counted after its closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ProcessCpu(pid_t pid) { return CpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// This process less its main thread: the gateway stand-in's gRPC threads.
double GatewayCpu() {
  const auto tid = static_cast<long>(syscall(SYS_gettid));
  return CpuSeconds("/proc/self/stat") - CpuSeconds("/proc/self/task/" + std::to_string(tid) + "/stat");
}

// A "Name:   123 kB" line of /proc/<pid>/status, in MB; -1 when missing.
double StatusMb(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtod(line.c_str() + name.size() + 1, nullptr) / 1024.0;
  }
  return -1;
}

// Context switches of a process, all its threads: the sum over /proc/<pid>/task/*/status.
double SwitchCount(pid_t pid) {
  double n = 0;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(taskDir.c_str()), closedir);
  if (!dir) return 0;
  while (const dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(taskDir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        n += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      }
    }
  }
  return n;
}

std::string FindInPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string full = dir + "/" + program;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return program;
}

std::string Quote(const std::string& s) { return vantrel::json::Marshal(vantrel::json::Value(s)).value; }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

struct Settings {
  size_t jobs = 10000;
  int runs = 3;
  std::vector<std::string> workers{"vantrel"};
  std::string vantrel = VANTREL_BINARY;
  std::string platform = PLATFORM_STANDIN;
  std::string peerDir = PEER_DIR;
  int pollIntervalMs = 5;
  int phaseTimeoutS = 120;
  bool metrics = false;  // vantrel with its metrics endpoint on
  bool stream = false;   // vantrel polling, vantrel streaming and the floor client
  int handlers = 0;      // VANTREL_HANDLERS; 0: the default
  int maxJobsActive = 0;  // VANTREL_MAX_JOBS_ACTIVE; 0: the default
  std::string floor = FLOOR_BENCH;
  double rate = 0;       // jobs per second in both phases; 0: all at once
  int platformDelayMs = 0;
};

struct Phase {
  double jobsPerSecond = 0;
  double p50Ms = 0, p99Ms = 0;
  double cpuPer1000 = 0;  // the worker's CPU seconds per 1,000 jobs
  double switchesPerJob = 0;  // the worker's context switches (voluntary and not) per job
  double gatewayShare = 0, platformShare = 0, redisShare = 0;  // % of one core
};

struct Figures {
  bool ok = false;
  std::string error;
  Phase phase[2];
  double peakRssMb = 0;
  size_t saves = 0, fails = 0, twiceActivated = 0;
  size_t pushed = 0;  // jobs the gateway pushed through a stream
  double metricsSaved = -1;  // vantrel_jobs_saved_total read after the run; -1: not read
};

// The job of the workload: a configuration with variable placeholders, the project in #project.
std::vector<vantrel::testing::gateway::Job> Workload(size_t n) {
  const std::string config =
      R"({"title":"审批: ${order.title}","amount":"${order.amount}","applicant":"${applicant.name}",)"
      R"("approvers":["${manager}","${finance}"],"deadline":"${order.deadline}",)"
      R"("note":"Order ${order.id} from ${applicant.name}, ${order.items.0.qty} x ${order.items.0.sku}",)"
      R"("form":{"fields":[{"name":"amount","label":"金额","required":true},{"name":"reason","label":"原因"}]}})";
  const std::string headers = R"({"config":)" + Quote(config) + "}";
  std::vector<vantrel::testing::gateway::Job> jobs;
  jobs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    vantrel::testing::gateway::Job job;
    job.type = "approve";
    job.customHeaders = headers;
    job.variables = R"({"#project":"p1","order":{"id":"o-)" + std::to_string(i) +
                    R"(","title":"Laptop for the new hire","amount":1299.5,"deadline":"2026-01-31",)"
                    R"("items":[{"sku":"A1","qty":2},{"sku":"B7","qty":1}]},)"
                    R"("applicant":{"id":"u7","name":"Li Lei"},"manager":"u12","finance":"u31"})";
    job.bpmnProcessId = "order-approval";
    job.elementId = "approve-step";
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Numbers from the platform stand-in's GET /-/bench.
struct Progress {
  size_t saves = 0, foundTasks = 0;
};

std::optional<Progress> ReadProgress(httplib::Client& c) {
  auto res = c.Get("/-/bench");
  if (!res || res->status != 200) return std::nullopt;
  vantrel::json::Value v;
  if (vantrel::json::Unmarshal(res->body, &v) || !v.is_object()) return std::nullopt;
  Progress p;
  if (const auto* s = v.find("saves"); s && s->is_number()) p.saves = static_cast<size_t>(s->as_double());
  if (const auto* f = v.find("foundTasks"); f && f->is_number()) p.foundTasks = static_cast<size_t>(f->as_double());
  return p;
}

class Run {
 public:
  Run(const Settings& s, std::string worker) : s_(s), worker_(std::move(worker)) {}

  Figures Go() {
    Figures f;
    f.error = Execute(f);
    f.ok = f.error.empty();
    if (workerProc_) {
      workerProc_->Signal(SIGTERM);
      if (workerProc_->Wait(15s) < 0) workerProc_->Signal(SIGKILL);
      if (!f.ok) std::fprintf(stderr, "worker output:\n%s\n", workerProc_->Stderr().substr(0, 4000).c_str());
    }
    if (platformProc_) platformProc_->Signal(SIGTERM);
    return f;
  }

 private:
  bool Streaming() const { return worker_ == "vantrel-stream"; }

  std::vector<std::string> WorkerArgv(const std::string& redisAddr, const std::string& apiHost) {
    if (worker_ == "peer") {
      if (access((s_.peerDir + "/node_modules/zeebe-node").c_str(), F_OK) != 0) {
        std::fprintf(stderr, "e2e_bench: %s/node_modules is missing: run scripts/bench-peer.sh (npm ci)\n",
                     s_.peerDir.c_str());
      }
      return {FindInPath("node"), s_.peerDir + "/worker.js", "--gateway", gw_->address(), "--redis", redisAddr,
              "--api", apiHost, "--type", "approve", "--poll-interval-ms", std::to_string(s_.pollIntervalMs)};
    }
    const std::string conf =
        R"({"RunMode":"bench","FlowTypeName":"approve","Log":{"Level":2,"Format":"text","Output":"stderr"},)"
        R"("Zeebe":{"GatewayAddress":)" + Quote(gw_->address()) + R"(,"UsePlaintextConnection":true},)"
        R"("Redis":{"Addrs":[)" + Quote(redisAddr) + R"(]},)"
        R"("API":{"Host":)" + Quote(apiHost) + R"(,"Timeout":5}})";
    return {s_.vantrel, "--conf", dir_.Write("conf/vantrel.json", conf)};
  }

  struct Cpu {
    double worker, gateway, platform, redis;
    double switches;
    int64_t ns;
  };
  Cpu Sample() const {
    const pid_t w = workerProc_->pid();
    return {ProcessCpu(w),
            GatewayCpu(),
            ProcessCpu(platformProc_->pid()),
            ProcessCpu(redisPid_),
            SwitchCount(w),
            MonotonicNs()};
  }

  static void Fill(Phase& p, const Cpu& a, const Cpu& b, size_t jobs) {
    const double wall = static_cast<double>(b.ns - a.ns) / 1e9;
    p.cpuPer1000 = (b.worker - a.worker) / static_cast<double>(jobs) * 1000.0;
    p.switchesPerJob = (b.switches - a.switches) / static_cast<double>(jobs);
    p.gatewayShare = 100.0 * (b.gateway - a.gateway) / wall;
    p.platformShare = 100.0 * (b.platform - a.platform) / wall;
    p.redisShare = 100.0 * (b.redis - a.redis) / wall;
  }

  // Polls the platform stand-in until done(progress) or the deadline.
  std::string Await(httplib::Client& c, const std::function<bool(const Progress&)>& done, const char* what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(s_.phaseTimeoutS);
    Progress last;
    while (std::chrono::steady_clock::now() < end) {
      if (auto p = ReadProgress(c)) {
        last = *p;
        if (done(last)) return "";
      }
      if (workerProc_->Wait(0ms) >= 0) return "the worker exited";
      std::this_thread::sleep_for(5ms);
    }
    return std::string("timed out waiting for ") + what + " (saves " + std::to_string(last.saves) + ", found " +
           std::to_string(last.foundTasks) + ")";
  }

  // Calls step(n) every 10 ms with the jobs due by then at s_.rate, until total were given.
  std::string Paced(size_t total, const std::function<void(size_t)>& step) {
    const auto start = std::chrono::steady_clock::now();
    size_t given = 0;
    for (int tick = 1; given < total; ++tick) {
      std::this_thread::sleep_until(start + tick * 10ms);
      const double due = s_.rate * 0.01 * tick;
      const size_t n = std::min(total, static_cast<size_t>(due)) - given;
      if (n > 0) step(n);
      given += n;
      if (workerProc_->Wait(0ms) >= 0) return "the worker exited";
    }
    return "";
  }

  std::string Execute(Figures& f) {
    redis_ = std::make_unique<vantrel::testing::redis::RedisServer>();
    auto& redis = *redis_;
    if (!redis.ok()) return "redis: " + redis.error();
    auto hset = redis.Command({"HSET", "authToken", "p1",
                               R"({"tokenType":"Bearer","accessToken":"bench-token","expiresAt":4102444800})"});
    if (!hset.ok) return "redis: " + hset.text;
    auto info = redis.Command({"INFO", "server"});
    if (auto at = info.text.find("process_id:"); at != std::string::npos) {
      redisPid_ = static_cast<pid_t>(std::strtol(info.text.c_str() + at + 11, nullptr, 10));
    }
    if (redisPid_ <= 0) return "redis: no process_id in INFO";

    const std::map<std::string, std::string> env{{"no_proxy", "127.0.0.1,localhost"},
                                                 {"NO_PROXY", "127.0.0.1,localhost"}};
    std::vector<std::string> platformArgv{s_.platform, "--quiet", "--bench"};
    if (s_.platformDelayMs > 0) {
      platformArgv.push_back("--delay-ms");
      platformArgv.push_back(std::to_string(s_.platformDelayMs));
    }
    platformProc_ = std::make_unique<vantrel::testing::process::Process>(platformArgv, env);
    if (!platformProc_->WaitForOutput("listening", 10s)) return "platform stand-in did not start";
    std::string apiHost = platformProc_->Stdout();
    apiHost = apiHost.substr(apiHost.find(' ') + 1);
    apiHost = apiHost.substr(0, apiHost.find('\n'));

    vantrel::testing::gateway::Options go;
    go.record = false;
    auto started = vantrel::testing::gateway::Gateway::Start(go);
    if (started.err) return "gateway: " + started.err.message();
    gw_ = std::move(started.value);
    activations_.reserve(s_.jobs * 3);
    gw_->OnActivate([this](const std::vector<int64_t>& keys) {
      const int64_t ns = MonotonicNs();
      std::lock_guard lock(actMu_);
      for (auto k : keys) activations_.emplace_back(k, ns);
    });

    std::map<std::string, std::string> workerEnv = env;
    if (Streaming()) workerEnv["VANTREL_JOB_STREAM"] = "1";
    if (worker_ != "peer" && s_.handlers > 0) workerEnv["VANTREL_HANDLERS"] = std::to_string(s_.handlers);
    if (worker_ != "peer" && s_.maxJobsActive > 0) {
      workerEnv["VANTREL_MAX_JOBS_ACTIVE"] = std::to_string(s_.maxJobsActive);
    }
    if (s_.metrics && worker_ != "peer") {
      metricsPort_ = vantrel::testing::redis::FreePort();
      workerEnv["VANTREL_METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(metricsPort_);
    }
    workerProc_ = std::make_unique<vantrel::testing::process::Process>(WorkerArgv(redis.addr(), apiHost), workerEnv);
    if (!workerProc_->started()) return "the worker did not start";
    if (Streaming()) {
      if (!gw_->WaitFor([&] { return gw_->OpenStreams("approve") > 0; }, 30s)) return "the worker opened no stream";
    } else if (!gw_->WaitFor([&] { return gw_->PendingLongPolls() > 0; }, 30s)) {
      return "the worker never polled";
    }

    const size_t colon = apiHost.rfind(':');
    httplib::Client client(apiHost.substr(0, colon), std::stoi(apiHost.substr(colon + 1)));
    client.set_keep_alive(true);

    // Phase 1: new jobs.
    auto jobs = Workload(s_.jobs);
    const Cpu a1 = Sample();
    std::vector<int64_t> keys;
    if (s_.rate > 0) {
      keys.reserve(jobs.size());
      auto next = jobs.begin();
      auto err = Paced(jobs.size(), [&](size_t n) {
        std::vector<vantrel::testing::gateway::Job> step(std::make_move_iterator(next), std::make_move_iterator(next + n));
        next += static_cast<std::ptrdiff_t>(n);
        for (auto k : gw_->AddJobs(std::move(step))) keys.push_back(k);
      });
      if (!err.empty()) return err;
    } else {
      keys = gw_->AddJobs(std::move(jobs));
    }
    if (auto err = Await(client, [&](const Progress& p) { return p.saves >= s_.jobs; }, "the saves"); !err.empty()) {
      return err;
    }
    const Cpu b1 = Sample();
    Fill(f.phase[0], a1, b1, s_.jobs);

    // Phase 2: the same jobs again.
    const Cpu a2 = Sample();
    if (s_.rate > 0) {
      if (auto err = Paced(s_.jobs, [&](size_t n) { gw_->ExpireActivations(n); }); !err.empty()) return err;
    } else {
      gw_->ExpireActivations();
    }
    if (auto err = Await(client, [&](const Progress& p) { return p.foundTasks >= s_.jobs; }, "the lookups");
        !err.empty()) {
      return err;
    }
    const Cpu b2 = Sample();
    Fill(f.phase[1], a2, b2, s_.jobs);
    f.peakRssMb = StatusMb(workerProc_->pid(), "VmHWM");
    f.pushed = gw_->PushedJobCount();

    auto progress = ReadProgress(client);
    f.saves = progress ? progress->saves : 0;
    f.fails = gw_->FailCount();
    for (auto k : keys) {
      if (auto j = gw_->GetJob(k); j && j->activations >= 2) ++f.twiceActivated;
    }

    // Delays: from the last activation of a job before its event to the event.
    auto timings = client.Get("/-/bench/timings");
    if (!timings || timings->status != 200) return "no timings from the platform stand-in";
    std::unordered_map<int64_t, std::vector<int64_t>> acts;
    {
      std::lock_guard lock(actMu_);
      for (const auto& [k, ns] : activations_) acts[k].push_back(ns);
    }
    std::unordered_map<int64_t, int64_t> firstSave, firstFound;
    std::istringstream lines(timings->body);
    char kind = 0;
    std::string id;
    int64_t ns = 0;
    while (lines >> kind >> id >> ns) {
      const int64_t key = std::strtoll(id.c_str(), nullptr, 10);
      auto& slot = kind == 's' ? firstSave : firstFound;
      if (kind == 'f' && ns < a2.ns) continue;
      if (!slot.count(key)) slot[key] = ns;
    }
    auto delays = [&](const std::unordered_map<int64_t, int64_t>& events, int64_t start, Phase& p) {
      std::vector<double> ms;
      int64_t last = start;
      for (const auto& [key, at] : events) {
        last = std::max(last, at);
        auto it = acts.find(key);
        if (it == acts.end()) continue;
        int64_t from = -1;
        for (auto t : it->second) {
          if (t <= at) from = std::max(from, t);
        }
        if (from >= 0) ms.push_back(static_cast<double>(at - from) / 1e6);
      }
      p.p50Ms = Percentile(ms, 0.5);
      p.p99Ms = Percentile(ms, 0.99);
      p.jobsPerSecond = static_cast<double>(events.size()) / (static_cast<double>(last - start) / 1e9);
    };
    delays(firstSave, a1.ns, f.phase[0]);
    delays(firstFound, a2.ns, f.phase[1]);
    if (f.fails != 0) return std::to_string(f.fails) + " jobs were failed";
    if (metricsPort_ != 0) {
      httplib::Client metrics("127.0.0.1", metricsPort_);
      auto page = metrics.Get("/metrics");
      if (!page || page->status != 200) return "no page from the metrics endpoint";
      const std::string name = "\nvantrel_jobs_saved_total ";
      const size_t at = page->body.find(name);
      if (at == std::string::npos) return "the metrics page has no vantrel_jobs_saved_total";
      f.metricsSaved = std::strtod(page->body.c_str() + at + name.size(), nullptr);
    }
    return "";
  }

  const Settings& s_;
  std::string worker_;
  int metricsPort_ = 0;  // 0: the endpoint is off
  vantrel::testing::process::TempDir dir_;
  pid_t redisPid_ = -1;
  std::unique_ptr<vantrel::testing::redis::RedisServer> redis_;
  std::unique_ptr<vantrel::testing::process::Process> platformProc_;
  std::unique_ptr<vantrel::testing::process::Process> workerProc_;
  std::mutex actMu_;
  std::vector<std::pair<int64_t, int64_t>> activations_;  // key, CLOCK_MONOTONIC ns; guarded by actMu_
  std::unique_ptr<vantrel::testing::gateway::Gateway> gw_;  // stops first: its observer writes activations_
};

void PrintPhase(const char* name, const Phase& p) {
  std::printf("  %-12s %9.0f jobs/s  delay p50 %7.2f ms  p99 %7.2f ms  CPU %6.3f s/1000 jobs"
              "  %4.1f switches/job   [stand-ins, %% of a core: gateway %5.1f  platform %5.1f  redis %5.1f]\n",
              name, p.jobsPerSecond, p.p50Ms, p.p99Ms, p.cpuPer1000, p.switchesPerJob, p.gatewayShare,
              p.platformShare, p.redisShare);
}

Figures MedianOf(const std::vector<Figures>& runs) {
  Figures m;
  m.ok = true;
  auto med = [&](auto get) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(get(r));
    return Median(v);
  };
  for (int i = 0; i < 2; ++i) {
    m.phase[i].jobsPerSecond = med([i](const Figures& r) { return r.phase[i].jobsPerSecond; });
    m.phase[i].p50Ms = med([i](const Figures& r) { return r.phase[i].p50Ms; });
    m.phase[i].p99Ms = med([i](const Figures& r) { return r.phase[i].p99Ms; });
    m.phase[i].cpuPer1000 = med([i](const Figures& r) { return r.phase[i].cpuPer1000; });
    m.phase[i].switchesPerJob = med([i](const Figures& r) { return r.phase[i].switchesPerJob; });
    m.phase[i].gatewayShare = med([i](const Figures& r) { return r.phase[i].gatewayShare; });
    m.phase[i].platformShare = med([i](const Figures& r) { return r.phase[i].platformShare; });
    m.phase[i].redisShare = med([i](const Figures& r) { return r.phase[i].redisShare; });
  }
  m.peakRssMb = med([](const Figures& r) { return r.peakRssMb; });
  return m;
}

void PrintFigures(const std::string& title, const Figures& f) {
  std::printf("%s\n", title.c_str());
  PrintPhase("new", f.phase[0]);
  PrintPhase("re-delivered", f.phase[1]);
  std::printf("  peak RSS %.1f MB", f.peakRssMb);
  if (f.saves != 0) std::printf("  (saves %zu, jobs activated twice %zu, fails %zu)", f.saves, f.twiceActivated, f.fails);
  if (f.metricsSaved >= 0) std::printf("  metrics: %.0f saved", f.metricsSaved);
  if (f.pushed > 0) std::printf("  pushed %zu", f.pushed);
  std::printf("\n");
  std::fflush(stdout);
}

struct FloorFigures {
  bool ok = false;
  double cpuPer1000[2] = {0, 0};  // new, re-delivered
};

// One run of the floor client (bench/floor) on the same workload, pace and platform delay,
// with a connection per handler; its CPU per 1,000 jobs read from its output.
FloorFigures RunFloor(const Settings& s) {
  std::vector<std::string> argv{s.floor, "--jobs", std::to_string(s.jobs), "--runs", "1", "--connections",
                                std::to_string(s.handlers > 0 ? s.handlers : 4)};
  if (s.rate > 0) argv.insert(argv.end(), {"--rate", std::to_string(s.rate)});
  if (s.platformDelayMs > 0) argv.insert(argv.end(), {"--platform-delay-ms", std::to_string(s.platformDelayMs)});
  vantrel::testing::process::Process floor(argv, {{"no_proxy", "127.0.0.1,localhost"}});
  FloorFigures out;
  if (floor.Wait(std::chrono::seconds(s.phaseTimeoutS * 2)) != 0) return out;
  std::istringstream lines(floor.Stdout());
  int phase = 0;
  for (std::string line; std::getline(lines, line) && phase < 2;) {
    const size_t at = line.find(" CPU ");
    if (at == std::string::npos) continue;
    out.cpuPer1000[phase++] = std::strtod(line.c_str() + at + 5, nullptr);
  }
  out.ok = phase == 2;
  return out;
}

bool ParseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--jobs" && hasValue) {
      s.jobs = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--runs" && hasValue) {
      s.runs = std::atoi(argv[++i]);
    } else if (a == "--workers" && hasValue) {
      s.workers.clear();
      std::stringstream list(argv[++i]);
      std::string w;
      while (std::getline(list, w, ',')) {
        if (w != "vantrel" && w != "vantrel-stream" && w != "peer") return false;
        s.workers.push_back(w);
      }
    } else if (a == "--vantrel" && hasValue) {
      s.vantrel = argv[++i];
    } else if (a == "--platform" && hasValue) {
      s.platform = argv[++i];
    } else if (a == "--peer-dir" && hasValue) {
      s.peerDir = argv[++i];
    } else if (a == "--poll-interval-ms" && hasValue) {
      s.pollIntervalMs = std::atoi(argv[++i]);
    } else if (a == "--phase-timeout-s" && hasValue) {
      s.phaseTimeoutS = std::atoi(argv[++i]);
    } else if (a == "--metrics") {
      s.metrics = true;
    } else if (a == "--stream") {
      s.stream = true;
    } else if (a == "--handlers" && hasValue) {
      s.handlers = std::atoi(argv[++i]);
    } else if (a == "--max-jobs-active" && hasValue) {
      s.maxJobsActive = std::atoi(argv[++i]);
    } else if (a == "--rate" && hasValue) {
      s.rate = std::strtod(argv[++i], nullptr);
    } else if (a == "--platform-delay-ms" && hasValue) {
      s.platformDelayMs = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  if (s.stream) s.workers = {"vantrel", "vantrel-stream"};
  return s.jobs > 0 && s.runs > 0 && !s.workers.empty() && s.rate >= 0 && s.platformDelayMs >= 0 &&
         s.handlers >= 0 && s.maxJobsActive >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: e2e_bench [--jobs N] [--runs R] [--workers vantrel,peer] [--vantrel PATH] [--platform PATH]\n"
                 "                 [--peer-dir DIR] [--poll-interval-ms MS] [--phase-timeout-s S]\n"
                 "                 [--rate JOBS_PER_S] [--platform-delay-ms MS] [--metrics] [--stream]\n"
                 "                 [--handlers N] [--max-jobs-active N]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("end-to-end: %zu new jobs, then the same jobs re-delivered; %d run(s); peer poll interval %d ms%s\n",
              s.jobs, s.runs, s.pollIntervalMs, s.metrics ? "; vantrel with its metrics endpoint on" : "");
  if (s.rate > 0 || s.platformDelayMs > 0) {
    std::printf("paced: %s; platform answers after %d ms\n",
                s.rate > 0 ? (std::to_string(static_cast<long>(s.rate)) + " jobs/s").c_str() : "all at once",
                s.platformDelayMs);
  }
  std::map<std::string, Figures> medians;
  std::map<std::string, std::vector<Figures>> all;
  std::vector<FloorFigures> floors;
  bool failed = false;
  for (int r = 1; r <= s.runs; ++r) {
    for (const auto& w : s.workers) {
      Figures f = Run(s, w).Go();
      if (!f.ok) {
        std::printf("%s run %d: FAILED: %s\n", w.c_str(), r, f.error.c_str());
        failed = true;
        continue;
      }
      PrintFigures(w + " run " + std::to_string(r), f);
      all[w].push_back(f);
    }
    if (s.stream) {
      FloorFigures floor = RunFloor(s);
      if (!floor.ok) {
        std::printf("floor run %d: FAILED\n", r);
        failed = true;
      } else {
        std::printf("floor run %d\n  new %.3f  re-delivered %.3f CPU s/1000 jobs\n", r, floor.cpuPer1000[0],
                    floor.cpuPer1000[1]);
        floors.push_back(floor);
      }
    }
  }
  for (const auto& w : s.workers) {
    if (all[w].empty()) continue;
    medians[w] = MedianOf(all[w]);
    PrintFigures(w + ": median of " + std::to_string(all[w].size()) + " run(s)", medians[w]);
  }
  if (medians.count("vantrel") && medians.count("vantrel-stream")) {
    const Figures& poll = medians["vantrel"];
    const Figures& stream = medians["vantrel-stream"];
    std::printf("stream / poll (goals at production pace: CPU <= 0.75x, delays lower; flat out: no worse):\n");
    for (int i = 0; i < 2; ++i) {
      std::printf("  %-12s CPU %.2fx  jobs/s %.2fx  p50 %.2f ms vs %.2f ms  p99 %.2f ms vs %.2f ms\n",
                  i == 0 ? "new" : "re-delivered", stream.phase[i].cpuPer1000 / poll.phase[i].cpuPer1000,
                  stream.phase[i].jobsPerSecond / poll.phase[i].jobsPerSecond, stream.phase[i].p50Ms,
                  poll.phase[i].p50Ms, stream.phase[i].p99Ms, poll.phase[i].p99Ms);
    }
    if (!floors.empty()) {
      double floorCpu[2];
      for (int i = 0; i < 2; ++i) {
        std::vector<double> v;
        for (const auto& f : floors) v.push_back(f.cpuPer1000[i]);
        floorCpu[i] = Median(v);
      }
      std::printf("against the floor client (goal: <= 1.6x):\n");
      std::printf("  new          stream %.2fx  poll %.2fx\n", stream.phase[0].cpuPer1000 / floorCpu[0],
                  poll.phase[0].cpuPer1000 / floorCpu[0]);
      std::printf("  re-delivered stream %.2fx  poll %.2fx\n", stream.phase[1].cpuPer1000 / floorCpu[1],
                  poll.phase[1].cpuPer1000 / floorCpu[1]);
    }
  }
  if (medians.count("vantrel") && medians.count("peer")) {
    const Figures& v = medians["vantrel"];
    const Figures& p = medians["peer"];
    std::printf("vantrel / peer (goals: throughput >= 3x, CPU per job and memory <= 1/5):\n");
    std::printf("  throughput  new %.2fx  re-delivered %.2fx\n", v.phase[0].jobsPerSecond / p.phase[0].jobsPerSecond,
                v.phase[1].jobsPerSecond / p.phase[1].jobsPerSecond);
    std::printf("  CPU per job new %.2f  re-delivered %.2f  (vantrel's share of the peer's)\n",
                v.phase[0].cpuPer1000 / p.phase[0].cpuPer1000, v.phase[1].cpuPer1000 / p.phase[1].cpuPer1000);
    std::printf("  peak RSS    %.2f  (vantrel's share of the peer's)\n", v.peakRssMb / p.peakRssMb);
  }
  if (medians.count("vantrel")) {
    std::printf("goals for vantrel: >= 5000 new and >= 10000 re-delivered jobs/s, <= 0.1 CPU s per 1000 new jobs, "
                "< 30 MB resident\n");
  }
  return failed ? 1 : 0;
}
