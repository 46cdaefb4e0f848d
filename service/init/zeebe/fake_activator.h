#pragma once

// A job activator for this folder's tests: it answers activation calls from a script and
// records each call with its times, so the worker's parts can be tested without a gateway.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/init/zeebe/activator.h"

namespace vantrel::zeebe::testing {

using Steady = std::chrono::steady_clock;

// One scripted answer: a batch of jobs and the status the call ends with. The jobs of the
// n-th call (from 0) have the keys n * 1000 + 0, 1, ... and the requested type.
struct Answer {
  int jobs = 0;
  CallStatus status;
  int64_t deadline = 0;  // each job's lock expiry by the broker's clock, Unix epoch ms
};

inline Answer Jobs(int n) { return {n, {}}; }
inline Answer JobsWithDeadline(int n, int64_t deadline) { return {n, {}, deadline}; }
inline Answer Failure(StatusCode code, std::string message) { return {0, {code, std::move(message)}}; }

// An activator that answers calls from a script. Once the script is used up, each call is
// a long poll that only the caller's cancellation ends (or, should a test hang, 30 s).
class ScriptedActivator : public JobActivator {
 public:
  struct Call {
    ActivationRequest request;
    std::chrono::milliseconds deadline{0};
    Steady::time_point start;
    Steady::time_point end;
    CallStatus status;
    bool finished = false;
  };

  explicit ScriptedActivator(std::vector<Answer> script) : script_(script.begin(), script.end()) {}

  CallStatus ActivateJobs(const ActivationRequest& request, std::chrono::milliseconds deadline,
                          const context::Context& ctx,
                          const std::function<void(std::vector<ActivatedJob>&&)>& onBatch) override {
    size_t index = 0;
    std::optional<Answer> answer;
    {
      std::lock_guard lock(mu_);
      index = calls_.size();
      calls_.push_back({request, deadline, Steady::now(), {}, {}, false});
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      }
      cv_.notify_all();
    }
    CallStatus status;
    if (answer) {
      std::vector<ActivatedJob> jobs(static_cast<size_t>(answer->jobs));
      for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].key = static_cast<int64_t>(index * 1000 + i);
        jobs[i].type = request.type;
        jobs[i].deadline = answer->deadline;
      }
      if (!jobs.empty()) onBatch(std::move(jobs));
      status = answer->status;
    } else {
      status = ctx.WaitFor(std::chrono::seconds(30)) ? CallStatus{StatusCode::kCancelled, "call cancelled"}
                                : CallStatus{StatusCode::kDeadlineExceeded, "held too long"};
    }
    std::lock_guard lock(mu_);
    calls_[index].end = Steady::now();
    calls_[index].status = status;
    calls_[index].finished = true;
    cv_.notify_all();
    return status;
  }

  bool Closed() const override {
    std::lock_guard lock(mu_);
    ++closedQueries_;
    cv_.notify_all();
    return closed_;
  }

  void SetClosed() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  bool WaitFor(const std::function<bool()>& cond) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), cond);
  }
  bool WaitStarted(size_t n) {
    return WaitFor([&] { return calls_.size() >= n; });
  }
  bool WaitFinished(size_t n) {
    return WaitFor([&] { return calls_.size() >= n && calls_[n - 1].finished; });
  }
  bool WaitClosedQueried() {
    return WaitFor([&] { return closedQueries_ > 0; });
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Answer> script_;     // guarded by mu_
  std::vector<Call> calls_;       // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  mutable int closedQueries_ = 0;  // guarded by mu_
};

}  // namespace vantrel::zeebe::testing
