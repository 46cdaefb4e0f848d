#include "testing/gateway/gateway.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>

#include "proto/gateway.grpc.pb.h"
#include "service/errors/errors.h"

namespace vantrel::testing::gateway {

namespace pb = gateway_protocol;
using Steady = std::chrono::steady_clock;

const char* JobStateName(JobState state) {
  switch (state) {
    case JobState::kActivatable:
      return "activatable";
    case JobState::kActivated:
      return "activated";
    case JobState::kCompleted:
      return "completed";
    case JobState::kIncident:
      return "incident";
  }
  return "unknown";
}

namespace {

// Zeebe-like keys: large enough that a 32-bit truncation shows.
constexpr int64_t kFirstJobKey = 2251799813685249;
constexpr int64_t kFirstInstanceKey = 2251799813600001;
// How often a waiting call looks at its cancellation flag.
constexpr std::chrono::milliseconds kCancelCheck{10};

struct Entry {
  Job job;
  JobState state = JobState::kActivatable;
  int activations = 0;
  std::string worker;
  int64_t deadlineMs = 0;
  std::string errorMessage;
  uint64_t serial = 0;  // changes with every state change; stale timers are ignored
  bool queued = false;  // in the ready queue of its type
};

struct Timer {
  Steady::time_point due;
  int64_t key;
  uint64_t serial;
  bool operator>(const Timer& o) const { return due > o.due; }
};

// A job handed to a call, with its serial at that moment: an undelivered job goes back
// only if nothing else happened to it since.
struct Taken {
  int64_t key;
  uint64_t serial;
};

struct Injection {
  Method method;
  int remaining;
  int code;
  std::string message;
};

struct Hold {
  Method method;
  int remaining;
};

int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time the caller gave the call, as seen now; nullopt for a call without a deadline.
std::optional<std::chrono::milliseconds> DeadlineLeft(const grpc::ServerContext& ctx) {
  const auto left = ctx.deadline() - std::chrono::system_clock::now();
  if (left >= std::chrono::hours(24 * 365)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(left);
}

Metadata CopyMetadata(const grpc::ServerContextBase* ctx) {
  Metadata out;
  for (const auto& [k, v] : ctx->client_metadata()) {
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return out;
}

// The variables the request asked for; all of them without a fetch list.
using FetchList = google::protobuf::RepeatedPtrField<std::string>;

std::string FilterVariables(const std::string& variables, const FetchList& fetch) {
  if (fetch.empty()) return variables;
  nlohmann::json doc = nlohmann::json::parse(variables, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return variables;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& name : fetch) {
    if (auto it = doc.find(name); it != doc.end()) out[name] = *it;
  }
  return out.dump();
}

}  // namespace

class JobStream;

struct Gateway::Impl final
    : public pb::Gateway::WithCallbackMethod_StreamActivatedJobs<pb::Gateway::Service> {
  explicit Impl(Options o) : opts(std::move(o)) {}
  ~Impl() override { StopWriter(); }

  Options opts;
  int port = 0;

  std::mutex lifeMu;                     // serialises Start/Stop/Restart
  std::unique_ptr<grpc::Server> server;  // guarded by lifeMu

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // any change of the state below
  bool running = false;                     // guarded by mu
  bool stopping = false;                    // guarded by mu: waiting calls return
  std::unordered_map<int64_t, Entry> jobs;  // guarded by mu
  std::map<std::string, std::deque<int64_t>> ready;  // guarded by mu: activatable keys by type, in order
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;  // guarded by mu
  int64_t nextKey = kFirstJobKey;                // guarded by mu
  int64_t nextInstance = kFirstInstanceKey;      // guarded by mu
  std::deque<Injection> injections;              // guarded by mu
  std::deque<Hold> holds;                        // guarded by mu
  int heldCalls = 0;                             // guarded by mu
  std::vector<std::string> tokens;               // guarded by mu
  std::vector<ActivationRecord> activations;     // guarded by mu
  std::vector<FailRecord> fails;                 // guarded by mu
  std::vector<CompleteRecord> completes;         // guarded by mu
  size_t activationCount = 0, failCount = 0, completeCount = 0, activatedJobs = 0;  // guarded by mu
  int pendingPolls = 0;                          // guarded by mu
  std::function<void(const FailRecord&)> onFail;  // guarded by mu
  std::function<void(const std::vector<int64_t>&)> onActivate;  // guarded by mu
  std::vector<UpdateTimeoutRecord> timeoutUpdates;  // guarded by mu
  std::vector<StreamRecord> streamRecords;          // guarded by mu
  std::list<JobStream*> streams;                    // guarded by mu: open streams, in the order pushed to
  size_t pushedJobs = 0;                            // guarded by mu

  // The stream writer: gRPC's StartWrite and Finish are called from this thread only, never
  // under mu, and it fires due timers (retry back-offs end, locks run out) while no poll
  // waits. Its work comes through writerWork.
  std::thread writer;                                // started by Serve
  bool writerStop = false;                           // guarded by mu
  bool writerBusy = false;                           // guarded by mu: in a StartWrite or Finish
  std::deque<std::pair<JobStream*, bool>> writerWork;  // guarded by mu: (stream, finish) in order

  errors::Error Serve(int bindPort) {
    grpc::ServerBuilder builder;
    std::shared_ptr<grpc::ServerCredentials> creds;
    if (opts.tls) {
      grpc::SslServerCredentialsOptions ssl;
      ssl.pem_key_cert_pairs.push_back({opts.tls->privateKeyPem, opts.tls->certChainPem});
      creds = grpc::SslServerCredentials(ssl);
    } else {
      creds = grpc::InsecureServerCredentials();
    }
    int selected = 0;
    builder.AddListeningPort(fmt::format("{}:{}", opts.host, bindPort), creds, &selected);
    builder.RegisterService(this);
    builder.SetMaxReceiveMessageSize(opts.maxReceiveMessageBytes);
    // The real gateway permits client pings every 30 s while a call is open.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 30000);
    auto s = builder.BuildAndStart();
    if (!s || selected == 0) {
      if (s) s->Shutdown();
      return errors::New(fmt::format("gateway stand-in: cannot listen on {}:{}", opts.host, bindPort));
    }
    server = std::move(s);
    port = selected;
    std::lock_guard lock(mu);
    running = true;
    if (!writer.joinable()) {
      writerStop = false;
      writer = std::thread([this] { WriterLoop(); });
    }
    changed.notify_all();
    return {};
  }

  void Shutdown() {
    std::lock_guard life(lifeMu);
    if (!server) return;
    {
      std::lock_guard lock(mu);
      stopping = true;
      running = false;
      // Open streams end as a stopping gateway ends them; Shutdown then sends GOAWAY.
      for (JobStream* stream : streams) EndStream(stream, {grpc::StatusCode::UNAVAILABLE, "gateway stopping"});
      changed.notify_all();
    }
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server->Wait();
    {
      // The writer may still be on its way out of the Finish that let Wait return.
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return writerWork.empty() && !writerBusy; });
    }
    server.reset();
    std::lock_guard lock(mu);
    stopping = false;
  }

