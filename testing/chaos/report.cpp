/*
 * Turns the facts of a finished run into a list of broken promises and a text report. Judge walks
 * the jobs first, then the faults, stops, crashes and workers; a check that fails hands one line
 * to a Verdict, which caps how often a promise is listed. The same walks fill the counters and
 * times that the report prints. The Verdict is emptied after the last check, and its lines both
 * close the report and form the return value. Job states are read from the gateway during the
 * walk, so it must still hold the jobs.
 */
#include "testing/chaos/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace vantrel::testing::chaos {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Broken promises are listed at most this many times each, then counted.
constexpr size_t kListed = 5;

// Whole milliseconds, the fraction dropped: 2000.9 ms becomes 2000, which still meets a bound of
// 2000.
long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count()); }

// Nearest rank on a sorted copy, so the caller's order is kept. With ten values, p 0.5 gives 0.5 *
// 9 + 0.5 = 5, the sixth value, and p 0.99 gives 9.41, cut to 9, the largest. An empty vector
// yields -1, which Figure prints as a dash.
long Percentile(std::vector<long> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

std::string Figure(long ms) { return ms < 0 ? "-" : fmt::format("{} ms", ms); }

// The recovery bound of a fault's target: the time from its end to the next save.
std::optional<milliseconds> Bound(Target target, milliseconds apiTimeout) {
  switch (target) {
    case Target::kGateway:
      return milliseconds(2000);
    case Target::kPlatform:
      return apiTimeout;
    // The other targets have no limit: their recovery is shown but breaks no promise.
    default:
      return std::nullopt;
  }
}

// The name and start of the last fault that began before t, for the reader of a failure.
std::string FaultBefore(const std::vector<FaultEvent>& faults, Clock::time_point t) {
  const FaultEvent* last = nullptr;
  // Faults are stored in the order they ran, so the last match is the latest. Its distance from
  // the start plus one is the number the run printed for it.
  for (const auto& f : faults) {
    if (f.start <= t) last = &f;
  }
  if (last == nullptr) return "no fault before it";
  return fmt::format("after fault #{} {} ({}{})", last - faults.data() + 1, FaultTable()[last->kind].name,
                     last->detail.empty() ? "" : last->detail + ", ", Figure(last->length.count()));
}

class Verdict {
 public:
  // The count goes up on every call, but only the first five lines are kept. Seven breaks of one
  // promise give five lines here and "2 more" from Take.
  void Broken(const std::string& promise, const std::string& instance) {
    if (listed_[promise]++ < kListed) broken_.push_back(promise + ": " + instance);
  }
  // Moves the lines out, so call it once, after the last Broken.
  std::vector<std::string> Take() {
    for (const auto& [promise, n] : listed_) {
      if (n > kListed) broken_.push_back(fmt::format("{}: {} more", promise, n - kListed));
    }
    return std::move(broken_);
  }

 private:
  std::map<std::string, size_t> listed_;
  std::vector<std::string> broken_;
};

}  // namespace

