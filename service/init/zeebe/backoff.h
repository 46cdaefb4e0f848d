#pragma once

#include <chrono>
#include <functional>

namespace zeebe {

// The poll delay after failed activations: each failure multiplies the previous delay by
// `factor`, clamps it to [minDelay, maxDelay] and adds up to ±jitterRatio of it. A
// successful activation resets it to the regular poll interval. Owned by the poller thread.
class Backoff {
 public:
  using Duration = std::chrono::milliseconds;
  struct Settings {
    Duration minDelay{50};
    // Short enough that a gateway which comes back is polled within seconds: an activation
    // made while the channel reconnects fails at once, so only a poll after the channel is
    // connected again (channel.h) finds it.
    Duration maxDelay{2000};
    double factor = 1.6;
    double jitterRatio = 0.1;
  };

  // jitter returns a value in [-1, 1].
  Backoff(Duration initial, Settings settings, std::function<double()> jitter);

  // The delay before the next poll after one more failure.
  Duration Fail();
  // Back to the regular interval; returns it.
  Duration Reset();
  Duration current() const { return current_; }
  bool backingOff() const { return failing_; }

  // Uniform in [-1, 1] from a per-thread generator.
  static double UniformJitter();

 private:
  Duration initial_;
  Settings settings_;
  std::function<double()> jitter_;
  Duration current_;
  double base_;  // the un-jittered delay in ms, so jitter never compounds
  bool failing_ = false;
};

}  // namespace zeebe