  // Moves due timers' jobs back to the ready queues. Called with mu held.
  void FireTimers(Steady::time_point now) {
    while (!timers.empty() && timers.top().due <= now) {
      Timer t = timers.top();
      timers.pop();
      auto it = jobs.find(t.key);
      if (it == jobs.end() || it->second.serial != t.serial) continue;
      Entry& e = it->second;
      // A lock that ran out makes the job activatable for polling only; a retry back-off
      // that ended makes it activatable as any new job, pushed when a stream takes it.
      if (e.state == JobState::kActivated) MakeReady(t.key, e, /*push=*/false);
      else if (e.state == JobState::kActivatable) MakeReady(t.key, e, /*push=*/true);
    }
  }

  // The job becomes activatable: pushed to a ready stream of its type when push allows and
  // one takes it, otherwise queued for polling. Called with mu held.
  void MakeReady(int64_t key, Entry& e, bool push) {
    e.state = JobState::kActivatable;
    ++e.serial;
    if (push && PushToStream(key, e)) {
      changed.notify_all();
      return;
    }
    if (!e.queued) {
      ready[e.job.type].push_back(key);
      e.queued = true;
    }
    changed.notify_all();
  }

  // Marks the job activated for a worker with the given lock, its timer set. Called with mu held.
  void Activate(int64_t key, Entry& e, const std::string& worker, int64_t timeoutMs) {
    e.state = JobState::kActivated;
    ++e.activations;
    ++e.serial;
    e.worker = worker;
    // A cap stands in for the passing of a long activation time-out (re-delivery tests).
    const int64_t lockMs = opts.activationTimeoutCap.count() > 0
                               ? std::min<int64_t>(timeoutMs, opts.activationTimeoutCap.count())
                               : timeoutMs;
    e.deadlineMs = EpochMs() + lockMs;
    timers.push(Timer{Steady::now() + std::chrono::milliseconds(lockMs), key, e.serial});
  }

  bool PushToStream(int64_t key, Entry& e);
  static void EndStream(JobStream* stream, grpc::Status status);
  void QueueWrite(JobStream* stream, bool finish);
  void WriterLoop();
  void StopWriter();

  grpc::ServerWriteReactor<pb::ActivatedJob>* StreamActivatedJobs(
      grpc::CallbackServerContext* ctx, const pb::StreamActivatedJobsRequest* req) override;

