#pragma once

// The transport's side of job activation, as the worker's poller sees it. Kept free of
// gRPC types so the worker's files compile quickly and can be read on their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/init/zeebe/job_worker.h"
#include "service/init/zeebe/status.h"
#include "service/util/context/context.h"

namespace vantrel::zeebe {

// One activation request as it goes to the gateway.
struct ActivationRequest {
  std::string type;
  std::string worker;
  int64_t timeoutMs = 0;
  int32_t maxJobsToActivate = 0;
  std::vector<std::string> fetchVariables;
  int64_t requestTimeoutMs = 0;
  std::vector<std::string> tenantIds;  // empty: none sent
};

// One job stream as it is opened at the gateway: no job count and no long poll.
struct StreamRequest {
  std::string type;
  std::string worker;
  int64_t timeoutMs = 0;
  std::vector<std::string> fetchVariables;
  std::vector<std::string> tenantIds;
};

class JobActivator {
 public:
  virtual ~JobActivator() = default;
  // Runs one activation call to the end of its stream, giving each batch to onBatch as it
  // arrives (on the calling thread). Cancelling ctx aborts the call at once; a call begun
  // on a cancelled ctx is not made.
  virtual CallStatus ActivateJobs(const ActivationRequest& request, std::chrono::milliseconds deadline,
                                  const context::Context& ctx,
                                  const std::function<void(std::vector<ActivatedJob>&&)>& onBatch) = 0;
  // Opens a job stream and reads it one job at a time until the gateway ends it, the call
  // fails or ctx is cancelled. Before each read it calls waitForRoom, which blocks until the
  // worker can take one more job (true) or the stream is to end (false); while it blocks the
  // stream is not read, so HTTP/2 flow control holds the gateway back. Each job read goes to
  // onJob on the calling thread. onOpen runs once the call has gone out. A transport without
  // streams answers UNIMPLEMENTED.
  virtual CallStatus StreamJobs(const StreamRequest& request, const context::Context& ctx,
                                const std::function<void()>& onOpen, const std::function<bool()>& waitForRoom,
                                const std::function<void(ActivatedJob&&)>& onJob) {
    (void)request, (void)ctx, (void)onOpen, (void)waitForRoom, (void)onJob;
    return {StatusCode::kUnimplemented, "job streams are not supported by this transport"};
  }
  // True once the client has been closed: no call will succeed any more.
  virtual bool Closed() const = 0;
};

}  // namespace vantrel::zeebe
