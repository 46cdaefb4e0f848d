// Moves a process's wall clock by $CLOCK_SHIFT_SECONDS (negative: back), for tests that run
// the binary with its clock set apart from the machine's. Preloaded through LD_PRELOAD, it
// wraps clock_gettime for the realtime clocks, gettimeofday and time; the monotonic clocks
// pass through untouched, as they would on a machine whose wall clock is wrong.
//
// libfaketime hangs a jemalloc-linked program before main: jemalloc reads the clock while
// the preloaded library is still initialising. This one allocates nothing: it finds the real
// functions in its constructor, and a call that comes before that asks the kernel directly.

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);
using Gettimeofday = int (*)(struct timeval*, void*);

ClockGettime realClockGettime = nullptr;
Gettimeofday realGettimeofday = nullptr;
time_t shift = 0;

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void Init() {
  if (const char* s = std::getenv("CLOCK_SHIFT_SECONDS")) shift = static_cast<time_t>(std::strtoll(s, nullptr, 10));
  realClockGettime = Next<ClockGettime>("clock_gettime");
  realGettimeofday = Next<Gettimeofday>("gettimeofday");
}

bool WallClock(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

int ShiftedClock(clockid_t id, struct timespec* ts) {
  const int rc = realClockGettime ? realClockGettime(id, ts) : static_cast<int>(syscall(SYS_clock_gettime, id, ts));
  if (rc == 0 && WallClock(id)) ts->tv_sec += shift;
  return rc;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept { return ShiftedClock(id, ts); }

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
  const int rc = realGettimeofday ? realGettimeofday(tv, tz) : static_cast<int>(syscall(SYS_gettimeofday, tv, tz));
  if (rc == 0) tv->tv_sec += shift;
  return rc;
}

extern "C" time_t time(time_t* out) noexcept {
  struct timespec ts {};
  ShiftedClock(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}