  grpc::Status UpdateJobTimeout(grpc::ServerContext* ctx, const pb::UpdateJobTimeoutRequest* req,
                                pb::UpdateJobTimeoutResponse*) override {
    UpdateTimeoutRecord r;
    r.jobKey = req->jobkey();
    r.timeout = req->timeout();
    r.metadata = CopyMetadata(ctx);
    std::unique_lock lock(mu);
    grpc::Status s = [&]() -> grpc::Status {
      if (TakeHold(Method::kUpdateJobTimeout)) return HoldUntilCallerGivesUp(lock, *ctx);
      if (auto inj = Injected(Method::kUpdateJobTimeout)) return *inj;
      if (auto auth = CheckToken(r.metadata)) return *auth;
      FireTimers(Steady::now());
      auto it = jobs.find(r.jobKey);
      if (it == jobs.end() || it->second.state == JobState::kCompleted) {
        return {grpc::StatusCode::NOT_FOUND,
                fmt::format("Expected to update job timeout with key '{}', but no such job was found", r.jobKey)};
      }
      Entry& e = it->second;
      if (e.state != JobState::kActivated) {
        return {grpc::StatusCode::FAILED_PRECONDITION,
                fmt::format("Expected to update job timeout with key '{}', but it is not activated", r.jobKey)};
      }
      ++e.serial;
      e.deadlineMs = EpochMs() + r.timeout;
      const auto lock = std::chrono::milliseconds(std::max<int64_t>(r.timeout, 0));
      timers.push(Timer{Steady::now() + lock, r.jobKey, e.serial});
      return grpc::Status::OK;
    }();
    r.status = static_cast<int>(s.error_code());
    if (opts.record) timeoutUpdates.push_back(std::move(r));
    changed.notify_all();
    return s;
  }

  // A forced failure for this call, if one is pending. Called with mu held.
  std::optional<grpc::Status> Injected(Method method) {
    for (auto it = injections.begin(); it != injections.end(); ++it) {
      if (it->method != Method::kAny && it->method != method) continue;
      grpc::Status s(static_cast<grpc::StatusCode>(it->code), it->message);
      if (--it->remaining <= 0) injections.erase(it);
      return s;
    }
    return std::nullopt;
  }

  // True when this call is to be held, taking one from the pending holds. Called with mu held.
  bool TakeHold(Method method) {
    for (auto it = holds.begin(); it != holds.end(); ++it) {
      if (it->method != Method::kAny && it->method != method) continue;
      if (--it->remaining <= 0) holds.erase(it);
      return true;
    }
    return false;
  }

  // A gateway that accepted the call and never answers: waits until the caller gives up or
  // the stand-in stops. Called with mu held through lock.
  grpc::Status HoldUntilCallerGivesUp(std::unique_lock<std::mutex>& lock, const grpc::ServerContext& ctx) {
    ++heldCalls;
    changed.notify_all();
    while (!ctx.IsCancelled() && !stopping) changed.wait_for(lock, kCancelCheck);
    --heldCalls;
    changed.notify_all();
    return {grpc::StatusCode::CANCELLED, "held call given up"};
  }

  // UNAUTHENTICATED unless the call carries an accepted token. Called with mu held.
  std::optional<grpc::Status> CheckToken(const Metadata& md) {
    if (tokens.empty()) return std::nullopt;
    auto it = md.find("authorization");
    if (it != md.end()) {
      for (const auto& t : tokens) {
        if (it->second == "Bearer " + t) return std::nullopt;
      }
    }
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid access token");
  }

  // Selects the jobs for a call: up to maxJobsToActivate activatable jobs of its type, in
  // the order they became activatable, marked activated with their lock expiry. Called
  // with mu held.
  std::vector<Taken> Take(const pb::ActivateJobsRequest& req) {
    std::vector<Taken> out;
    auto q = ready.find(req.type());
    if (q == ready.end()) return out;
    while (!q->second.empty() && static_cast<int32_t>(out.size()) < req.maxjobstoactivate()) {
      const int64_t key = q->second.front();
      q->second.pop_front();
      auto it = jobs.find(key);
      if (it == jobs.end()) continue;
      Entry& e = it->second;
      e.queued = false;
      if (e.state != JobState::kActivatable) continue;
      Activate(key, e, req.worker(), req.timeout());
      out.push_back(Taken{key, e.serial});
    }
    activatedJobs += out.size();
    if (!out.empty()) changed.notify_all();
    return out;
  }

  // ActivateJobs: record the call, refuse it or wait for jobs (the long poll), take them,
  // build the messages, send them without the lock, and record how the call ended.
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const pb::ActivateJobsRequest* req,
                            grpc::ServerWriter<pb::ActivateJobsResponse>* writer) override {
    const Metadata md = CopyMetadata(ctx);
    std::unique_lock lock(mu);
    const auto record = RecordActivation(*ctx, *req, md);
    if (TakeHold(Method::kActivateJobs)) return FinishActivation(record, HoldUntilCallerGivesUp(lock, *ctx));
    if (auto refused = RefuseActivation(*req, md)) return FinishActivation(record, *refused);

    const std::vector<Taken> taken = WaitForJobs(lock, *ctx, *req);
    if (taken.empty()) {
      if (ctx->IsCancelled()) return FinishActivation(record, {grpc::StatusCode::CANCELLED, "call cancelled"});
      if (stopping) return FinishActivation(record, {grpc::StatusCode::UNAVAILABLE, "gateway stopping"});
      return FinishActivation(record, grpc::Status::OK);
    }
    std::vector<int64_t> keys;
    keys.reserve(taken.size());
    for (const auto& t : taken) keys.push_back(t.key);

    // Build the messages under the lock, send them without it.
    const auto messages = BuildMessages(taken, *req);
    auto observer = onActivate;
    lock.unlock();
    if (observer) observer(keys);
    const size_t sent = Send(*writer, messages);
    lock.lock();
    if (sent < taken.size()) {
      Requeue(taken, sent);
      return FinishActivation(record, {grpc::StatusCode::CANCELLED, "could not deliver the activated jobs"},
                              std::move(keys));
    }
    return FinishActivation(record, grpc::Status::OK, std::move(keys));
  }

