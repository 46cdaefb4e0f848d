#pragma once

// The Zeebe connector: a client of the Zeebe gateway (job activation through a job
// worker, and the fail-job command). No gRPC header is reachable from here; the
// transport lives in the .cpp files of this folder.

#include <fmt/format.h>
#include <fmt/printf.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/config/config.h"
#include "service/errors/error.h"
#include "service/util/context/context.h"

namespace zeebe {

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
  int64_t deadline = 0;  // lock expiry, Unix epoch milliseconds; a job past it is not handled
  std::string variables;  // JSON text of an object
  std::string tenantId;
};

// The fail-job command as it goes to the gateway: retries is what the job will have left.
struct FailJobCommand {
  int64_t jobKey = 0;
  int32_t retries = 0;
  std::string errorMessage;
};

// The commands a job handler may send about its job. Safe for concurrent use.
class JobClient {
 public:
  virtual ~JobClient() = default;
  // Sends the command and waits for the gateway's answer, a transport failure, or ctx
  // being cancelled or past its deadline. The error carries the gateway's status text.
  virtual errors::Error SendFailJob(const context::Context& ctx, const FailJobCommand& cmd) = 0;
};

// Runs one job on a handler thread of the worker. It must not throw; an exception that
// escapes anyway is caught and logged by the worker, which fails the job with its text.
using JobHandler = std::function<void(JobClient&, const ActivatedJob&)>;

// A running job worker: one polling thread and `concurrency` handler threads that take the
// activated jobs from a queue of `maxJobsActive`.
class JobWorker {
 public:
  virtual ~JobWorker() = default;
  // Stops polling at once (a pending long poll is cancelled), drops jobs not yet handed
  // to a handler, lets each handler finish the job it holds, and returns when every
  // thread has stopped. No job reaches a handler once Close has begun. Idempotent.
  virtual void Close() = 0;
  // Waits until the worker has closed (returns at once after Close).
  virtual void AwaitClose() = 0;
  // Activated jobs that never reached the handler because the worker closed; the engine
  // hands them out again after their activation time-out. Complete once closed.
  virtual size_t JobsDropped() const = 0;
};

// The worker's settings; the defaults are the gateway clients' usual ones.
struct WorkerSettings {
  std::string jobType;
  std::string name = "default";
  int32_t maxJobsActive = 32;
  int concurrency = 4;
  std::chrono::milliseconds pollInterval{100};
  double pollThreshold = 0.3;  // re-poll when unfinished <= round(maxJobsActive * threshold)
  std::chrono::milliseconds timeout{300000};  // job lock sent to the gateway
  std::chrono::milliseconds requestTimeout{10000};  // long poll sent to the gateway
  std::chrono::milliseconds requestTimeoutOffset{10000};  // call deadline = requestTimeout + offset
  std::vector<std::string> fetchVariables;  // empty: all variables
};

class JobActivator;  // the transport's activation call (activator.h)

// Builds a job worker on a client. Not thread-safe; Open may be called once per builder.
class JobWorkerBuilder {
 public:
  JobWorkerBuilder(std::shared_ptr<JobActivator> activator, std::shared_ptr<JobClient> jobs);

  JobWorkerBuilder& JobType(std::string type);
  JobWorkerBuilder& Handler(JobHandler handler);
  JobWorkerBuilder& Name(std::string name);
  JobWorkerBuilder& MaxJobsActive(int32_t n);
  JobWorkerBuilder& Concurrency(int n);
  JobWorkerBuilder& PollInterval(std::chrono::milliseconds d);
  JobWorkerBuilder& PollThreshold(double t);
  JobWorkerBuilder& Timeout(std::chrono::milliseconds d);
  JobWorkerBuilder& RequestTimeout(std::chrono::milliseconds d);
  JobWorkerBuilder& FetchVariables(std::vector<std::string> names);
  // Seam for the backoff's jitter: returns a value in [-1, 1]; default uniform random.
  JobWorkerBuilder& Jitter(std::function<double()> jitter);

  const WorkerSettings& settings() const { return settings_; }

  // Starts the worker's threads; the first activation goes out at once.
  std::unique_ptr<JobWorker> Open();

 private:
  std::shared_ptr<JobActivator> activator_;
  std::shared_ptr<JobClient> jobs_;
  WorkerSettings settings_;
  JobHandler handler_;
  std::function<double()> jitter_;
};

// The gateway client. Safe for concurrent use from any thread.
class Client : public JobClient {
 public:
  virtual JobWorkerBuilder NewJobWorker() = 0;
};

// Seams for the client's surroundings: the environment and the wall clock.
struct Environment {
  // Returns the variable's value, or nullopt when unset.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  std::function<std::chrono::system_clock::time_point()> now;

  static Environment Process();  // the process environment and the system clock
};

struct NewZeebeResult {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;  // closes the connection; empty on error
  errors::Error err;
};

// Builds the gateway client from the configuration record and the ZEEBE_* variables.
// The connection is made lazily: a gateway that is down now is no error.
NewZeebeResult NewZeebe(const config::Zeebe& cfg);
NewZeebeResult NewZeebe(const config::Zeebe& cfg, const Environment& env);

// Sends the fail-job command for job: retries one fewer than the job had, and the error
// message text exactly as given (with args, format is applied printf-style first), unless
// it is longer than kMaxFailMessageBytes: then its head and a marker (CapMessage).
errors::Error FailJobWithMessage(const context::Context& ctx, JobClient& client, const ActivatedJob& job,
                                 std::string message);

template <class... Args>
errors::Error FailJob(const context::Context& ctx, JobClient& client, const ActivatedJob& job,
                      const std::string& format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FailJobWithMessage(ctx, client, job, format);
  } else {
    std::string message;
    try {
      message = fmt::sprintf(format, args...);
    } catch (const std::exception&) {
      message = format;  // a malformed format still fails the job, with its text as given
    }
    return FailJobWithMessage(ctx, client, job, std::move(message));
  }
}

}  // namespace zeebe
