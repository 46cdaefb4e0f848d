#pragma once

// The pause before trying again after a failure, shared by the connectors. Two ways of
// growing and spreading the pause are in use, and each is kept as it is: a connector picks
// one through Settings. Delay is const, so one Backoff may serve many threads.

#include <chrono>
#include <functional>

namespace vantrel::backoff {

using Millis = std::chrono::milliseconds;

enum class Mode {
  // The base starts at `start`, is multiplied by `factor` at every failure and is kept
  // within [min, max] at each step; the pause is base ± ratio·base. A start below min
  // therefore still never gives a pause below min (less the jitter).
  kProportional,
  // The pause is min plus a whole number of milliseconds drawn from [0, min·factor^retry),
  // the exponent capped at 30, and then kept within [min, max]. `start` and `ratio` are
  // not used. A min of 0 gives no pause.
  kFloorPlusSpan,
};

struct Settings {
  Mode mode = Mode::kProportional;
  Millis start{0};
  Millis min{0};
  Millis max{0};
  double factor = 2;
  double ratio = 0;
};

class Backoff {
 public:
  // Returns a value in [-1, 1]; values outside are clamped.
  using Jitter = std::function<double()>;

  // An empty jitter draws uniformly from a per-thread generator. A Backoff shared by
  // several threads calls jitter from all of them.
  explicit Backoff(Settings settings, Jitter jitter = nullptr);

  // The pause before the next try, after retry + 1 failures in a row (0 for the first).
  Millis Delay(int retry) const;

  const Settings& settings() const { return settings_; }

  // Uniform in [-1, 1] from a per-thread generator.
  static double UniformJitter();

 private:
  Millis Proportional(int retry, double jitter) const;
  Millis FloorPlusSpan(int retry, double jitter) const;

  Settings settings_;
  Jitter jitter_;
};

}  // namespace vantrel::backoff