std::vector<std::string> Judge(const RunFacts& facts, const Ledger& ledger, gateway::Gateway& gw, std::string* report) {
  Verdict verdict;
  std::string& out = *report;
  const bool backOff = !facts.retryBackOff.empty();

  // The jobs.
  size_t good = 0, poison = 0, lost = 0, doubled = 0, goodIncidents = 0, poisonDone = 0, transportFails = 0;
  std::vector<long> latencies;
  for (const auto& job : facts.jobs) {
    const auto info = gw.GetJob(job.key);
    const auto fails = ledger.Fails(job.key);
    for (const auto& f : fails) transportFails += f.retryBackOff > 0 ? 1 : 0;
    const size_t saves = ledger.Saves(job.key);
    if (job.kind == JobKind::kGood) {
      ++good;
      if (saves == 0) {
        ++lost;
        verdict.Broken("good job never saved",
                       fmt::format("job {} ({}, {} fails)", job.key, FaultBefore(facts.faults, job.added), fails.size()));
      } else {
        // Only the first save counts, so a second one does not stretch the latency. With one entry
        // per saved good job, the size of this list is also the saved figure in the report.
        latencies.push_back(Ms(ledger.FirstSave(job.key) - job.added));
      }
      if (saves > 1) {
        ++doubled;
        verdict.Broken("save sent twice", fmt::format("job {} saved {} times ({})", job.key, saves,
                                                      FaultBefore(facts.faults, job.added)));
      }
      if (info && info->state == gateway::JobState::kIncident) {
        ++goodIncidents;
        // With the back-off off, an incident of a good job is only counted for the report; the job
        // still breaks a promise above if it was never saved.
        if (backOff) {
          verdict.Broken("good job in an incident",
                         fmt::format("job {}: {} ({})", job.key, info->errorMessage, FaultBefore(facts.faults, job.added)));
        }
      }
      continue;
    }
    ++poison;
    const std::string expected = PoisonMessage(job.kind);
    // Failures of the transport may use up a poison job's retries before its own error is met;
    // with a back-off each of those says so, and every fail without one must carry its message.
    for (const auto& f : fails) {
      // With the back-off off, messages are not checked at all, since nothing then marks a
      // transport failure.
      if (backOff && f.retryBackOff == 0 && f.message != expected) {
        verdict.Broken("poison job failed with another message", fmt::format("job {}: {}", job.key, f.message));
      }
    }
    if (saves > 0) verdict.Broken("poison job saved", fmt::format("job {}", job.key));
    // A job the gateway does not know fails here too, and is shown with state unknown and retries
    // -1.
    if (!info || info->state != gateway::JobState::kIncident || info->job.retries != 0) {
      verdict.Broken("poison job not ended in an incident with 0 retries",
                     fmt::format("job {}: state {}, retries {}, message \"{}\" ({})", job.key,
                                 info ? gateway::JobStateName(info->state) : "unknown", info ? info->job.retries : -1,
                                 info ? info->errorMessage : "", FaultBefore(facts.faults, job.added)));
    } else {
      ++poisonDone;
    }
  }
  for (const auto& [key, why] : facts.strandedInGateway) verdict.Broken("job stranded", fmt::format("job {}: {}", key, why));

  // The faults, by kind, with each one's recovery: the time from its end to the next save
  // that went the way the fault blocked. For the gateway, the save of a job handed to a
  // worker after the fault ended (jobs taken before are saved whatever the gateway does); for
  // the rest, any save.
  const auto saves = ledger.AllSaves();
  // Both maps are keyed by the fault's index in FaultTable, which the table loop below counts
  // through.
  std::map<size_t, std::vector<long>> recoveries;
  std::map<size_t, size_t> injected;
  for (size_t i = 0; i < facts.faults.size(); ++i) {
    const FaultEvent& f = facts.faults[i];
    const FaultKind& kind = FaultTable()[f.kind];
    ++injected[f.kind];
    if (!f.error.empty()) verdict.Broken("fault not brought about or ended", fmt::format("#{} {}: {}", i + 1, kind.name, f.error));
    for (const auto& stop : f.stops) {
      if (stop.status != 0) {
        verdict.Broken("stop not within its bound with status 0",
                       fmt::format("#{} {}: status {} after {} ms", i + 1, stop.worker, stop.status, stop.took.count()));
      }
    }
    std::optional<Clock::time_point> next;
    const bool handedOutAfter = kind.target == Target::kGateway;
    for (const auto& s : saves) {
      // Say a gateway fault ends at 10.0 s. A save at 10.3 s of a job activated at 9.8 s is
      // skipped, as it proves nothing about the gateway; one at 11.1 s of a job activated at 10.9
      // s counts, a recovery of 1100 ms. For other targets the save at 10.3 s would do.
      if (s.at < f.end || (handedOutAfter && s.activated < f.end)) continue;
      if (!next || s.at < *next) next = s.at;
    }
    // Without such a save the fault still counts as injected but adds no recovery time.
    if (!next) continue;
    const long recovery = Ms(*next - f.end);
    recoveries[f.kind].push_back(recovery);
    const auto bound = Bound(kind.target, facts.apiTimeout);
    if (bound && recovery > bound->count()) {
      verdict.Broken("recovery beyond its bound", fmt::format("#{} {} ({}): {} ms to the next save, bound {} ms", i + 1,
                                                              kind.name, f.detail, recovery, bound->count()));
    }
  }
  // These are the stops at the end of the run; those made during a fault are in its own record and
  // were checked above.
  for (const auto& stop : facts.stops) {
    if (stop.status != 0) {
      verdict.Broken("stop not within its bound with status 0",
                     fmt::format("{} at the end: status {} after {} ms", stop.worker, stop.status, stop.took.count()));
    }
  }
  for (const auto& crash : facts.crashes) verdict.Broken("worker crashed", crash);
  for (const auto& w : facts.workers) {
    // Tested first, because after a failed last reading the slots may still hold an earlier one.
    if (!w.slotsRead) {
      verdict.Broken("worker slots unreadable", w.name);
    } else if (w.slots.free != w.maxJobsActive || w.slots.held != 0) {
      verdict.Broken("worker not back at full capacity",
                     fmt::format("{}: {} free, {} held of {}", w.name, w.slots.free, w.slots.held, w.maxJobsActive));
    }
    // A warm figure of 0 means none was taken, so there is nothing to compare. The division drops
    // the remainder: 50005 KiB allows 5000 more, so 55005 passes and 55006 does not.
    if (w.warmRssKiB > 0 && w.endRssKiB > w.warmRssKiB + w.warmRssKiB / 10) {
      verdict.Broken("resident memory grew over 10 %",
                     fmt::format("{}: {} KiB after warm-up, {} KiB at the end", w.name, w.warmRssKiB, w.endRssKiB));
    }
  }

  out += fmt::format("chaos run: seed {}, {} s of faults, VANTREL_RETRY_BACKOFF={}, API.Timeout {} ms\n\n", facts.seed,
                     facts.faultSeconds.count(), backOff ? facts.retryBackOff : "(off)", facts.apiTimeout.count());
  out += fmt::format("{:<30} {:<9} {:>8} {:>10} {:>10} {:>10} {:>8}\n", "fault", "target", "injected", "recov p50",
                     "recov p99", "recov max", "bound");
  for (size_t k = 0; k < FaultTable().size(); ++k) {
    const FaultKind& kind = FaultTable()[k];
    // A kind that was not drawn gets an empty list and a count of 0 here, and its recovery columns
    // show a dash.
    const auto& r = recoveries[k];
    const auto bound = Bound(kind.target, facts.apiTimeout);
    out += fmt::format("{:<30} {:<9} {:>8} {:>10} {:>10} {:>10} {:>8}\n", kind.name, TargetName(kind.target),
                       injected[k], Figure(Percentile(r, 0.5)), Figure(Percentile(r, 0.99)),
                       Figure(r.empty() ? -1 : *std::max_element(r.begin(), r.end())),
                       bound ? Figure(bound->count()) : "-");
  }
  out += fmt::format(
      "\njobs: {} good, {} poison; {} saved, {} lost, {} saved twice; {} poison ended as they must; "
      "{} good jobs in an incident; {} fail commands, {} with a back-off\n",
      good, poison, latencies.size(), lost, doubled, poisonDone, goodIncidents, ledger.FailCount(), transportFails);
  out += fmt::format("latency from job added to task saved: p50 {}, p99 {}, max {}\n", Figure(Percentile(latencies, 0.5)),
                     Figure(Percentile(latencies, 0.99)),
                     Figure(latencies.empty() ? -1 : *std::max_element(latencies.begin(), latencies.end())));
  out += fmt::format("drained {} after the faults stopped\n", Figure(facts.drained.count()));
  for (const auto& w : facts.workers) {
    // A process started again less than the warm-up before the end has no warm figure to hold
    // its memory to.
    const std::string warm = w.warmRssKiB > 0 ? fmt::format("{} KiB after warm-up", w.warmRssKiB)
                                              : std::string("not yet warmed up (started again late)");
    out += fmt::format("worker {}: slots {} free, {} held of {}; resident {}, {} KiB at the end\n", w.name,
                       w.slots.free, w.slots.held, w.maxJobsActive, warm, w.endRssKiB);
  }
  // Final stops and those inside faults are added together. The time of a stop ends before any
  // forced kill, so one that overran shows about its bound.
  size_t stops = facts.stops.size();
  long slowest = 0;
  for (const auto& s : facts.stops) slowest = std::max<long>(slowest, s.took.count());
  for (const auto& f : facts.faults) {
    stops += f.stops.size();
    for (const auto& s : f.stops) slowest = std::max<long>(slowest, s.took.count());
  }
  out += fmt::format("stops: {}, the slowest {} ms; crashes: {}\n", stops, slowest, facts.crashes.size());

  auto broken = verdict.Take();
  out += broken.empty() ? "\nPASSED\n" : fmt::format("\nFAILED (seed {}):\n", facts.seed);
  for (const auto& b : broken) out += "  " + b + "\n";
  return broken;
}

}  // namespace vantrel::testing::chaos
