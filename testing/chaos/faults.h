#pragma once

// The faults of the chaos run: a table of kinds, each with the range its length is drawn
// from, and the code that brings one about in the world and ends it.

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testing/chaos/world.h"

namespace vantrel::testing::chaos {

enum class Target { kGateway, kPlatform, kRedis, kWorker };

const char* TargetName(Target target);

struct FaultKind {
  const char* name;
  Target target;
  std::chrono::milliseconds minLength;
  std::chrono::milliseconds maxLength;  // equal to minLength: a fixed length (0: a moment)
  const char* what;
};

// Every kind the run draws from, in the order the report lists them.
const std::vector<FaultKind>& FaultTable();

// One fault as it happened.
struct FaultEvent {
  size_t kind = 0;  // index into FaultTable()
  std::chrono::milliseconds length{0};
  std::chrono::steady_clock::time_point start{};
  std::chrono::steady_clock::time_point end{};  // when the world was whole again
  uint64_t choice = 0;                          // drawn with the kind: which worker, node or count
  std::string detail;                           // what the choice meant
  std::string error;                            // a fault that could not be brought about or ended
  std::vector<StopRecord> stops;                // the SIGTERM stops it made
};

class Injector {
 public:
  explicit Injector(World& world) : world_(world) {}

  // Draws a kind, a length and a choice from the seeded generator.
  static FaultEvent DrawFrom(std::mt19937_64& rng);
  // Brings the fault about, waits its length and ends it. Blocks for the fault's length.
  void Run(FaultEvent& event);

 private:
  void Gateway(FaultEvent& e);
  void Platform(FaultEvent& e);
  void Redis(FaultEvent& e);
  void Worker(FaultEvent& e);
  World& world_;
};

}  // namespace vantrel::testing::chaos
