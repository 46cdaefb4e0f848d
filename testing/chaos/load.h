#pragma once

// The chaos run's load: jobs added to the gateway stand-in at a steady rate, and the ledger
// of what became of each (saves on the platform, fail commands at the gateway).
//
// Nine jobs in ten are good: their configuration has placeholders that need the platform's
// user records and system variables, in one of several projects; they have 10 retries. The tenth is poison, in
// turn without a configuration header or with a placeholder no variable answers; each kind
// must end failed with its own message; they have 3 retries.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/chaos/world.h"

namespace vantrel::testing::chaos {

enum class JobKind { kGood, kNoConfig, kMissingVariable };

// The fail message a poison job must carry, exactly; empty for a good job.
const char* PoisonMessage(JobKind kind);

struct PlannedJob {
  int64_t key = 0;
  JobKind kind = JobKind::kGood;
  std::chrono::steady_clock::time_point added{};
};

struct FailSeen {
  int32_t retries = 0;
  int64_t retryBackOff = 0;
  std::string message;
  std::chrono::steady_clock::time_point at{};
};

// One save, and when the activation that brought its job to a worker took place.
struct SaveSeen {
  std::chrono::steady_clock::time_point at{};
  std::chrono::steady_clock::time_point activated{};
};

// What the platform and the gateway saw, fed by their observers on their threads.
class Ledger {
 public:
  // Each save is recorded, and the job completed: the approval flow took it from there.
  void Attach(World& world);

  size_t Saves(int64_t key) const;
  std::chrono::steady_clock::time_point FirstSave(int64_t key) const;
  std::vector<SaveSeen> AllSaves() const;
  std::vector<FailSeen> Fails(int64_t key) const;
  size_t FailCount() const;

 private:
  mutable std::mutex mu_;
  std::map<int64_t, size_t> saves_;                                    // guarded by mu_
  std::map<int64_t, std::chrono::steady_clock::time_point> firstSave_;  // guarded by mu_
  std::vector<SaveSeen> allSaves_;                                     // guarded by mu_
  std::map<int64_t, std::chrono::steady_clock::time_point> activated_;  // the last; guarded by mu_
  std::map<int64_t, std::vector<FailSeen>> fails_;                     // guarded by mu_
  size_t failCount_ = 0;                                               // guarded by mu_
};

class Load {
 public:
  Load(World& world, int perSecond) : world_(world), perSecond_(perSecond) {}
  ~Load() { Stop(); }
  void Start();
  void Stop();
  // The jobs added so far. After Stop, all of them.
  std::vector<PlannedJob> Jobs() const;

 private:
  void Run();
  gateway::Job Make(int64_t key, JobKind kind, int project) const;

  World& world_;
  const int perSecond_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<PlannedJob> jobs_;  // guarded by mu_
};

}  // namespace vantrel::testing::chaos
