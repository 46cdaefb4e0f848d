// The chaos run: three vantrel workers under a steady load of jobs while a fault drawn by the
// seed hits the gateway, the platform, Redis or a worker every few seconds. When the faults
// stop and the work has drained, it checks that nothing was lost, saved twice or stranded,
// that every worker is back at full capacity, and how fast each kind of fault was recovered
// from. Exit status 0 when every promise held, 1 when one broke (the report says which, with
// the seed and the fault before it), 2 when the run could not be set up.
//
//   chaos --seconds 600 --seed 7 --retry-backoff 10 --vantrel build/cmd/vantrel/vantrel

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "testing/chaos/faults.h"
#include "testing/chaos/load.h"
#include "testing/chaos/report.h"
#include "testing/chaos/world.h"

namespace vantrel::testing::chaos {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 600;
  uint64_t seed = 0;
  int rate = 200;
  int warmUpSeconds = 15;
  std::string retryBackOff = "10";
  std::string vantrel = VANTREL_BINARY_PATH;
  std::string reportPath;
  bool plan = false;
};

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The resident memory of each worker's current process once it has run the warm-up under
// load; a process started again by a fault gets a figure of its own.
class WarmFigures {
 public:
  explicit WarmFigures(std::chrono::seconds warmUp) : warmUp_(warmUp) {}
  void Sample(World& world) {
    for (auto& w : world.workers()) {
      Figure& f = figures_[w->name()];
      if (f.startedAt != w->startedAt()) f = Figure{w->startedAt(), 0};
      if (f.rss == 0 && Clock::now() - w->startedAt() >= warmUp_) f.rss = w->RssKiB();
    }
  }
  long Of(const std::string& name) { return figures_[name].rss; }

 private:
  struct Figure {
    Clock::time_point startedAt{};
    long rss = 0;
  };
  const std::chrono::seconds warmUp_;
  std::map<std::string, Figure> figures_;
};

// Sleeps for d while keeping the samples up to date and noting crashes.
void Wait(World& world, Clock::duration d, WarmFigures& warm, RunFacts& facts) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    warm.Sample(world);
    for (auto& w : world.workers()) {
      if (auto status = w->Crashed()) {
        facts.crashes.push_back(fmt::format("{} ended with status {}; its log ends: {}", w->name(), *status,
                                            w->Logs().substr(w->Logs().size() > 2000 ? w->Logs().size() - 2000 : 0)));
        if (auto err = w->Start(world.options().binary, World::kStartBound); !err.empty()) Say(err);
      }
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(200ms, until - Clock::now()));
  }
}

bool Drained(const std::vector<PlannedJob>& jobs, const Ledger& ledger, gateway::Gateway& gw) {
  for (const auto& job : jobs) {
    if (job.kind == JobKind::kGood) {
      if (ledger.Saves(job.key) == 0) return false;
    } else {
      const auto info = gw.GetJob(job.key);
      if (!info || info->state != gateway::JobState::kIncident) return false;
    }
  }
  return true;
}

// The faults a seed draws, without running them: each takes its length, a worker's restart
// about a second, a Redis failover about three, and the gap after it.
int Plan(const Options& o) {
  std::mt19937_64 rng(o.seed);
  std::chrono::milliseconds at{0};
  for (int n = 1; at < std::chrono::seconds(o.seconds); ++n) {
    // The same draws, in the same order, as the run makes.
    FaultEvent e = Injector::DrawFrom(rng);
    const auto gap = std::chrono::milliseconds(1500 + rng() % 2001);
    const FaultKind& k = FaultTable()[e.kind];
    Say(fmt::format("fault #{} at {:>6} ms: {} {} ms", n, at.count(), k.name, e.length.count()));
    const auto settle = k.target == Target::kWorker ? 1000ms : k.name == std::string("redis-failover") ? 3000ms : 0ms;
    at += e.length + settle + gap;
  }
  return 0;
}

