/*
 * Grows an exact delay on each failure and derives the returned one from it by jitter and
 * rounding, until Reset restores the initial interval; nothing here locks.
 */
#include "service/init/zeebe/backoff.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace zeebe {

Backoff::Backoff(Duration initial, Settings settings, std::function<double()> jitter)
    : initial_(initial),
      settings_(settings),
      jitter_(jitter ? std::move(jitter) : std::function<double()>(UniformJitter)),
      current_(initial),
      base_(static_cast<double>(initial.count())) {}

Backoff::Duration Backoff::Fail() {
  failing_ = true;
  const double lo = static_cast<double>(settings_.minDelay.count());
  const double hi = static_cast<double>(settings_.maxDelay.count());
  // The base keeps its fraction: from 100 ms it reaches 409.6, then 655.36, returned unjittered as
  // 410 and 655; growing the rounded 410 would give 656.
  base_ = std::clamp(base_ * settings_.factor, lo, hi);
  const double j = std::clamp(jitter_(), -1.0, 1.0);
  // Jitter comes after the clamp, so a base at the 2000 ms cap can still return 2200 ms.
  const double jittered = base_ + base_ * settings_.jitterRatio * j;
  current_ = Duration(static_cast<int64_t>(std::llround(std::max(jittered, 0.0))));
  return current_;
}

Backoff::Duration Backoff::Reset() {
  failing_ = false;
  base_ = static_cast<double>(initial_.count());
  current_ = initial_;
  return current_;
}

double Backoff::UniformJitter() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(-1.0, 1.0)(gen);
}

}  // namespace zeebe
