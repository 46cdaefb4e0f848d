#include "service/init/zeebe/client.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "proto/gateway.grpc.pb.h"
#include "service/errors/errors.h"

namespace vantrel::zeebe {

namespace pb = gateway_protocol;

struct GatewayClient::State {
  std::shared_ptr<TokenSource> tokens;  // null: no OAuth
  std::chrono::milliseconds commandTimeout = kCommandTimeout;

  mutable std::mutex mu;
  std::condition_variable idle;                       // signalled when inflight empties
  bool closed = false;                                // guarded by mu
  std::shared_ptr<grpc::Channel> channel;             // guarded by mu; null once closed
  std::shared_ptr<pb::Gateway::Stub> stub;            // guarded by mu; null once closed
  std::set<grpc::ClientContext*> inflight;            // guarded by mu
};

namespace {

// A call's deadline d from now on the monotonic clock, which a step of the wall clock does
// not move.
gpr_timespec MonotonicAfter(std::chrono::milliseconds d) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(d.count(), GPR_TIMESPAN));
}

// The call's status; a deadline that passed names the deadline the call had, so a log line
// tells a silent gateway from one that answered with an error.
CallStatus FromGrpc(const grpc::Status& s, std::chrono::milliseconds deadline) {
  CallStatus out{static_cast<StatusCode>(s.error_code()), s.error_message()};
  if (out.code == StatusCode::kDeadlineExceeded) {
    out.message += fmt::format(" (call deadline {} ms)", deadline.count());
  }
  return out;
}

// The error of a command whose context was done before it went out: the caller's own
// cancellation, told by its code as a cancelled call is.
errors::Error ContextCanceled() {
  return errors::Error::Make("context canceled", errors::Kind::kPlain,
                             {&kGatewayStatus, static_cast<int>(StatusCode::kCancelled)});
}

ActivatedJob FromProto(pb::ActivatedJob&& j) {
  ActivatedJob out;
  out.wireBytes = j.ByteSizeLong();
  out.key = j.key();
  out.type = std::move(*j.mutable_type());
  out.processInstanceKey = j.processinstancekey();
  out.bpmnProcessId = std::move(*j.mutable_bpmnprocessid());
  out.processDefinitionVersion = j.processdefinitionversion();
  out.processDefinitionKey = j.processdefinitionkey();
  out.elementId = std::move(*j.mutable_elementid());
  out.elementInstanceKey = j.elementinstancekey();
  out.customHeaders = std::move(*j.mutable_customheaders());
  out.worker = std::move(*j.mutable_worker());
  out.retries = j.retries();
  out.deadline = j.deadline();
  out.variables = std::move(*j.mutable_variables());
  out.tenantId = std::move(*j.mutable_tenantid());
  return out;
}

}  // namespace

