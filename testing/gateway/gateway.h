#pragma once

// An in-process stand-in for the Zeebe gateway: a real gRPC server on a loopback port that
// speaks gateway_protocol.Gateway (ActivateJobs, StreamActivatedJobs, FailJob,
// UpdateJobTimeout, CompleteJob, Topology). Tests, the demo and the benchmarks share it.
//
// Jobs are queued by type. ActivateJobs honours the request's type, worker, timeout,
// maxJobsToActivate, fetchVariable and requestTimeout (0: the 10 s default long poll, < 0:
// no long poll). An activated job that is neither completed nor failed becomes activatable
// again when its activation time-out passes. FailJob with retries > 0 makes the job
// activatable again (after retryBackOff ms); with retries <= 0 the job gets an incident and
// is not handed out again. Every call is recorded with its request fields and metadata.
// HoldNextCalls makes calls that are accepted and never answered (a gateway that hangs).
//
// Job streams behave as the real gateway's: a job that becomes activatable (added, failed
// with retries left, its retry back-off over) is pushed to one open stream of its type whose
// transport is ready, in turn; a stream is ready while less than streamReadyBytes of pushed
// jobs wait to be taken by the transport, so a client that stops reading stalls HTTP/2 flow
// control and is skipped. A job that no stream takes stays activatable for polling, and so
// does a job whose lock ran out: it is not pushed again. Jobs a stream could not deliver
// (it ended first) become activatable again, for polling. UpdateJobTimeout sets an activated
// job's lock anew from now. CloseStreams ends every open stream; Stop and Restart send
// GOAWAY.
//
// Threads: gRPC's server threads run the calls; tests use the public methods from any
// thread. All state is guarded by one mutex inside the implementation. No gRPC header is
// reachable from here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/errors/error.h"

