#pragma once

// The job worker as its users see it: the jobs it hands out, the commands a handler may
// send about them, the running worker and its settings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/errors/error.h"
#include "service/init/zeebe/status.h"
#include "service/util/context/context.h"

namespace vantrel::zeebe {

// The largest job the worker runs, in wire bytes: far beyond the gateway's message size limit
// (4 MB unless its operator raised it). A larger job is not run but failed with a message that
// names its size and this limit, so it ends in an incident a person can see instead of coming
// back for ever.
inline constexpr size_t kMaxJobBytes = 64 * 1024 * 1024;

// One job handed out by the gateway, copied out of the wire message.
struct ActivatedJob {
  int64_t key = 0;
  std::string type;
  int64_t processInstanceKey = 0;
  std::string bpmnProcessId;
  int32_t processDefinitionVersion = 0;
  int64_t processDefinitionKey = 0;
  std::string elementId;
  int64_t elementInstanceKey = 0;
  std::string customHeaders;  // JSON text of an object of texts
  std::string worker;
  int32_t retries = 0;
  // Lock expiry, Unix epoch milliseconds, by the broker's clock. Only informative: this
  // machine's wall clock may differ from the broker's by minutes, so expiry is judged by
  // activatedAt and the activation time-out instead.
  int64_t deadline = 0;
  std::string variables;  // JSON text of an object
  std::string tenantId;
  // The job's size in its wire message, in bytes.
  size_t wireBytes = 0;
  // When the activation answer that brought the job arrived here, on the monotonic clock.
  // The job's lock runs out no sooner than this plus the activation time-out (timeout).
  std::chrono::steady_clock::time_point activatedAt{};
};

// The fail-job command as it goes to the gateway: retries is what the job will have left.
struct FailJobCommand {
  int64_t jobKey = 0;
  int32_t retries = 0;
  std::string errorMessage;
  // How long the engine waits before it hands the job out again (with retries left); 0: at
  // once. A gateway before 1.3 ignores it.
  std::chrono::milliseconds retryBackOff{0};
};

// The commands a job handler may send about its job. Safe for concurrent use.
class JobClient {
 public:
  virtual ~JobClient() = default;
  // Sends the command and waits for the gateway's answer, a transport failure, or ctx
  // being cancelled or past its deadline. The error carries the gateway's status (StatusOf)
  // and its text.
  virtual errors::Error SendFailJob(const context::Context& ctx, const FailJobCommand& cmd) = 0;
  // Sets the job's lock to timeout from now (the gateway's UpdateJobTimeout): a short one
  // hands the job back to the engine. The error of a gateway that does not know the call
  // carries UNIMPLEMENTED (IsUnimplemented).
  virtual errors::Error SendUpdateJobTimeout(const context::Context& ctx, int64_t jobKey,
                                             std::chrono::milliseconds timeout) {
    (void)ctx, (void)jobKey, (void)timeout;
    return StatusError({StatusCode::kUnimplemented, "the job client has no time-out update"});
  }
};

// Runs one job on a handler thread of the worker. It must not throw; an exception that
// escapes anyway is caught and logged by the worker, which fails the job with its text.
using JobHandler = std::function<void(JobClient&, const ActivatedJob&)>;

// A running job worker: one polling thread (and, with the job stream, one stream thread)
// and `concurrency` handler threads that take the activated jobs from a queue of
// `maxJobsActive`.
class JobWorker {
 public:
  virtual ~JobWorker() = default;
  // Stops polling at once (a pending long poll is cancelled), drops jobs not yet handed
  // to a handler, lets each handler finish the job it holds, and returns when every
  // thread has stopped. No job reaches a handler once Close has begun. Idempotent.
  virtual void Close() = 0;
  // Waits until the worker has closed (returns at once after Close).
  virtual void AwaitClose() = 0;
  // Activated jobs that never reached the handler because the worker closed and were not
  // handed back; the engine hands them out again after their activation time-out. Complete
  // once closed.
  virtual size_t JobsDropped() const = 0;
};

// A job the gateway should not have handed out as it did.
enum class UnexpectedJob {
  kOtherType,    // not of the worker's job type: not handled
  kOverCount,    // beyond the jobs the worker asked for: not handled
  kHeldAlready,  // its key is held by this worker already: it waits until that one is done
  kTooLarge,     // over kMaxJobBytes: failed, not run
};

// What the worker reports for counting; an empty hook costs one branch. Keep them cheap:
// they run on the worker's own threads, between the jobs.
struct WorkerHooks {
  // After each activation call that the worker's own close did not end, on the polling
  // thread: the call's gRPC status code (0: OK) and the jobs it brought.
  std::function<void(int code, size_t jobs)> activation;
  // A job left to the engine because its activation time-out passed before a handler took
  // it (counted from its arrival), on a handler thread.
  std::function<void()> expired;
  // A job read from the job stream, on the stream's thread.
  std::function<void()> streamed;
  // The job stream opened (true) or ended (false), on the stream's thread.
  std::function<void(bool open)> streamOpen;
  // A job the gateway handed out unexpectedly, on the thread that received it.
  std::function<void(UnexpectedJob what)> unexpected;
  // The count of unfinished jobs changed: slots held by jobs (queued, running, or waiting
  // for a job of the same key), and the rest, free. Called with the count's lock held, on
  // any thread.
  std::function<void(int free, int held)> slots;
  // The worker holds slots for no job and has no free one (stuck: true), or has one free
  // again (false), on the polling thread.
  std::function<void(bool stuck)> stuck;
};

// The worker's settings; the defaults are the gateway clients' usual ones.
struct WorkerSettings {
  std::string jobType;
  std::string name = "default";
  int32_t maxJobsActive = 32;
  int concurrency = 4;
  std::chrono::milliseconds pollInterval{100};
  double pollThreshold = 0.3;  // re-poll when unfinished <= round(maxJobsActive * threshold)
  // The job lock asked of the gateway; a job not taken by a handler within it of its arrival
  // is left to the engine.
  std::chrono::milliseconds timeout{300000};
  std::chrono::milliseconds requestTimeout{10000};  // long poll sent to the gateway
  std::chrono::milliseconds requestTimeoutOffset{10000};  // call deadline = requestTimeout + offset
  std::vector<std::string> fetchVariables;  // empty: all variables
  std::vector<std::string> tenantIds;       // empty: none sent (the gateway's default tenant)
  // A job stream beside polling: jobs are pushed as they become activatable; polling stays
  // for the jobs the gateway does not push (those whose lock ran out).
  bool stream = false;
  // A stream open this long without a job while polls of its type find jobs is reopened.
  std::chrono::milliseconds streamSilence{10000};
  // At Close, jobs taken but not started are handed back with this lock (UpdateJobTimeout),
  // so that another worker gets them within seconds; 0: they are left to their time-out.
  std::chrono::milliseconds handBack{0};
  // A worker that holds slots for no job, with none free, this long is reported stuck.
  std::chrono::milliseconds stuckAfter{30000};
  WorkerHooks hooks;
};

}  // namespace vantrel::zeebe
