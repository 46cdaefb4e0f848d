#pragma once

// What the chaos run checks once the faults have stopped and the work has drained, and the
// report a person reads: the faults by kind with their recovery times, the jobs, the
// workers, and every broken promise with the seed and the fault that preceded it.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/chaos/faults.h"
#include "testing/chaos/load.h"
#include "testing/chaos/world.h"

namespace vantrel::testing::chaos {

struct WorkerEnd {
  std::string name;
  int maxJobsActive = 0;
  bool slotsRead = false;
  Slots slots;
  long warmRssKiB = 0;  // after the warm-up of its current process
  long endRssKiB = 0;
};

struct RunFacts {
  uint64_t seed = 0;
  std::chrono::seconds faultSeconds{0};
  std::string retryBackOff;
  std::chrono::milliseconds apiTimeout{0};
  std::vector<PlannedJob> jobs;
  std::vector<FaultEvent> faults;
  std::vector<StopRecord> stops;       // every SIGTERM stop, the final ones too
  std::vector<std::string> crashes;    // workers that ended without being told to
  std::vector<WorkerEnd> workers;
  std::chrono::milliseconds drained{0};  // how long the work took to drain after the faults
  std::vector<std::pair<int64_t, std::string>> strandedInGateway;  // locked past their time-out
};

// Checks the facts against the ledger and the gateway and writes the report; returns the
// broken promises (none: the run passed).
std::vector<std::string> Judge(const RunFacts& facts, const Ledger& ledger, gateway::Gateway& gw, std::string* report);

}  // namespace vantrel::testing::chaos