namespace vantrel::testing::gateway {

using Metadata = std::multimap<std::string, std::string>;

// A job as the test adds it. Zero keys are assigned by the stand-in.
struct Job {
  int64_t key = 0;
  std::string type;
  std::string customHeaders = "{}";  // JSON text of an object of texts
  std::string variables = "{}";      // JSON text of an object
  int32_t retries = 3;
  std::string bpmnProcessId = "process";
  std::string elementId = "task";
  int64_t processInstanceKey = 0;
  int64_t processDefinitionKey = 0;
  int32_t processDefinitionVersion = 1;
  int64_t elementInstanceKey = 0;
};

enum class JobState {
  kActivatable,  // waiting for a worker (or for its retry back-off)
  kActivated,    // handed out; comes back when its activation time-out passes
  kCompleted,
  kIncident,     // failed with no retries left
};

const char* JobStateName(JobState state);

// What the stand-in knows about one job now.
struct JobInfo {
  Job job;  // retries as they are now
  JobState state = JobState::kActivatable;
  int activations = 0;          // how often it was handed out
  std::string worker;           // of the last activation
  int64_t deadlineMs = 0;       // lock expiry of the last activation, Unix epoch ms
  std::string errorMessage;     // of the last fail command
};

// The gRPC methods, for FailNextCalls.
enum class Method { kAny, kActivateJobs, kFailJob, kCompleteJob, kTopology, kStreamActivatedJobs, kUpdateJobTimeout };

// Status codes are gRPC's numbers (0 OK, 1 CANCELLED, 4 DEADLINE_EXCEEDED, 5 NOT_FOUND,
// 8 RESOURCE_EXHAUSTED, 9 FAILED_PRECONDITION, 13 INTERNAL, 14 UNAVAILABLE, 16 UNAUTHENTICATED).
struct ActivationRecord {
  std::string type;
  std::string worker;
  int64_t timeout = 0;
  int32_t maxJobsToActivate = 0;
  std::vector<std::string> fetchVariables;
  int64_t requestTimeout = 0;
  std::vector<std::string> tenantIds;
  Metadata metadata;  // client metadata as received (keys lower case), e.g. "authorization"
  // The call's deadline as seen on arrival, counted from then; nullopt when none was set.
  std::optional<std::chrono::milliseconds> deadline;
  std::vector<int64_t> jobKeys;  // jobs this call handed out (dropped ones included)
  int status = 0;                // the status the call ended with (filled in at its end)
  bool finished = false;         // the call has ended
};

struct FailRecord {
  int64_t jobKey = 0;
  int32_t retries = 0;
  std::string errorMessage;
  int64_t retryBackOff = 0;
  std::string variables;
  Metadata metadata;
  // The call's deadline as seen on arrival, counted from then; nullopt when none was set.
  std::optional<std::chrono::milliseconds> deadline;
  int status = 0;  // the status the stand-in answered with
};

struct UpdateTimeoutRecord {
  int64_t jobKey = 0;
  int64_t timeout = 0;
  Metadata metadata;
  int status = 0;  // the status the stand-in answered with
};

struct StreamRecord {
  std::string type;
  std::string worker;
  int64_t timeout = 0;
  std::vector<std::string> fetchVariables;
  std::vector<std::string> tenantIds;
  Metadata metadata;
  size_t pushed = 0;      // jobs handed to its transport
  bool open = true;       // until it ends
  int status = 0;         // the status it ended with
};

struct CompleteRecord {
  int64_t jobKey = 0;
  std::string variables;
  Metadata metadata;
  int status = 0;
};

struct TlsFiles {
  std::string certChainPem;  // the server's certificate chain
  std::string privateKeyPem;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;                    // 0: a free port
  std::optional<TlsFiles> tls;     // none: plaintext
  // When not empty, every call must carry "authorization: Bearer <one of these>", or it
  // ends with UNAUTHENTICATED. Changeable later with SetAcceptedTokens.
  std::vector<std::string> acceptedTokens;
  // Most jobs per ActivateJobsResponse message; 0 puts all of a call's jobs in one message.
  int jobsPerMessage = 0;
  // Off: calls are only counted, not recorded (long benchmark runs).
  bool record = true;
  // The long poll used for requestTimeout 0.
  std::chrono::milliseconds defaultRequestTimeout{10000};
  // The largest request message the stand-in accepts; a bigger one ends with
  // RESOURCE_EXHAUSTED before it reaches a handler, so it is neither recorded nor counted.
  // The real gateway's default is 4 MiB.
  int maxReceiveMessageBytes = 64 * 1024 * 1024;
  // When set, an activated job comes back after at most this long, whatever time-out the
  // worker asked for: a worker's five minutes pass in a test's second.
  std::chrono::milliseconds activationTimeoutCap{0};
  // A stream is ready to take a pushed job while less than this many bytes of pushed jobs
  // wait for its transport (the real gateway's readiness threshold).
  size_t streamReadyBytes = 32 * 1024;
};

class Gateway {
 public:
  // Binds and starts serving.
  static errors::Result<std::unique_ptr<Gateway>> Start(Options opts = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  int port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // Stops serving: pending calls end (cancelled), the port is released. Jobs and records
  // stay. Restart binds the same port again.
  void Stop();
  errors::Error Restart();
  bool Running() const;

  // Adds a job as activatable; returns its key.
  int64_t AddJob(Job job);
  std::vector<int64_t> AddJobs(std::vector<Job> jobs);
  std::optional<JobInfo> GetJob(int64_t key) const;
  // The process moved on past the job (its approval was decided, say): it is completed as if
  // by CompleteJob, without a call. False when it is unknown, completed or in an incident.
  bool CompleteJob(int64_t key);
  // Jobs of type in the given state.
  size_t CountJobs(const std::string& type, JobState state) const;

  // The next n calls of method (kAny: of any method) end at once with code and message,
  // before touching any job. They are still recorded.
  void FailNextCalls(Method method, int n, int code, std::string message = "injected failure");
  // The next n calls of method (kAny: of any method) are accepted and never answered: each
  // waits until its caller gives up (cancels, or its deadline passes) or the stand-in stops,
  // touching no job, and is then recorded with CANCELLED.
  void HoldNextCalls(Method method, int n);
  // Calls being held now.
  int HeldCalls() const;
  // Calls of method still to be held by HoldNextCalls(method, ...).
  int PendingHolds(Method method) const;
  // Calls of method still to be failed by FailNextCalls(method, ...).
  int PendingFailures(Method method) const;
  void SetAcceptedTokens(std::vector<std::string> tokens);

  // Ends every open stream with code and message (the gateway dropping its streams).
  void CloseStreams(int code, std::string message);
  // Every open stream stays open and is pushed nothing more (a gateway that lost track of
  // them); the jobs go to polling.
  void LoseStreams();
  // Open streams of type (all types when empty).
  size_t OpenStreams(const std::string& type = {}) const;
  // Jobs handed to streams' transports in total.
  size_t PushedJobCount() const;
  std::vector<StreamRecord> Streams() const;
  std::vector<UpdateTimeoutRecord> TimeoutUpdates() const;

  std::vector<ActivationRecord> Activations() const;
  std::vector<FailRecord> Fails() const;
  std::vector<CompleteRecord> Completes() const;
  size_t ActivationCount() const;  // calls received, recorded or not
  size_t FailCount() const;
  size_t CompleteCount() const;
  size_t ActivatedJobCount() const;  // jobs handed out in total
  // ActivateJobs calls currently waiting in a long poll.
  int PendingLongPolls() const;

  // Called on the gRPC thread after each FailJob call has been answered.
  void OnFail(std::function<void(const FailRecord&)> observer);
  // Called on the gRPC thread of an ActivateJobs call with the keys it took, right after
  // taking them and before they are sent (benchmarks time activations with it); and with
  // each job pushed to a stream, as it is pushed, with the stand-in's lock held.
  void OnActivate(std::function<void(const std::vector<int64_t>& keys)> observer);
  // The activation time-out of every activated job passes now: all of them become
  // activatable at once, as if each worker's lock had run out (re-delivery benchmarks).
  // Returns how many came back.
  size_t ExpireActivations();
  // The same for at most limit of the activated jobs, those activated the fewest times
  // first, so a benchmark can bring every job back once at a steady pace.
  size_t ExpireActivations(size_t limit);

  // Waits until cond() holds, checking it after every change and at least every 10 ms.
  // cond runs without the stand-in's lock, so it may call the methods above. False when
  // the deadline passes first.
  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  explicit Gateway(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::testing::gateway