int Run(const Options& o) {
  Say(fmt::format("chaos run: seed {}, {} s of faults after {} s of warm-up, {} jobs/s, VANTREL_RETRY_BACKOFF={}",
                  o.seed, o.seconds, o.warmUpSeconds, o.rate, o.retryBackOff.empty() ? "(off)" : o.retryBackOff));
  Say("the faults drawn from:");
  for (const auto& k : FaultTable()) {
    Say(fmt::format("  {:<30} {:<9} {:>6}-{:<6} ms  {}", k.name, TargetName(k.target), k.minLength.count(),
                    k.maxLength.count(), k.what));
  }

  WorldOptions wo;
  wo.binary = o.vantrel;
  wo.retryBackOff = o.retryBackOff;
  std::string error;
  auto world = World::Start(wo, &error);
  if (!world) {
    Say("cannot set up the run: " + error);
    return 2;
  }
  Ledger ledger;
  ledger.Attach(*world);
  Load load(*world, o.rate);
  RunFacts facts;
  facts.seed = o.seed;
  facts.faultSeconds = std::chrono::seconds(o.seconds);
  facts.retryBackOff = o.retryBackOff;
  facts.apiTimeout = wo.apiTimeout;
  WarmFigures warm(std::chrono::seconds(o.warmUpSeconds));

  load.Start();
  Wait(*world, std::chrono::seconds(o.warmUpSeconds), warm, facts);

  std::mt19937_64 rng(o.seed);
  Injector injector(*world);
  const auto faultsEnd = Clock::now() + std::chrono::seconds(o.seconds);
  while (Clock::now() < faultsEnd) {
    FaultEvent e = Injector::DrawFrom(rng);
    const auto gap = std::chrono::milliseconds(1500 + rng() % 2001);
    Say(fmt::format("fault #{} {} {} ms", facts.faults.size() + 1, FaultTable()[e.kind].name, e.length.count()));
    injector.Run(e);
    if (!e.detail.empty() || !e.error.empty()) Say(fmt::format("  {} {}", e.detail, e.error));
    facts.faults.push_back(std::move(e));
    Wait(*world, gap, warm, facts);
  }
  load.Stop();
  facts.jobs = load.Jobs();

  // The work drains: a job a killed worker held comes back after the activation cap, a failed
  // one after its back-off.
  const auto drainStart = Clock::now();
  const auto drainBound = wo.activationCap + 90s;
  while (!Drained(facts.jobs, ledger, world->gateway()) && Clock::now() - drainStart < drainBound) {
    Wait(*world, 500ms, warm, facts);
  }
  facts.drained = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - drainStart);

  // Idle again, every worker must have all its slots free within a few polls.
  const auto idleBound = Clock::now() + 15s;
  for (auto& w : world->workers()) {
    WorkerEnd end;
    end.name = w->name();
    end.maxJobsActive = w->maxJobsActive();
    while (true) {
      const auto slots = w->ReadSlots();
      end.slotsRead = slots.has_value();
      if (slots) end.slots = *slots;
      if ((slots && slots->free == end.maxJobsActive && slots->held == 0) || Clock::now() >= idleBound) break;
      std::this_thread::sleep_for(200ms);
    }
    end.warmRssKiB = warm.Of(w->name());
    end.endRssKiB = w->RssKiB();
    facts.workers.push_back(end);
  }
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& job : facts.jobs) {
    const auto info = world->gateway().GetJob(job.key);
    if (info && info->state == gateway::JobState::kActivated && info->deadlineMs + 5000 < nowMs) {
      facts.strandedInGateway.emplace_back(job.key, fmt::format("activated by {}, its lock ran out {} ms ago",
                                                                info->worker, nowMs - info->deadlineMs));
    }
  }
  for (auto& w : world->workers()) facts.stops.push_back(w->Stop(World::kStopBound));

  std::string report;
  const auto broken = Judge(facts, ledger, world->gateway(), &report);
  Say("");
  Say(report);
  if (!o.reportPath.empty()) std::ofstream(o.reportPath) << report;
  if (!broken.empty()) {
    for (auto& w : world->workers()) {
      const std::string logs = w->Logs();
      Say(fmt::format("--- the end of {}'s log:\n{}", w->name(), logs.substr(logs.size() > 3000 ? logs.size() - 3000 : 0)));
    }
  }
  return broken.empty() ? 0 : 1;
}

}  // namespace
}  // namespace vantrel::testing::chaos

int main(int argc, char** argv) {
  vantrel::testing::chaos::Options o;
  o.seed = std::random_device{}();
  CLI::App app{"vantrel under a storm of faults"};
  app.add_option("--seconds", o.seconds, "how long faults are injected")->check(CLI::Range(1, 86400));
  app.add_option("--seed", o.seed, "the seed of the faults drawn (default: a new one, printed)");
  app.add_option("--rate", o.rate, "jobs added per second")->check(CLI::Range(1, 5000));
  app.add_option("--warm-up", o.warmUpSeconds, "seconds of load before the first fault")->check(CLI::Range(1, 600));
  app.add_option("--retry-backoff", o.retryBackOff, "VANTREL_RETRY_BACKOFF of the workers; empty: off");
  app.add_option("--vantrel", o.vantrel, "the vantrel binary");
  app.add_option("--report", o.reportPath, "also write the report to this file");
  app.add_flag("--plan", o.plan, "print the faults the seed draws for the seconds, and run nothing");
  CLI11_PARSE(app, argc, argv);
  return o.plan ? vantrel::testing::chaos::Plan(o) : vantrel::testing::chaos::Run(o);
}