  // Counts the call and, when recording, keeps its request fields; returns the record's
  // index. Called with mu held.
  std::optional<size_t> RecordActivation(const grpc::ServerContext& ctx, const pb::ActivateJobsRequest& req,
                                         const Metadata& md) {
    ++activationCount;
    if (!opts.record) {
      changed.notify_all();
      return std::nullopt;
    }
    ActivationRecord r;
    r.type = req.type();
    r.worker = req.worker();
    r.timeout = req.timeout();
    r.maxJobsToActivate = req.maxjobstoactivate();
    r.fetchVariables.assign(req.fetchvariable().begin(), req.fetchvariable().end());
    r.requestTimeout = req.requesttimeout();
    r.tenantIds.assign(req.tenantids().begin(), req.tenantids().end());
    r.metadata = md;
    r.deadline = DeadlineLeft(ctx);
    activations.push_back(std::move(r));
    changed.notify_all();
    return activations.size() - 1;
  }

  // Writes how the call ended into its record and returns its status. Called with mu held.
  grpc::Status FinishActivation(std::optional<size_t> record, grpc::Status s, std::vector<int64_t> keys = {}) {
    if (record) {
      auto& r = activations[*record];
      r.jobKeys = std::move(keys);
      r.status = static_cast<int>(s.error_code());
      r.finished = true;
    }
    changed.notify_all();
    return s;
  }

