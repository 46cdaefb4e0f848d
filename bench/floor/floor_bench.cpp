// floor_bench: what a job's platform traffic costs at the least. The platform stand-in runs as
// its own process (as in e2e_bench, not recording, timing saves and lookups); C client threads
// each keep one connection to it and, for every job, send the bytes the worker sends:
//
//   phase 1  a new job: GET /flow/flowTask/<key> (answered 404), then POST /flow/flowTask with
//            the saved task (answered 200);
//   phase 2  the same jobs again: the GET alone, which now finds the task.
//
// There is no gateway, no JSON work, no token lookup and no thread beyond the client threads:
// every request is formatted before the clock starts, answers are framed by Content-Length
// and not parsed further. What the worker spends per job above this is its own cost.
//
// For each phase it prints jobs per second, the client threads' CPU seconds per 1,000 jobs
// (getrusage of each thread) and their context switches per job.
//
//   floor_bench [--jobs N] [--runs R] [--connections C] [--platform PATH]
//               [--rate JOBS_PER_S] [--platform-delay-ms MS]
//
// --connections is the number of client threads (4, the worker's handler threads, by
// default). --rate spreads the jobs evenly over time, as e2e_bench's paced mode does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/process/process.h"

namespace {

using namespace std::chrono_literals;

struct Settings {
  size_t jobs = 10000;
  int runs = 3;
  int connections = 4;
  std::string platform = PLATFORM_STANDIN;
  double rate = 0;
  int platformDelayMs = 0;
};

// The worker's request heads, byte for byte (captured from its sockets), for host h.
std::string LookupRequest(const std::string& host, const std::string& key) {
  return "GET /flow/flowTask/" + key + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: vantrel-api-client\r\nAccept: application/json\r\nAuthorization: Bearer bench-token\r\n"
         "Content-Type: application/json\r\nRequest-Type: service\r\nx-request-project: p1\r\n\r\n";
}

// The task e2e_bench's workload makes of job i, as the worker saves it.
std::string SaveRequest(const std::string& host, const std::string& key, size_t i) {
  const std::string body =
      R"({"bpmnProcessId":"order-approval","createTime":"2026-12-16 22:43:20","elementId":"approve-step","id":")" +
      key + R"(","jobKey":)" + key +
      R"(,"process":"START","processinstancekey":2251799813600001,"type":"approve","value":{"amount":1299.5,)"
      R"("applicant":"Li Lei","approvers":["u12","u31"],"deadline":"2026-01-31","form":{"fields":[{"label":)"
      "\"\xe9\x87\x91\xe9\xa2\x9d\"" R"(,"name":"amount","required":true},{"label":)" "\"\xe5\x8e\x9f\xe5\x9b\xa0\""
      R"(,"name":"reason"}]},"note":"Order o-)" + std::to_string(i) +
      R"( from Li Lei, 2 x A1","title":")" "\xe5\xae\xa1\xe6\x89\xb9" R"(: Laptop for the new hire"},)"
      R"("variables":{"#project":"p1","applicant":{"id":"u7","name":"Li Lei"},"finance":"u31","manager":"u12",)"
      R"("order":{"amount":1299.5,"deadline":"2026-01-31","id":"o-)" + std::to_string(i) +
      R"(","items":[{"qty":2,"sku":"A1"},{"qty":1,"sku":"B7"}],"title":"Laptop for the new hire"}}})";
  return "POST /flow/flowTask HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: vantrel-api-client\r\nAccept: application/json\r\nAuthorization: Bearer bench-token\r\n"
         "Content-Type: application/json\r\nRequest-Type: service\r\nx-request-project: p1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One exchange on a kept connection: the request out, one answer in (head and
// Content-Length body). Gives the status, or -1 on a transport error.
int Exchange(int fd, const std::string& request, std::string& buf) {
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  buf.clear();
  size_t headEnd = std::string::npos, need = 0;
  char chunk[16384];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = buf.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      const size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > headEnd) return -1;
      need = headEnd + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    }
    if (buf.size() >= need) break;
  }
  return std::atoi(buf.c_str() + 9);
}

struct Usage {
  double cpu = 0;
  double switches = 0;
};

