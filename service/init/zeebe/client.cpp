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

  const gpr_timespec callDeadline = MonotonicAfter(deadline);
  // A rejected token is refreshed once and the call made again with the same deadline.
  for (int attempt = 0;; ++attempt) {
    CallGuard guard(*state_);
    grpc::ClientContext& ctx = guard.context();
    ctx.set_deadline(callDeadline);
    if (!guard.stub()) return kClosed;
    std::string token;
    const auto abandoned = [&closing] { return closing.Done(); };
    if (auto s = Authorize(state_->tokens.get(), ctx, &token, abandoned); !s.ok()) return s;
    if (closing.Done()) return {StatusCode::kCancelled, "worker closing"};
    const context::Context::Registration abort = closing.OnCancel([&ctx] { ctx.TryCancel(); });

    bool received = false;
    auto reader = guard.stub()->ActivateJobs(&ctx, req);
    pb::ActivateJobsResponse resp;
    while (reader->Read(&resp)) {
      received = received || resp.jobs_size() > 0;
      std::vector<ActivatedJob> jobs;
      jobs.reserve(resp.jobs_size());
      for (auto& j : *resp.mutable_jobs()) jobs.push_back(FromProto(std::move(j)));
      onBatch(std::move(jobs));
    }
    const grpc::Status status = reader->Finish();
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && attempt == 0 && !received && state_->tokens &&
        state_->tokens->RefreshAfterRejection(token, abandoned)) {
      continue;
    }
    return FromGrpc(status, deadline);
  }
}

template <class Request, class Response, class Start>
errors::Error GatewayClient::SendCommand(const context::Context& ctx, const Request& req, Start start) {
  for (int attempt = 0;; ++attempt) {
    if (ctx.Done()) return ContextCanceled();
    CallGuard guard(*state_);
    grpc::ClientContext& call = guard.context();
    if (!guard.stub()) return StatusError(kClosed);
    std::string token;
    const auto done = [&ctx] { return ctx.Done(); };
    if (auto s = Authorize(state_->tokens.get(), call, &token, done); !s.ok()) return StatusError(s);
    // Every command has a deadline, so a gateway that never answers cannot hold the caller;
    // a caller's deadline that comes sooner wins.
    std::chrono::milliseconds deadline = state_->commandTimeout;
    if (ctx.HasDeadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.Deadline() - context::Context::Clock::now());
      deadline = std::clamp(left, std::chrono::milliseconds(0), deadline);
    }
    call.set_deadline(MonotonicAfter(deadline));

    // Asynchronous, so that cancelling ctx mid-call cancels the call: its wake-up cancels
    // the gRPC call, which then completes at once with CANCELLED.
    grpc::CompletionQueue cq;
    Response resp;
    grpc::Status status;
    auto rpc = start(*guard.stub(), &call, req, &cq);
    rpc->Finish(&resp, &status, &resp);
    {
      const context::Context::Registration abort = ctx.OnCancel([&call] { call.TryCancel(); });
      void* tag = nullptr;
      bool ok = false;
      cq.Next(&tag, &ok);
    }
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && attempt == 0 && state_->tokens &&
        state_->tokens->RefreshAfterRejection(token, done)) {
      continue;
    }
    if (status.ok()) return {};
    return StatusError(FromGrpc(status, deadline));
  }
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
    if (closing.Done()) return {StatusCode::kCancelled, "worker closing"};
    if (Closed()) return kClosed;
    channel->WaitForStateChange(s, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  }

  // A rejected token is refreshed once and the stream opened again.
  for (int attempt = 0;; ++attempt) {
    // No deadline: the stream lives until the gateway or the worker ends it. Keep-alive pings
    // find a connection that died without a word.
    CallGuard guard(*state_);
    grpc::ClientContext& ctx = guard.context();
    if (!guard.stub()) return kClosed;
    std::string token;
    const auto abandoned = [&closing] { return closing.Done(); };
    if (auto s = Authorize(state_->tokens.get(), ctx, &token, abandoned); !s.ok()) return s;
    if (closing.Done()) return {StatusCode::kCancelled, "worker closing"};
    const context::Context::Registration abort = closing.OnCancel([&ctx] { ctx.TryCancel(); });

    bool received = false;
    auto reader = guard.stub()->StreamActivatedJobs(&ctx, req);
    if (attempt == 0) onOpen();
    pb::ActivatedJob job;
    // The next job is read only when the worker has room for it: until then the stream's
    // window fills and the gateway sees the stream as not ready.
    bool reading = true;
    while ((reading = waitForRoom()) && reader->Read(&job)) {
      received = true;
      onJob(FromProto(std::move(job)));
      job.Clear();
    }
    // A worker that stops reading cancels the call: Finish would otherwise wait for the
    // gateway to end a stream that nobody reads.
    if (!reading) ctx.TryCancel();
    const grpc::Status status = reader->Finish();
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && attempt == 0 && !received && state_->tokens &&
        state_->tokens->RefreshAfterRejection(token, abandoned)) {
      continue;
    }
    return FromGrpc(status, std::chrono::milliseconds(0));
  }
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