  // The status of a call that ends before it looks for jobs: a forced failure, a missing
  // token or an invalid request. Called with mu held.
  std::optional<grpc::Status> RefuseActivation(const pb::ActivateJobsRequest& req, const Metadata& md) {
    if (auto s = Injected(Method::kActivateJobs)) return s;
    if (auto s = CheckToken(md)) return s;
    if (req.type().empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "type must not be empty");
    if (req.timeout() < 1) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "timeout must be at least 1");
    if (req.maxjobstoactivate() < 1) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "maxJobsToActivate must be at least 1");
    }
    return std::nullopt;
  }

  // The long poll: takes jobs as soon as there are any, or returns none when the request's
  // time-out passes, the server stops or the caller cancels. A request time-out below 0
  // asks without waiting. Counted in pendingPolls while it waits. Called with mu held
  // through lock.
  std::vector<Taken> WaitForJobs(std::unique_lock<std::mutex>& lock, const grpc::ServerContext& ctx,
                                 const pb::ActivateJobsRequest& req) {
    const bool longPoll = req.requesttimeout() >= 0;
    const auto pollFor =
        req.requesttimeout() == 0 ? opts.defaultRequestTimeout : std::chrono::milliseconds(req.requesttimeout());
    const auto end = Steady::now() + pollFor;
    std::vector<Taken> taken;
    bool counted = false;
    for (;;) {
      const auto now = Steady::now();
      FireTimers(now);
      taken = Take(req);
      if (!taken.empty() || !longPoll || now >= end || stopping || ctx.IsCancelled()) break;
      if (!counted) {
        ++pendingPolls;
        counted = true;
        changed.notify_all();
      }
      auto wake = std::min(end, now + kCancelCheck);
      if (!timers.empty()) wake = std::min(wake, timers.top().due);
      changed.wait_until(lock, wake);
    }
    if (counted) {
      --pendingPolls;
      changed.notify_all();
    }
    return taken;
  }

  // The response messages for the taken jobs, at most jobsPerMessage jobs each. Called with
  // mu held.
  std::vector<pb::ActivateJobsResponse> BuildMessages(const std::vector<Taken>& taken,
                                                      const pb::ActivateJobsRequest& req) const {
    std::vector<pb::ActivateJobsResponse> messages;
    const size_t perMessage = opts.jobsPerMessage > 0 ? static_cast<size_t>(opts.jobsPerMessage) : taken.size();
    for (size_t i = 0; i < taken.size(); ++i) {
      if (i % perMessage == 0) messages.emplace_back();
      FillJob(*messages.back().add_jobs(), taken[i].key, jobs.at(taken[i].key), req.fetchvariable());
    }
    return messages;
  }

  static void FillJob(pb::ActivatedJob& j, int64_t key, const Entry& e, const FetchList& fetch) {
    j.set_key(key);
    j.set_type(e.job.type);
    j.set_processinstancekey(e.job.processInstanceKey);
    j.set_bpmnprocessid(e.job.bpmnProcessId);
    j.set_processdefinitionversion(e.job.processDefinitionVersion);
    j.set_processdefinitionkey(e.job.processDefinitionKey);
    j.set_elementid(e.job.elementId);
    j.set_elementinstancekey(e.job.elementInstanceKey);
    j.set_customheaders(e.job.customHeaders);
    j.set_worker(e.worker);
    j.set_retries(e.job.retries);
    j.set_deadline(e.deadlineMs);
    j.set_variables(FilterVariables(e.job.variables, fetch));
    j.set_tenantid("<default>");
  }

  // Writes the messages in order until one cannot be written; returns how many jobs went
  // out. Called without mu.
  static size_t Send(grpc::ServerWriter<pb::ActivateJobsResponse>& writer,
                     const std::vector<pb::ActivateJobsResponse>& messages) {
    size_t sent = 0;
    for (const auto& m : messages) {
      if (!writer.Write(m)) break;
      sent += static_cast<size_t>(m.jobs_size());
    }
    return sent;
  }

  // Like the real gateway: jobs from `from` on could not be delivered, so they are made
  // activatable again at once, with unchanged retries, unless something else has happened
  // to them since. Called with mu held.
  void Requeue(const std::vector<Taken>& taken, size_t from) {
    for (size_t i = from; i < taken.size(); ++i) {
      auto it = jobs.find(taken[i].key);
      if (it != jobs.end() && it->second.state == JobState::kActivated && it->second.serial == taken[i].serial) {
        MakeReady(it->first, it->second, /*push=*/false);
      }
    }
  }

  grpc::Status FailJob(grpc::ServerContext* ctx, const pb::FailJobRequest* req, pb::FailJobResponse*) override {
    FailRecord r;
    r.jobKey = req->jobkey();
    r.retries = req->retries();
    r.errorMessage = req->errormessage();
    r.retryBackOff = req->retrybackoff();
    r.variables = req->variables();
    r.metadata = CopyMetadata(ctx);
    r.deadline = DeadlineLeft(*ctx);
    std::function<void(const FailRecord&)> observer;
    grpc::Status status = [&] {
      std::unique_lock lock(mu);
      ++failCount;
      grpc::Status s = TakeHold(Method::kFailJob) ? HoldUntilCallerGivesUp(lock, *ctx) : Fail(r);
      r.status = static_cast<int>(s.error_code());
      if (opts.record) fails.push_back(r);
      observer = onFail;
      changed.notify_all();
      return s;
    }();
    if (observer) observer(r);
    return status;
  }

  // Called with mu held.
  grpc::Status Fail(const FailRecord& r) {
    if (auto s = Injected(Method::kFailJob)) return *s;
    if (auto s = CheckToken(r.metadata)) return *s;
    auto it = jobs.find(r.jobKey);
    if (it == jobs.end() || it->second.state == JobState::kCompleted) {
      return {grpc::StatusCode::NOT_FOUND,
              fmt::format("Expected to fail job with key '{}', but no such job was found", r.jobKey)};
    }
    Entry& e = it->second;
    if (e.state == JobState::kIncident) {
      return {grpc::StatusCode::FAILED_PRECONDITION,
              fmt::format("Expected to fail job with key '{}', but it is in state 'FAILED'", r.jobKey)};
    }
    e.job.retries = r.retries;
    e.errorMessage = r.errorMessage;
    if (r.retries <= 0) {
      e.state = JobState::kIncident;
      ++e.serial;
    } else if (r.retryBackOff > 0) {
      e.state = JobState::kActivatable;
      ++e.serial;
      timers.push(Timer{Steady::now() + std::chrono::milliseconds(r.retryBackOff), r.jobKey, e.serial});
    } else {
      MakeReady(r.jobKey, e, /*push=*/true);
    }
    return grpc::Status::OK;
  }

  grpc::Status CompleteJob(grpc::ServerContext* ctx, const pb::CompleteJobRequest* req,
                           pb::CompleteJobResponse*) override {
    CompleteRecord r;
    r.jobKey = req->jobkey();
    r.variables = req->variables();
    r.metadata = CopyMetadata(ctx);
    std::unique_lock lock(mu);
    ++completeCount;
    grpc::Status s = [&]() -> grpc::Status {
      if (TakeHold(Method::kCompleteJob)) return HoldUntilCallerGivesUp(lock, *ctx);
      if (auto inj = Injected(Method::kCompleteJob)) return *inj;
      if (auto auth = CheckToken(r.metadata)) return *auth;
      auto it = jobs.find(r.jobKey);
      if (it == jobs.end() || it->second.state == JobState::kCompleted) {
        return {grpc::StatusCode::NOT_FOUND,
                fmt::format("Expected to complete job with key '{}', but no such job was found", r.jobKey)};
      }
      if (it->second.state == JobState::kIncident) {
        return {grpc::StatusCode::FAILED_PRECONDITION,
                fmt::format("Expected to complete job with key '{}', but it is in state 'FAILED'", r.jobKey)};
      }
      it->second.state = JobState::kCompleted;
      ++it->second.serial;
      return grpc::Status::OK;
    }();
    r.status = static_cast<int>(s.error_code());
    if (opts.record) completes.push_back(std::move(r));
    changed.notify_all();
    return s;
  }

  grpc::Status Topology(grpc::ServerContext* ctx, const pb::TopologyRequest*, pb::TopologyResponse* resp) override {
    const Metadata md = CopyMetadata(ctx);
    {
      std::unique_lock lock(mu);
      if (TakeHold(Method::kTopology)) return HoldUntilCallerGivesUp(lock, *ctx);
      if (auto s = Injected(Method::kTopology)) return *s;
      if (auto s = CheckToken(md)) return *s;
    }
    resp->set_clustersize(1);
    resp->set_partitionscount(1);
    resp->set_replicationfactor(1);
    resp->set_gatewayversion("stand-in");
    auto* broker = resp->add_brokers();
    broker->set_nodeid(0);
    broker->set_host(opts.host);
    broker->set_port(port);
    broker->set_version("stand-in");
    auto* partition = broker->add_partitions();
    partition->set_partitionid(1);
    partition->set_role(pb::Partition::LEADER);
    partition->set_health(pb::Partition::HEALTHY);
    return grpc::Status::OK;
  }
};

