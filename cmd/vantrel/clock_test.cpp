// The binary with its wall clock set apart from the machine's (a VM restored from a snapshot,
// NTP broken): the clock_shift library, preloaded into the binary alone, moves its wall clock;
// the stand-ins keep the machine's. The library itself is checked first, in this process.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vantrel/test_backends.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

constexpr long kShiftSeconds = 600;

double Seconds(const timespec& ts) { return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9; }

// The library moves the realtime clocks by the given seconds and leaves every other clock
// alone, whichever of its entry points is asked.
TEST(ClockShift, MovesTheWallClockOnly) {
  ASSERT_EQ(setenv("CLOCK_SHIFT_SECONDS", std::to_string(kShiftSeconds).c_str(), 1), 0);
  void* lib = dlopen(VANTREL_CLOCK_SHIFT_LIB, RTLD_NOW | RTLD_LOCAL);  // reads the variable as it loads
  unsetenv("CLOCK_SHIFT_SECONDS");
  ASSERT_NE(lib, nullptr) << dlerror();
  using ClockGettime = int (*)(clockid_t, timespec*);
  using Gettimeofday = int (*)(timeval*, void*);
  using Time = time_t (*)(time_t*);
  auto shiftedClock = reinterpret_cast<ClockGettime>(dlsym(lib, "clock_gettime"));
  auto shiftedTimeOfDay = reinterpret_cast<Gettimeofday>(dlsym(lib, "gettimeofday"));
  auto shiftedTime = reinterpret_cast<Time>(dlsym(lib, "time"));
  ASSERT_TRUE(shiftedClock && shiftedTimeOfDay && shiftedTime);

  struct Case {
    const char* name;
    clockid_t id;
    long shift;
  };
  const Case cases[] = {
      {"CLOCK_REALTIME", CLOCK_REALTIME, kShiftSeconds},
      {"CLOCK_REALTIME_COARSE", CLOCK_REALTIME_COARSE, kShiftSeconds},
      {"CLOCK_MONOTONIC", CLOCK_MONOTONIC, 0},
      {"CLOCK_MONOTONIC_COARSE", CLOCK_MONOTONIC_COARSE, 0},
      {"CLOCK_MONOTONIC_RAW", CLOCK_MONOTONIC_RAW, 0},
      {"CLOCK_BOOTTIME", CLOCK_BOOTTIME, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timespec moved{}, real{};
    ASSERT_EQ(shiftedClock(c.id, &moved), 0);
    ASSERT_EQ(clock_gettime(c.id, &real), 0);
    EXPECT_NEAR(Seconds(moved) - Seconds(real), static_cast<double>(c.shift), 1.0);
  }
  timeval moved{}, real{};
  ASSERT_EQ(shiftedTimeOfDay(&moved, nullptr), 0);
  ASSERT_EQ(gettimeofday(&real, nullptr), 0);
  EXPECT_NEAR(static_cast<double>(moved.tv_sec - real.tv_sec), static_cast<double>(kShiftSeconds), 1.0);
  time_t stored = 0;
  const time_t returned = shiftedTime(&stored);
  EXPECT_EQ(stored, returned);
  EXPECT_NEAR(static_cast<double>(returned - time(nullptr)), static_cast<double>(kShiftSeconds), 1.0);
  dlclose(lib);
}

// The time of the first line of a text log, as Unix seconds.
std::optional<time_t> FirstLogTime(const std::string& log) {
  const size_t at = log.find("time=\"");
  if (at == std::string::npos) return std::nullopt;
  tm parts{};
  const std::string text = log.substr(at + 6, 20);  // 2026-01-02T03:04:05Z
  if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts) == nullptr) return std::nullopt;
  return timegm(&parts);
}

class ClockSkewTest : public BackendsTest {
 protected:
  void SetUp() override { StartBackends(true); }
};

// The worker's wall clock ten minutes ahead of the gateway's: by it, every job's deadline from
// the broker has passed the moment the job arrives. The jobs are handled all the same, since
// a job's lock is counted from its arrival here.
TEST_F(ClockSkewTest, JobsAreSavedWithTheWallClockTenMinutesAhead) {
  std::vector<int64_t> keys;
  for (int64_t k = 1001; k <= 1005; ++k) keys.push_back(gw->AddJob(MakeJob(k)));
  const time_t started = time(nullptr);
  auto svc = StartServiceWith(ServiceConfig(gw->address(), true, redis.addr(), platform->host(), 5),
                              {{"LD_PRELOAD", VANTREL_CLOCK_SHIFT_LIB},
                               {"CLOCK_SHIFT_SECONDS", std::to_string(kShiftSeconds)},
                               // An address-sanitizer build wants its runtime first in the
                               // list; the shim ahead of it only adds a number.
                               {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  const bool saved = platform->WaitForSaves(keys.size(), 30s);
  const std::string log = svc->Stderr();
  // The clock really was moved: the service's log runs ten minutes ahead of this process.
  const auto logged = FirstLogTime(log);
  ASSERT_TRUE(logged.has_value()) << log;
  EXPECT_GE(*logged - started, kShiftSeconds - 5) << log;
  EXPECT_LE(*logged - started, kShiftSeconds + 60) << log;
  // With the broker's deadline read against the worker's wall clock, each job would be left
  // with this warning instead, and handed out again only after its five-minute lock.
  EXPECT_EQ(log.find("left to the engine"), std::string::npos) << log;
  ASSERT_TRUE(saved) << log;
  for (int64_t k : keys) EXPECT_EQ(platform->SaveCount(std::to_string(k)), 1u) << "job " << k;
  EXPECT_TRUE(gw->Fails().empty());

  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(15s), 0) << svc->Stderr();
}

}  // namespace
}  // namespace vantrel