Usage ThreadUsage() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return {static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

struct Phase {
  double jobsPerSecond = 0, cpuPer1000 = 0, switchesPerJob = 0;
};

struct Figures {
  std::string error;
  Phase phase[2];
};

class Run {
 public:
  explicit Run(const Settings& s) : s_(s) {}

  Figures Go() {
    Figures f;
    f.error = Execute(f);
    for (int fd : fds_) close(fd);
    if (platform_) platform_->Signal(SIGTERM);
    return f;
  }

 private:
  std::string Execute(Figures& f) {
    std::vector<std::string> argv{s_.platform, "--quiet", "--bench"};
    if (s_.platformDelayMs > 0) {
      argv.push_back("--delay-ms");
      argv.push_back(std::to_string(s_.platformDelayMs));
    }
    platform_ = std::make_unique<vantrel::testing::process::Process>(argv);
    if (!platform_->WaitForOutput("listening", 10s)) return "platform stand-in did not start";
    std::string host = platform_->Stdout();
    host = host.substr(host.find(' ') + 1);
    host = host.substr(0, host.find('\n'));
    const int port = std::atoi(host.c_str() + host.rfind(':') + 1);

    std::vector<std::string> lookups, saves;
    for (size_t i = 0; i < s_.jobs; ++i) {
      const std::string key = std::to_string(2251799813685249 + static_cast<int64_t>(i));
      lookups.push_back(LookupRequest(host, key));
      saves.push_back(SaveRequest(host, key, i));
    }
    for (int c = 0; c < s_.connections; ++c) {
      const int fd = Connect(port);
      if (fd < 0) return "cannot connect to the platform stand-in";
      fds_.push_back(fd);
    }
    if (auto err = RunPhase(f.phase[0], [&](int fd, size_t i, std::string& buf) {
          return Exchange(fd, lookups[i], buf) == 404 && Exchange(fd, saves[i], buf) == 200;
        });
        !err.empty()) {
      return "new jobs: " + err;
    }
    if (auto err = RunPhase(f.phase[1], [&](int fd, size_t i, std::string& buf) {
          return Exchange(fd, lookups[i], buf) == 200;
        });
        !err.empty()) {
      return "re-delivered jobs: " + err;
    }
    return "";
  }

  // Each connection's thread takes the next job until all are done (at s_.rate when set).
  template <class Job>
  std::string RunPhase(Phase& p, Job job) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<Usage> used(fds_.size());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t c = 0; c < fds_.size(); ++c) {
      threads.emplace_back([&, c] {
        const Usage before = ThreadUsage();
        std::string buf;
        buf.reserve(4096);
        for (size_t i; (i = next.fetch_add(1)) < s_.jobs && !failed.load();) {
          if (s_.rate > 0) {
            std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(i) / s_.rate));
          }
          if (!job(fds_[c], i, buf)) failed = true;
        }
        const Usage after = ThreadUsage();
        used[c] = {after.cpu - before.cpu, after.switches - before.switches};
      });
    }
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) return "an exchange failed or had an unexpected status";
    Usage total;
    for (const auto& u : used) {
      total.cpu += u.cpu;
      total.switches += u.switches;
    }
    const auto n = static_cast<double>(s_.jobs);
    p.jobsPerSecond = n / wall;
    p.cpuPer1000 = total.cpu / n * 1000.0;
    p.switchesPerJob = total.switches / n;
    return "";
  }

  const Settings& s_;
  std::unique_ptr<vantrel::testing::process::Process> platform_;
  std::vector<int> fds_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

void Print(const std::string& title, const Figures& f) {
  std::printf("%s\n", title.c_str());
  const char* names[2] = {"new", "re-delivered"};
  for (int i = 0; i < 2; ++i) {
    std::printf("  %-12s %9.0f jobs/s  CPU %6.3f s/1000 jobs  %4.1f switches/job\n", names[i],
                f.phase[i].jobsPerSecond, f.phase[i].cpuPer1000, f.phase[i].switchesPerJob);
  }
  std::fflush(stdout);
}

bool ParseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--jobs" && hasValue) {
      s.jobs = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--runs" && hasValue) {
      s.runs = std::atoi(argv[++i]);
    } else if (a == "--connections" && hasValue) {
      s.connections = std::atoi(argv[++i]);
    } else if (a == "--platform" && hasValue) {
      s.platform = argv[++i];
    } else if (a == "--rate" && hasValue) {
      s.rate = std::strtod(argv[++i], nullptr);
    } else if (a == "--platform-delay-ms" && hasValue) {
      s.platformDelayMs = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return s.jobs > 0 && s.runs > 0 && s.connections > 0 && s.rate >= 0 && s.platformDelayMs >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: floor_bench [--jobs N] [--runs R] [--connections C] [--platform PATH]\n"
                 "                   [--rate JOBS_PER_S] [--platform-delay-ms MS]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("floor: %zu new jobs, then the same jobs re-delivered; %d connection(s); %d run(s)\n", s.jobs,
              s.connections, s.runs);
  if (s.rate > 0 || s.platformDelayMs > 0) {
    std::printf("paced: %.0f jobs/s; platform answers after %d ms\n", s.rate, s.platformDelayMs);
  }
  std::vector<Figures> all;
  bool failed = false;
  for (int r = 1; r <= s.runs; ++r) {
    Figures f = Run(s).Go();
    if (!f.error.empty()) {
      std::printf("run %d: FAILED: %s\n", r, f.error.c_str());
      failed = true;
      continue;
    }
    Print("floor run " + std::to_string(r), f);
    all.push_back(f);
  }
  if (!all.empty()) {
    Figures m;
    for (int i = 0; i < 2; ++i) {
      std::vector<double> jps, cpu, sw;
      for (const auto& f : all) {
        jps.push_back(f.phase[i].jobsPerSecond);
        cpu.push_back(f.phase[i].cpuPer1000);
        sw.push_back(f.phase[i].switchesPerJob);
      }
      m.phase[i] = {Median(jps), Median(cpu), Median(sw)};
    }
    Print("floor: median of " + std::to_string(all.size()) + " run(s)", m);
  }
  return failed ? 1 : 0;
}