// One open job stream. Its state is guarded by the stand-in's mu; gRPC's StartWrite and
// Finish are called by the stand-in's writer thread only, one write at a time.
class JobStream final : public grpc::ServerWriteReactor<pb::ActivatedJob> {
 public:
  JobStream(Gateway::Impl& gw, const pb::StreamActivatedJobsRequest& req, size_t record)
      : gw_(gw), req_(req), record_(record) {}

  const pb::StreamActivatedJobsRequest& request() const { return req_; }

  // Called with mu held.
  bool Ready() const { return !ending_ && !lost_ && outboxBytes_ < gw_.opts.streamReadyBytes; }
  // Not ending. Called with mu held.
  bool Open() const { return !ending_; }
  // The gateway lost track of the stream: it stays open and is never pushed to. Called with mu held.
  void Lose() { lost_ = true; }

  // Adds a pushed job; the writer sends it. Called with mu held.
  void Push(int64_t key, pb::ActivatedJob job) {
    outboxBytes_ += job.ByteSizeLong();
    outbox_.push_back({key, std::move(job)});
    if (!writing_) {
      writing_ = true;
      gw_.QueueWrite(this, false);
    }
  }

  // Ends the stream with status once its write in flight is done. Called with mu held.
  void End(grpc::Status status) {
    if (ending_) return;
    ending_ = true;
    status_ = std::move(status);
    DropOutbox();
    if (!writing_) gw_.QueueWrite(this, true);
  }

  // On the writer thread, without mu.
  void WriteFront() {
    const pb::ActivatedJob* front = nullptr;
    {
      std::lock_guard lock(gw_.mu);
      if (outbox_.empty()) return;
      front = &outbox_.front().second;  // stays in place until its write is done
    }
    StartWrite(front);
  }
  void FinishNow() { Finish(status_); }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(gw_.mu);
    writing_ = false;
    if (ok && !outbox_.empty()) {
      outboxBytes_ -= outbox_.front().second.ByteSizeLong();
      outbox_.pop_front();
      ++gw_.pushedJobs;
      if (record_ != kNoRecord) ++gw_.streamRecords[record_].pushed;
    }
    if (!ok && !ending_) {
      // The transport failed the write: the stream is over, and the job in it undelivered.
      ending_ = true;
      status_ = grpc::Status(grpc::StatusCode::CANCELLED, "stream broken");
    }
    if (ending_) {
      DropOutbox();
      gw_.QueueWrite(this, true);
    } else if (!outbox_.empty()) {
      writing_ = true;
      gw_.QueueWrite(this, false);
    }
    gw_.changed.notify_all();
  }

  void OnCancel() override {
    std::lock_guard lock(gw_.mu);
    End({grpc::StatusCode::CANCELLED, "stream cancelled"});
  }

  void OnDone() override {
    {
      std::lock_guard lock(gw_.mu);
      gw_.streams.remove(this);
      if (record_ != kNoRecord) {
        gw_.streamRecords[record_].open = false;
        gw_.streamRecords[record_].status = static_cast<int>(status_.error_code());
      }
      gw_.changed.notify_all();
    }
    delete this;
  }

  static constexpr size_t kNoRecord = static_cast<size_t>(-1);

 private:
  // Jobs not yet given to the transport go back to polling, as the broker takes back jobs
  // it could not push. The one in flight stays until its write is done. Called with mu held.
  void DropOutbox() {
    const size_t keep = writing_ && !outbox_.empty() ? 1 : 0;
    while (outbox_.size() > keep) {
      const auto [key, job] = std::move(outbox_.back());
      outbox_.pop_back();
      outboxBytes_ -= job.ByteSizeLong();
      auto it = gw_.jobs.find(key);
      if (it != gw_.jobs.end() && it->second.state == JobState::kActivated) {
        gw_.MakeReady(key, it->second, /*push=*/false);
      }
    }
  }

  Gateway::Impl& gw_;
  const pb::StreamActivatedJobsRequest req_;
  const size_t record_;
  std::deque<std::pair<int64_t, pb::ActivatedJob>> outbox_;  // guarded by gw_.mu
  size_t outboxBytes_ = 0;                                   // guarded by gw_.mu
  bool writing_ = false;                                     // guarded by gw_.mu: a write in flight
  bool ending_ = false;                                      // guarded by gw_.mu
  bool lost_ = false;                                        // guarded by gw_.mu
  grpc::Status status_;                                      // guarded by gw_.mu until ending_
};

