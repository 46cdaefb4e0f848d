/*
 * Builds a gateway client in stages (settings, channel, optional token source) and returns at the
 * first one that fails. The client takes over the channel and token source, and the returned
 * cleanup closes it. Failing a job is separate: it turns an activated job into one command for
 * whichever JobClient the caller passes.
 */
#include "service/init/zeebe/zeebe.h"

#include <cstdlib>
#include <limits>

#include "service/init/zeebe/channel.h"
#include "service/init/zeebe/client.h"
#include "service/init/zeebe/message_cap.h"
#include "service/logger/entry.h"
#include "service/init/zeebe/oauth.h"
#include "service/init/zeebe/settings.h"

namespace vantrel::zeebe {

namespace {
// How long the cleanup waits for cancelled calls to return before giving up on them.
constexpr std::chrono::milliseconds kCloseGrace{5000};
}  // namespace

Environment Environment::Process() {
  Environment env;
  env.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Only an unset variable gives nullopt; one set to nothing gives an empty string.
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.now = timex::OrSystemClock({});
  return env;
}

NewZeebeResult NewZeebe(const config::Zeebe& cfg) { return NewZeebe(cfg, Environment::Process()); }

NewZeebeResult NewZeebe(const config::Zeebe& cfg, const Environment& env) {
  auto settings = ResolveSettings(cfg, env);
  if (settings.err) return {nullptr, nullptr, settings.err};
  auto channel = MakeChannel(settings.value);
  if (channel.err) return {nullptr, nullptr, channel.err};

  std::shared_ptr<TokenSource> tokens;
  if (settings.value.oauth) {
    tokens = std::make_shared<TokenSource>(*settings.value.oauth, timex::OrSystemClock(env.now));
    if (settings.value.plaintext) {
      logger::WithContext().Warnf("the gateway connection is plaintext: OAuth access tokens are sent unencrypted");
    }
  }
  auto client = GatewayClient::Make(std::move(channel.value), std::move(tokens));
  // The lambda shares ownership, so the client outlives the caller's own pointer; a close error
  // can only be logged, as cleanup returns nothing.
  auto cleanup = [client] {
    if (auto err = client->Close(kCloseGrace)) logger::Errorf("zb close error: %s", err.message());
  };
  return {client, cleanup, {}};
}

errors::Error FailJobWithMessage(const context::Context& ctx, JobClient& client, const ActivatedJob& job,
                                 std::string message, std::chrono::milliseconds retryBackOff) {
  FailJobCommand cmd;
  cmd.jobKey = job.key;
  // 3 retries become 2 and 0 becomes -1; the lowest int32_t stays as it is, since subtracting from
  // it would overflow.
  cmd.retries = job.retries == std::numeric_limits<int32_t>::min() ? job.retries : job.retries - 1;
  cmd.errorMessage = message.size() <= kMaxFailMessageBytes ? std::move(message) : CapMessage(message);
  cmd.retryBackOff = retryBackOff;
  // The prefix puts the job key before the status text, as in "fail job 77: CANCELLED".
  if (auto err = client.SendFailJob(ctx, cmd)) return errors::Prefix(fmt::format("fail job {}", job.key), err);
  return {};
}

}  // namespace vantrel::zeebe