// One call's context, registered with the client for the lifetime of the call, so Close can
// cancel it.
class CallGuard {
 public:
  explicit CallGuard(GatewayClient::State& state) : state_(state) {
    std::lock_guard lock(state_.mu);
    if (state_.closed) return;
    stub_ = state_.stub;
    state_.inflight.insert(&ctx_);
  }
  ~CallGuard() {
    if (!stub_) return;
    std::lock_guard lock(state_.mu);
    state_.inflight.erase(&ctx_);
    if (state_.inflight.empty()) state_.idle.notify_all();
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  grpc::ClientContext& context() { return ctx_; }
  // Null when the client is closed.
  pb::Gateway::Stub* stub() const { return stub_.get(); }

 private:
  GatewayClient::State& state_;
  // The stub is declared before the context, so it is let go of after it: when a close let
  // go of the channel meanwhile, the channel ends with the stub, not inside gRPC's teardown
  // of the context.
  std::shared_ptr<pb::Gateway::Stub> stub_;
  grpc::ClientContext ctx_;
};

namespace {

const CallStatus kClosed{StatusCode::kCancelled, "the gateway client is closed"};
const CallStatus kWorkerClosing{StatusCode::kCancelled, "worker closing"};

// Adds the bearer token to ctx; gives the token used (empty without OAuth) or a failure.
CallStatus Authorize(TokenSource* tokens, grpc::ClientContext& ctx, std::string* used,
                     const TokenSource::Abandoned& abandoned) {
  if (!tokens) return {};
  auto token = tokens->Token(abandoned);
  // A token that cannot be had fails the call the way the gateway clients do: cancelled.
  if (token.err) return {StatusCode::kCancelled, token.err.message()};
  ctx.AddMetadata("authorization", "Bearer " + token.value);
  *used = std::move(token.value);
  return {};
}

// Where a call looks at its caller's context before an attempt goes out.
enum class CallerCheck {
  // Before the attempt takes anything: a command whose context is done is not sent, and no
  // token is fetched for it.
  kBeforeAttempt,
  // After the token, the last moment before the call goes out: the worker's calls, whose
  // closing abandons a token request by itself.
  kBeforeCall,
};

// What one attempt of a call came to.
struct Attempted {
  grpc::Status status;
  bool received = false;  // the call had received something: it is never made again
};

// How a call made by RunCall ended.
struct CallEnd {
  enum class How {
    kAnswered,    // the last attempt went out: status is the gateway's answer
    kRefused,     // it never went out: the client is closed or no token could be had (refused)
    kCallerDone,  // it never went out: the caller's context was done
  };
  How how = How::kAnswered;
  grpc::Status status;
  CallStatus refused;
};

// Makes one gateway call, attempt by attempt: attempt(stub, ctx, first) sends it on ctx and
// reads the answer, and the end of caller's context cancels it. Every call is set up here
// and only here, because the parts of an attempt belong together: the registration of its
// context with the client (so Close cancels it) with the stub it holds, its bearer token,
// and the hook from the caller's cancellation to the call are made together and let go of
// together when the attempt ends, on every road out of it, the retry included. No road can
// then keep a registration that Close waits for, leave a hook on a call long gone, or send
// a call without its token.
//
// A call the gateway refused UNAUTHENTICATED on its first attempt, before it received
// anything, is made once more, and only when the refreshed token differs from the one
// refused. The refresh is part of the refused attempt: Close counts the call as running
// while it waits for the token.
template <class Attempt>
CallEnd RunCall(GatewayClient::State& state, const context::Context& caller, CallerCheck check,
                const Attempt& attempt) {
  const TokenSource::Abandoned abandoned = [&caller] { return caller.Done(); };
  for (bool first = true;; first = false) {
    if (check == CallerCheck::kBeforeAttempt && caller.Done()) return {CallEnd::How::kCallerDone, {}, {}};
    CallGuard guard(state);
    grpc::ClientContext& ctx = guard.context();
    if (!guard.stub()) return {CallEnd::How::kRefused, {}, kClosed};
    std::string token;
    if (auto s = Authorize(state.tokens.get(), ctx, &token, abandoned); !s.ok()) {
      return {CallEnd::How::kRefused, {}, std::move(s)};
    }
    if (check == CallerCheck::kBeforeCall && caller.Done()) return {CallEnd::How::kCallerDone, {}, {}};
    const context::Context::Registration abort = caller.OnCancel([&ctx] { ctx.TryCancel(); });

    Attempted tried = attempt(*guard.stub(), ctx, first);
    if (tried.status.error_code() == grpc::StatusCode::UNAUTHENTICATED && first && !tried.received &&
        state.tokens && state.tokens->RefreshAfterRejection(token, abandoned)) {
      continue;
    }
    return {CallEnd::How::kAnswered, std::move(tried.status), {}};
  }
}

// The status of one of the worker's calls (an activation, a stream), whose deadline was
// deadline (0: none).
CallStatus WorkerCallStatus(const CallEnd& end, std::chrono::milliseconds deadline) {
  switch (end.how) {
    case CallEnd::How::kCallerDone:
      return kWorkerClosing;
    case CallEnd::How::kRefused:
      return end.refused;
    case CallEnd::How::kAnswered:
      break;
  }
  return FromGrpc(end.status, deadline);
}

}  // namespace

std::shared_ptr<GatewayClient> GatewayClient::Make(std::shared_ptr<grpc::Channel> channel,
                                                   std::shared_ptr<TokenSource> tokens,
                                                   std::chrono::milliseconds commandTimeout) {
  auto state = std::make_unique<State>();
  state->tokens = std::move(tokens);
  state->commandTimeout = commandTimeout;
  state->stub = std::make_shared<pb::Gateway::Stub>(channel);
  state->channel = std::move(channel);
  return std::shared_ptr<GatewayClient>(new GatewayClient(std::move(state)));
}

GatewayClient::GatewayClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

GatewayClient::~GatewayClient() = default;

bool GatewayClient::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

bool GatewayClient::ChannelReady() const {
  std::lock_guard lock(state_->mu);
  return state_->channel != nullptr && state_->channel->GetState(false) == GRPC_CHANNEL_READY;
}

JobWorkerBuilder GatewayClient::NewJobWorker() { return JobWorkerBuilder(shared_from_this(), shared_from_this()); }

CallStatus GatewayClient::ActivateJobs(const ActivationRequest& request, std::chrono::milliseconds deadline,
                                       const context::Context& closing,
                                       const std::function<void(std::vector<ActivatedJob>&&)>& onBatch) {
  pb::ActivateJobsRequest req;
  req.set_type(request.type);
  req.set_worker(request.worker);
  req.set_timeout(request.timeoutMs);
  req.set_maxjobstoactivate(request.maxJobsToActivate);
  for (const auto& name : request.fetchVariables) req.add_fetchvariable(name);
  req.set_requesttimeout(request.requestTimeoutMs);
  for (const auto& tenant : request.tenantIds) req.add_tenantids(tenant);

  // One deadline for the whole call: a retry after a refused token gets what is left of it.
  const gpr_timespec callDeadline = MonotonicAfter(deadline);
  const CallEnd end =
      RunCall(*state_, closing, CallerCheck::kBeforeCall, [&](pb::Gateway::Stub& stub, grpc::ClientContext& ctx, bool) {
        ctx.set_deadline(callDeadline);
        Attempted tried;
        auto reader = stub.ActivateJobs(&ctx, req);
        pb::ActivateJobsResponse resp;
        while (reader->Read(&resp)) {
          tried.received = tried.received || resp.jobs_size() > 0;
          std::vector<ActivatedJob> jobs;
          jobs.reserve(resp.jobs_size());
          for (auto& j : *resp.mutable_jobs()) jobs.push_back(FromProto(std::move(j)));
          onBatch(std::move(jobs));
        }
        tried.status = reader->Finish();
        return tried;
      });
  return WorkerCallStatus(end, deadline);
}

template <class Request, class Response, class Start>
errors::Error GatewayClient::SendCommand(const context::Context& ctx, const Request& req, Start start) {
  std::chrono::milliseconds deadline{0};  // of the last attempt
  const CallEnd end = RunCall(
      *state_, ctx, CallerCheck::kBeforeAttempt, [&](pb::Gateway::Stub& stub, grpc::ClientContext& call, bool) {
        // Every command has a deadline, so a gateway that never answers cannot hold the
        // caller; a caller's deadline that comes sooner wins.
        deadline = state_->commandTimeout;
        if (ctx.HasDeadline()) {
          const auto left =
              std::chrono::ceil<std::chrono::milliseconds>(ctx.Deadline() - context::Context::Clock::now());
          deadline = std::clamp(left, std::chrono::milliseconds(0), deadline);
        }
        call.set_deadline(MonotonicAfter(deadline));

        // Asynchronous, so that cancelling ctx mid-call cancels the call: the wake-up RunCall
        // hooked to ctx cancels the gRPC call, which then completes at once with CANCELLED.
        grpc::CompletionQueue cq;
        Response resp;
        Attempted tried;
        auto rpc = start(stub, &call, req, &cq);
        rpc->Finish(&resp, &tried.status, &resp);
        void* tag = nullptr;
        bool ok = false;
        cq.Next(&tag, &ok);
        cq.Shutdown();
        while (cq.Next(&tag, &ok)) {
        }
        return tried;
      });
  switch (end.how) {
    case CallEnd::How::kCallerDone:
      return ContextCanceled();
    case CallEnd::How::kRefused:
      return StatusError(end.refused);
    case CallEnd::How::kAnswered:
      break;
  }
  if (end.status.ok()) return {};
  return StatusError(FromGrpc(end.status, deadline));
}

errors::Error GatewayClient::SendFailJob(const context::Context& ctx, const FailJobCommand& cmd) {
  pb::FailJobRequest req;
  req.set_jobkey(cmd.jobKey);
  req.set_retries(cmd.retries);
  req.set_errormessage(cmd.errorMessage);
  if (cmd.retryBackOff.count() > 0) req.set_retrybackoff(cmd.retryBackOff.count());
  return SendCommand<pb::FailJobRequest, pb::FailJobResponse>(
      ctx, req, [](pb::Gateway::Stub& stub, grpc::ClientContext* call, const pb::FailJobRequest& r,
                   grpc::CompletionQueue* cq) { return stub.AsyncFailJob(call, r, cq); });
}

errors::Error GatewayClient::SendUpdateJobTimeout(const context::Context& ctx, int64_t jobKey,
                                                  std::chrono::milliseconds timeout) {
  pb::UpdateJobTimeoutRequest req;
  req.set_jobkey(jobKey);
  req.set_timeout(timeout.count());
  return SendCommand<pb::UpdateJobTimeoutRequest, pb::UpdateJobTimeoutResponse>(
      ctx, req, [](pb::Gateway::Stub& stub, grpc::ClientContext* call, const pb::UpdateJobTimeoutRequest& r,
                   grpc::CompletionQueue* cq) { return stub.AsyncUpdateJobTimeout(call, r, cq); });
}

CallStatus GatewayClient::StreamJobs(const StreamRequest& request, const context::Context& closing,
                                     const std::function<void()>& onOpen, const std::function<bool()>& waitForRoom,
                                     const std::function<void(ActivatedJob&&)>& onJob) {
  pb::StreamActivatedJobsRequest req;
  req.set_type(request.type);
  req.set_worker(request.worker);
  req.set_timeout(request.timeoutMs);
  for (const auto& name : request.fetchVariables) req.add_fetchvariable(name);
  for (const auto& tenant : request.tenantIds) req.add_tenantids(tenant);

  // The stream is opened on a connected channel only: on one that is reconnecting it would
  // fail at once and wait out a back-off, while waiting here it opens as soon as the
  // gateway is back. The worker polls meanwhile, so the stream is not counted open yet.
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard lock(state_->mu);
    channel = state_->channel;
  }
  if (!channel) return kClosed;
  for (grpc_connectivity_state s = channel->GetState(true); s != GRPC_CHANNEL_READY; s = channel->GetState(true)) {
    if (closing.Done()) return kWorkerClosing;
    if (Closed()) return kClosed;
    channel->WaitForStateChange(s, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  }

  // No deadline: the stream lives until the gateway or the worker ends it. Keep-alive pings
  // find a connection that died without a word.
  const CallEnd end = RunCall(
      *state_, closing, CallerCheck::kBeforeCall, [&](pb::Gateway::Stub& stub, grpc::ClientContext& ctx, bool first) {
        Attempted tried;
        auto reader = stub.StreamActivatedJobs(&ctx, req);
        if (first) onOpen();
        pb::ActivatedJob job;
        // The next job is read only when the worker has room for it: until then the stream's
        // window fills and the gateway sees the stream as not ready.
        bool reading = true;
        while ((reading = waitForRoom()) && reader->Read(&job)) {
          tried.received = true;
          onJob(FromProto(std::move(job)));
          job.Clear();
        }
        // A worker that stops reading cancels the call: Finish would otherwise wait for the
        // gateway to end a stream that nobody reads.
        if (!reading) ctx.TryCancel();
        tried.status = reader->Finish();
        return tried;
      });
  return WorkerCallStatus(end, std::chrono::milliseconds(0));
}

errors::Error GatewayClient::Close(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mu);
  if (state_->closed) return {};
  state_->closed = true;
  for (auto* ctx : state_->inflight) ctx->TryCancel();
  const bool drained = state_->idle.wait_for(lock, grace, [&] { return state_->inflight.empty(); });
  const size_t running = state_->inflight.size();
  // Calls still running hold their own reference to the stub; the channel goes with the last.
  state_->stub.reset();
  state_->channel.reset();
  if (!drained) return errors::New(fmt::format("{} gateway calls still running after {} ms", running, grace.count()));
  return {};
}

}  // namespace vantrel::zeebe