bool Gateway::Impl::PushToStream(int64_t key, Entry& e) {
  for (auto it = streams.begin(); it != streams.end(); ++it) {
    JobStream* stream = *it;
    if (stream->request().type() != e.job.type || !stream->Ready()) continue;
    Activate(key, e, stream->request().worker(), stream->request().timeout());
    pb::ActivatedJob job;
    FillJob(job, key, e, stream->request().fetchvariable());
    stream->Push(key, std::move(job));
    if (onActivate) onActivate({key});
    // The next job goes to the next stream.
    streams.splice(streams.end(), streams, it);
    ++activatedJobs;
    return true;
  }
  return false;
}

void Gateway::Impl::EndStream(JobStream* stream, grpc::Status status) { stream->End(std::move(status)); }

void Gateway::Impl::QueueWrite(JobStream* stream, bool finish) {
  writerWork.emplace_back(stream, finish);
  changed.notify_all();
}

void Gateway::Impl::WriterLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    FireTimers(Steady::now());
    if (writerWork.empty()) {
      if (writerStop) return;
      auto wake = Steady::now() + kCancelCheck;
      if (!timers.empty()) wake = std::min(wake, timers.top().due);
      changed.wait_until(lock, wake);
      continue;
    }
    auto [stream, finish] = writerWork.front();
    writerWork.pop_front();
    writerBusy = true;
    lock.unlock();
    if (finish) {
      stream->FinishNow();
    } else {
      stream->WriteFront();
    }
    lock.lock();
    writerBusy = false;
    changed.notify_all();
  }
}

void Gateway::Impl::StopWriter() {
  {
    std::lock_guard lock(mu);
    writerStop = true;
    changed.notify_all();
  }
  if (writer.joinable()) writer.join();
}

grpc::ServerWriteReactor<pb::ActivatedJob>* Gateway::Impl::StreamActivatedJobs(
    grpc::CallbackServerContext* ctx, const pb::StreamActivatedJobsRequest* req) {
  const Metadata md = CopyMetadata(ctx);
  std::lock_guard lock(mu);
  size_t record = JobStream::kNoRecord;
  if (opts.record) {
    StreamRecord r;
    r.type = req->type();
    r.worker = req->worker();
    r.timeout = req->timeout();
    r.fetchVariables.assign(req->fetchvariable().begin(), req->fetchvariable().end());
    r.tenantIds.assign(req->tenantids().begin(), req->tenantids().end());
    r.metadata = md;
    streamRecords.push_back(std::move(r));
    record = streamRecords.size() - 1;
  }
  auto* stream = new JobStream(*this, *req, record);
  std::optional<grpc::Status> refused = Injected(Method::kStreamActivatedJobs);
  if (!refused) refused = CheckToken(md);
  if (!refused && req->type().empty()) {
    refused = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "type must not be empty");
  }
  if (!refused && req->timeout() < 1) {
    refused = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "timeout must be at least 1");
  }
  if (!refused && stopping) refused = grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway stopping");
  if (refused) {
    stream->End(*refused);
  } else {
    streams.push_back(stream);
    // Headers now, as a stream that is open but has nothing to push yet.
    stream->StartSendInitialMetadata();
  }
  changed.notify_all();
  return stream;
}

Gateway::Gateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Gateway::~Gateway() { Stop(); }

errors::Result<std::unique_ptr<Gateway>> Gateway::Start(Options opts) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  impl->tokens = impl->opts.acceptedTokens;
  {
    std::lock_guard life(impl->lifeMu);
    if (auto err = impl->Serve(impl->opts.port)) return {nullptr, err};
  }
  return {std::unique_ptr<Gateway>(new Gateway(std::move(impl))), {}};
}

int Gateway::port() const { return impl_->port; }

std::string Gateway::address() const { return fmt::format("{}:{}", impl_->opts.host, impl_->port); }

void Gateway::Stop() { impl_->Shutdown(); }

errors::Error Gateway::Restart() {
  std::lock_guard life(impl_->lifeMu);
  if (impl_->server) return {};
  return impl_->Serve(impl_->port);
}

bool Gateway::Running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running;
}

int64_t Gateway::AddJob(Job job) { return AddJobs({std::move(job)}).front(); }

std::vector<int64_t> Gateway::AddJobs(std::vector<Job> add) {
  std::vector<int64_t> keys;
  keys.reserve(add.size());
  std::lock_guard lock(impl_->mu);
  for (auto& job : add) {
    if (job.key == 0) job.key = impl_->nextKey++;
    if (job.processInstanceKey == 0) job.processInstanceKey = impl_->nextInstance++;
    if (job.elementInstanceKey == 0) job.elementInstanceKey = job.key - 1;
    const int64_t key = job.key;
    Entry& e = impl_->jobs[key];
    e = Entry{};
    e.job = std::move(job);
    impl_->MakeReady(key, e, /*push=*/true);
    keys.push_back(key);
  }
  return keys;
}

