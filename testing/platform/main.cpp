// platform-standin: the platform's services stood in by FakePlatform, as a process of its own
// for the demo and the benchmarks.
//
//   platform-standin [--seed FILE] [--save-dir DIR] [--quiet] [--bench] [--delay-ms MS]
//
// Listens on a free loopback port and prints "listening 127.0.0.1:<port>" as its first line.
// The seed file holds one JSON object per line:
//   {"record":{"table":"user","id":"u7","value":{...}}}
//   {"systemVariable":{"project":"p1","uid":"limit","value":42}}
// Every saved flow task is printed as "saved <id> <body>" (unless --quiet), and with --save-dir
// also written, indented, to DIR/<id>.json. SIGINT or SIGTERM
// ends it after printing "tasks <distinct> saves <total>".
//
// --bench times the flow service for the end-to-end benchmark. Each save and each lookup that
// finds its task is noted with the CLOCK_MONOTONIC time in nanoseconds, which is the same
// clock in every process of the machine, and two extra routes answer:
//   GET /-/bench          {"saves":S,"found":F,"foundTasks":D}: saves, lookups that found
//                         a task, and the distinct tasks they found
//   GET /-/bench/timings  one line per event: "s <id> <ns>" for a save, "f <id> <ns>" for a
//                         lookup that found its task
//
// --delay-ms holds every answer back MS milliseconds, as a platform whose services take their
// time (the benchmark's steady-pace mode).

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "service/util/json/codec.h"
#include "testing/platform/fake_platform.h"

namespace {

std::string Text(const vantrel::json::Value* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return v->as_string();
  auto r = vantrel::json::Marshal(*v);
  return r.err ? "" : r.value;
}

bool Seed(vantrel::testing::platform::FakePlatform& p, const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "platform-standin: cannot open " << path << "\n";
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    vantrel::json::Value v;
    if (auto err = vantrel::json::Unmarshal(line, &v); err || !v.is_object()) {
      std::cerr << "platform-standin: " << path << ":" << n << ": not a JSON object\n";
      return false;
    }
    if (const vantrel::json::Value* r = v.find("record"); r != nullptr && r->is_object()) {
      p.PutRecord(Text(r->find("table")), Text(r->find("id")), Text(r->find("value")));
    } else if (const vantrel::json::Value* s = v.find("systemVariable"); s != nullptr && s->is_object()) {
      const vantrel::json::Value* value = s->find("value");
      auto text = value ? vantrel::json::Marshal(*value) : vantrel::errors::Result<std::string>{"null", {}};
      p.PutSystemVariable(Text(s->find("project")), Text(s->find("uid")), text.err ? "null" : text.value);
    }
  }
  return true;
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The events of --bench.
struct BenchLog {
  struct Event {
    char kind;  // 's' save, 'f' lookup that found the task
    std::string id;
    int64_t ns;
  };
  std::mutex mu;
  std::vector<Event> events;           // guarded by mu
  size_t saves = 0, found = 0;         // guarded by mu
  std::unordered_set<std::string> foundTasks;  // guarded by mu

  void Note(char kind, const std::string& id) {
    const int64_t ns = MonotonicNs();
    std::lock_guard lock(mu);
    events.push_back({kind, id, ns});
    if (kind == 's') {
      ++saves;
    } else {
      ++found;
      foundTasks.insert(id);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string seed;
  bool quiet = false;
  bool bench = false;
  std::string saveDir;
  long delayMs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seed" && i + 1 < argc) {
      seed = argv[++i];
    } else if (a == "--save-dir" && i + 1 < argc) {
      saveDir = argv[++i];
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--bench") {
      bench = true;
    } else if (a == "--delay-ms" && i + 1 < argc) {
      char* end = nullptr;
      delayMs = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || delayMs < 0) delayMs = -1;
    } else {
      delayMs = -1;
    }
    if (delayMs < 0) {
      std::cerr << "usage: platform-standin [--seed FILE] [--save-dir DIR] [--quiet] [--bench] [--delay-ms MS]\n";
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  BenchLog log;  // outlives the server, whose threads write to it
  vantrel::testing::platform::ServerOptions opts;
  opts.recordRequests = false;
  // One thread per open client connection: room for a worker with 256 handlers, each with a
  // kept-alive connection, and a few more (idle threads cost a stack and nothing else).
  opts.threads = 272;
  // Every worker gets the same plain answers, whatever Accept-Encoding it sends.
  if (bench) opts.compress = false;
  opts.answerDelay = std::chrono::milliseconds(delayMs);
  auto started = vantrel::testing::platform::FakePlatform::Start(opts);
  if (started.err) {
    std::cerr << "platform-standin: " << started.err.message() << "\n";
    return 1;
  }
  auto& p = *started.value;
  if (!seed.empty() && !Seed(p, seed)) return 1;
  if (bench) {
    log.events.reserve(1 << 16);
    p.OnLookup([&log](const std::string& id, bool found) {
      if (found) log.Note('f', id);
    });
    p.server().Route("GET", "/-/bench", [&log](const vantrel::testing::platform::Request&) {
      std::lock_guard lock(log.mu);
      return vantrel::testing::platform::Answer(200, "{\"saves\":" + std::to_string(log.saves) + ",\"found\":" +
                                       std::to_string(log.found) + ",\"foundTasks\":" +
                                       std::to_string(log.foundTasks.size()) + "}");
    });
    p.server().Route("GET", "/-/bench/timings", [&log](const vantrel::testing::platform::Request&) {
      std::string out;
      std::lock_guard lock(log.mu);
      out.reserve(log.events.size() * 40);
      for (const auto& e : log.events) {
        out += e.kind;
        out += ' ';
        out += e.id;
        out += ' ';
        out += std::to_string(e.ns);
        out += '\n';
      }
      return vantrel::testing::platform::Answer(200, std::move(out), "text/plain");
    });
  }
  if (bench || !quiet || !saveDir.empty()) {
    p.OnSave([quiet, saveDir, bench, &log](const std::string& id, const std::string& body) {
      if (bench) log.Note('s', id);
      if (!saveDir.empty() && id.find_first_of("/\\") == std::string::npos && id != "." && id != "..") {
        vantrel::json::Value v;
        auto pretty = vantrel::json::Unmarshal(body, &v) ? vantrel::errors::Result<std::string>{body, {}}
                                                : vantrel::json::MarshalIndent(v, "", "  ");
        std::ofstream(saveDir + "/" + id + ".json") << (pretty.err ? body : pretty.value) << "\n";
      }
      if (!quiet) {
        std::printf("saved %s %s\n", id.c_str(), body.c_str());
        std::fflush(stdout);
      }
    });
  }
  std::printf("listening %s\n", p.host().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  std::printf("tasks %zu saves %zu\n", p.TaskCount(), p.SaveCount());
  std::fflush(stdout);
  return 0;
}
