#include "service/util/backoff/backoff.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>

namespace vantrel::backoff {

Backoff::Backoff(Settings settings, Jitter jitter)
    : settings_(settings), jitter_(jitter ? std::move(jitter) : Jitter(UniformJitter)) {}

Millis Backoff::Delay(int retry) const {
  const double j = std::clamp(jitter_(), -1.0, 1.0);
  if (retry < 0) retry = 0;
  switch (settings_.mode) {
    case Mode::kProportional:
      return Proportional(retry, j);
    case Mode::kFloorPlusSpan:
      return FloorPlusSpan(retry, j);
  }
  return settings_.min;
}

Millis Backoff::Proportional(int retry, double j) const {
  const double lo = static_cast<double>(settings_.min.count());
  const double hi = static_cast<double>(settings_.max.count());
  // Step by step rather than by a power, so the clamp at each step holds as written; once
  // a step leaves the base unchanged it stays there, which bounds the loop for long outages.
  double base = static_cast<double>(settings_.start.count());
  for (int i = 0; i <= retry; ++i) {
    const double next = std::clamp(base * settings_.factor, lo, hi);
    if (next == base) break;
    base = next;
  }
  // The jitter moves this pause only: the base never takes it in, so it cannot compound.
  const double jittered = base + base * settings_.ratio * j;
  return Millis(static_cast<int64_t>(std::llround(std::max(jittered, 0.0))));
}

Millis Backoff::FloorPlusSpan(int retry, double j) const {
  if (settings_.min.count() <= 0) return Millis(0);
  double span = static_cast<double>(settings_.min.count());
  for (int i = 0, n = std::min(retry, 30); i < n; ++i) span *= settings_.factor;
  // A whole number of milliseconds in [0, span): j = -1 draws the first, j = 1 the last.
  const auto whole = static_cast<uint64_t>(std::max(span, 1.0));
  const auto drawn = static_cast<uint64_t>(std::floor((j + 1) / 2 * static_cast<double>(whole)));
  const auto offset = std::min(drawn, whole - 1);
  const Millis d = settings_.min + Millis(static_cast<int64_t>(offset));
  return std::clamp(d, settings_.min, settings_.max);
}

double Backoff::UniformJitter() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(-1.0, 1.0)(gen);
}

}  // namespace vantrel::backoff