std::optional<JobInfo> Gateway::GetJob(int64_t key) const {
  std::lock_guard lock(impl_->mu);
  impl_->FireTimers(Steady::now());
  auto it = impl_->jobs.find(key);
  if (it == impl_->jobs.end()) return std::nullopt;
  const Entry& e = it->second;
  return JobInfo{e.job, e.state, e.activations, e.worker, e.deadlineMs, e.errorMessage};
}

bool Gateway::CompleteJob(int64_t key) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->jobs.find(key);
  if (it == impl_->jobs.end()) return false;
  Entry& e = it->second;
  if (e.state == JobState::kCompleted || e.state == JobState::kIncident) return false;
  e.state = JobState::kCompleted;
  ++e.serial;  // its timers and queue place come to nothing
  impl_->changed.notify_all();
  return true;
}

size_t Gateway::CountJobs(const std::string& type, JobState state) const {
  std::lock_guard lock(impl_->mu);
  impl_->FireTimers(Steady::now());
  size_t n = 0;
  for (const auto& [key, e] : impl_->jobs) {
    if (e.job.type == type && e.state == state) ++n;
  }
  return n;
}

void Gateway::FailNextCalls(Method method, int n, int code, std::string message) {
  if (n <= 0) return;
  std::lock_guard lock(impl_->mu);
  impl_->injections.push_back(Injection{method, n, code, std::move(message)});
}

void Gateway::HoldNextCalls(Method method, int n) {
  if (n <= 0) return;
  std::lock_guard lock(impl_->mu);
  impl_->holds.push_back(Hold{method, n});
}

int Gateway::HeldCalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heldCalls;
}

int Gateway::PendingHolds(Method method) const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const Hold& h : impl_->holds) n += h.method == method ? h.remaining : 0;
  return n;
}

int Gateway::PendingFailures(Method method) const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const Injection& i : impl_->injections) n += i.method == method ? i.remaining : 0;
  return n;
}

void Gateway::SetAcceptedTokens(std::vector<std::string> tokens) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens = std::move(tokens);
}

void Gateway::CloseStreams(int code, std::string message) {
  std::lock_guard lock(impl_->mu);
  for (JobStream* stream : impl_->streams) {
    Impl::EndStream(stream, grpc::Status(static_cast<grpc::StatusCode>(code), message));
  }
  impl_->changed.notify_all();
}

void Gateway::LoseStreams() {
  std::lock_guard lock(impl_->mu);
  for (JobStream* stream : impl_->streams) stream->Lose();
}

size_t Gateway::OpenStreams(const std::string& type) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const JobStream* stream : impl_->streams) {
    if (stream->Open() && (type.empty() || stream->request().type() == type)) ++n;
  }
  return n;
}

size_t Gateway::PushedJobCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pushedJobs;
}

std::vector<StreamRecord> Gateway::Streams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->streamRecords;
}

std::vector<UpdateTimeoutRecord> Gateway::TimeoutUpdates() const {
  std::lock_guard lock(impl_->mu);
  return impl_->timeoutUpdates;
}

std::vector<ActivationRecord> Gateway::Activations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->activations;
}

std::vector<FailRecord> Gateway::Fails() const {
  std::lock_guard lock(impl_->mu);
  return impl_->fails;
}

std::vector<CompleteRecord> Gateway::Completes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->completes;
}

size_t Gateway::ActivationCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->activationCount;
}

size_t Gateway::FailCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failCount;
}

size_t Gateway::CompleteCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->completeCount;
}

size_t Gateway::ActivatedJobCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->activatedJobs;
}

int Gateway::PendingLongPolls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pendingPolls;
}

void Gateway::OnFail(std::function<void(const FailRecord&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->onFail = std::move(observer);
}

void Gateway::OnActivate(std::function<void(const std::vector<int64_t>&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->onActivate = std::move(observer);
}

size_t Gateway::ExpireActivations() { return ExpireActivations(std::numeric_limits<size_t>::max()); }

size_t Gateway::ExpireActivations(size_t limit) {
  std::lock_guard lock(impl_->mu);
  std::vector<std::pair<int, int64_t>> activated;  // activations, key
  for (const auto& [key, e] : impl_->jobs) {
    if (e.state == JobState::kActivated) activated.emplace_back(e.activations, key);
  }
  const size_t n = std::min(limit, activated.size());
  std::partial_sort(activated.begin(), activated.begin() + static_cast<std::ptrdiff_t>(n), activated.end());
  for (size_t i = 0; i < n; ++i) {
    impl_->MakeReady(activated[i].second, impl_->jobs.at(activated[i].second), /*push=*/false);
  }
  return n;
}

bool Gateway::WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) const {
  const auto end = Steady::now() + timeout;
  for (;;) {
    if (cond()) return true;
    const auto now = Steady::now();
    if (now >= end) return false;
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait_until(lock, std::min(end, now + std::chrono::milliseconds(10)));
  }
}

}  // namespace vantrel::testing::gateway
