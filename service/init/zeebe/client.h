#pragma once

#include <chrono>
#include <memory>

#include "service/init/zeebe/activator.h"
#include "service/init/zeebe/oauth.h"
#include "service/init/zeebe/zeebe.h"

namespace grpc {
class Channel;
}

namespace vantrel::zeebe {

// How long the gateway has to answer a command (every call but the long poll), counted from
// when the call goes out; the caller's context may end it sooner. A gateway that accepts a
// call and never answers must not hold a handler thread: the gateway clients give a command
// the same 10 s. A token fetch before the call has its own bound (ZEEBE_AUTH_REQUEST_TIMEOUT).
inline constexpr std::chrono::milliseconds kCommandTimeout{10000};

// The gateway client over one gRPC channel. Calls from any thread; Close cancels the calls
// in flight and lets go of the channel.
class GatewayClient : public Client, public JobActivator, public std::enable_shared_from_this<GatewayClient> {
 public:
  // tokens may be null (no OAuth). commandTimeout bounds each command (kCommandTimeout).
  static std::shared_ptr<GatewayClient> Make(std::shared_ptr<grpc::Channel> channel,
                                             std::shared_ptr<TokenSource> tokens,
                                             std::chrono::milliseconds commandTimeout = kCommandTimeout);
  ~GatewayClient() override;

  errors::Error SendFailJob(const context::Context& ctx, const FailJobCommand& cmd) override;
  errors::Error SendUpdateJobTimeout(const context::Context& ctx, int64_t jobKey,
                                     std::chrono::milliseconds timeout) override;
  JobWorkerBuilder NewJobWorker() override;
  bool ChannelReady() const override;
  CallStatus ActivateJobs(const ActivationRequest& request, std::chrono::milliseconds deadline,
                          const context::Context& ctx,
                          const std::function<void(std::vector<ActivatedJob>&&)>& onBatch) override;
  CallStatus StreamJobs(const StreamRequest& request, const context::Context& ctx, const std::function<void()>& onOpen,
                        const std::function<bool()>& waitForRoom,
                        const std::function<void(ActivatedJob&&)>& onJob) override;
  bool Closed() const override;

  // Cancels the calls in flight, waits up to grace for them to end and drops the channel.
  // The error says what was still running.
  errors::Error Close(std::chrono::milliseconds grace);

  struct State;  // defined in client.cpp

 private:
  // Sends one unary command with the command deadline (or ctx's sooner one), cancelled with
  // ctx, its token refreshed once on UNAUTHENTICATED.
  template <class Request, class Response, class Start>
  errors::Error SendCommand(const context::Context& ctx, const Request& req, Start start);

  explicit GatewayClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::zeebe
