/*
 * Builds a test environment on loopback in dependency order, each server's address feeding
 * whatever starts after it, then launches the worker processes against it. An error travels as a
 * string: the first non-empty one ends the start-up and undoes what is already running. Workers
 * learn their surroundings from a JSON file and environment variables. During the run, the
 * gateway's accepted tokens can be swapped to force refusals and refreshes.
 */
#include "testing/chaos/world.h"

#include <fmt/format.h>

#include <utility>

#include "testing/process/server_process.h"

namespace vantrel::testing::chaos {
namespace {

// Tokens the gateway takes after a rotation: the next this many handed out.
constexpr int kTokenWindow = 2000;

// TokensFrom(8) yields tok-8 to tok-2007. The gateway compares whole strings, so a token past the
// window is refused.
std::vector<std::string> TokensFrom(int first) {
  std::vector<std::string> out;
  out.reserve(kTokenWindow);
  for (int i = first; i < first + kTokenWindow; ++i) out.push_back("tok-" + std::to_string(i));
  return out;
}

// Nothing is escaped, so items must be free of quotes and backslashes. An empty list gives [].
std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

}  // namespace

// error must not be null; success leaves it empty. On failure the half-built world is destroyed
// here, which kills the workers already started.
std::unique_ptr<World> World::Start(const WorldOptions& opts, std::string* error) {
  std::unique_ptr<World> world(new World());
  world->opts_ = opts;
  *error = world->StartAll();
  if (!error->empty()) return nullptr;
  return world;
}

// Runs before the members are destroyed, so the workers are killed while their servers still
// exist.
World::~World() {
  for (auto& w : workers_) w->Kill();
}

std::string World::StartAll() {
  // A short node time-out, so a replica takes over from a killed master within seconds.
  redis_ = std::make_unique<redis::RedisCluster>(redis::ClusterOptions{3, 1, "", 1000});
  if (!redis_->ok()) return "redis cluster: " + redis_->error();
  // All projects are fields of the one hash authToken, so a single slot, and one master, holds
  // every token.
  const auto slot = redis_->node(0).Command({"CLUSTER", "KEYSLOT", "authToken"});
  if (!slot.ok) return "CLUSTER KEYSLOT: " + slot.text;
  tokenSlot_ = std::stoi(slot.text);

  auto platform = platform::FakePlatform::Start();
  if (platform.err) return "platform stand-in: " + platform.err.message();
  platform_ = std::move(platform.value);
  // A cluster node redirects commands for slots it does not serve, so the writes below go straight
  // to the owner.
  const int owner = redis_->NodeOfSlot(tokenSlot_);
  if (owner < 0) return "no node serves the token slot";
  for (int i = 0; i < opts_.projects; ++i) {
    const std::string project = Project(i);
    // Expired: every platform request of the workers reads its token from Redis again, so
    // every Redis fault meets the jobs of the moment.
    const std::string token = fmt::format(R"({{"tokenType":"Bearer","accessToken":"tok-{}","expiresAt":1}})", project);
    const auto set = redis_->node(static_cast<size_t>(owner)).Command({"HSET", "authToken", project, token});
    if (!set.ok) return "HSET: " + set.text;
    platform_->ExpectAuthorization(project, "Bearer tok-" + project);
    platform_->PutSystemVariable(project, "limit", "42");
    platform_->PutRecord("user", "u" + std::to_string(i + 1),
                         fmt::format(R"({{"id":"u{}","name":"approver {}"}})", i + 1, i + 1));
  }

  relay_ = std::make_unique<net::FaultRelay>(platform_->server().port());
  if (!relay_->Listen()) return "relay: cannot listen";
  // Upstream keepalive needs HTTP/1.1 and an emptied Connection header. Doubled braces are fmt's
  // escape for single ones.
  nginx_ = std::make_unique<nginx::Nginx>(
      fmt::format("upstream platform {{ server {}; keepalive 16; }}\n"
                  "server {{ listen 127.0.0.1:@PORT@; location / {{ proxy_pass http://platform; "
                  "proxy_http_version 1.1; proxy_set_header Connection \"\"; proxy_read_timeout 30s; }} }}",
                  relay_->host()),
      nginx::Nginx::Processes::kMasterAndWorker);
  if (!nginx_->ok()) return "nginx: " + nginx_->error();

  tokens_ = std::make_unique<gateway::TokenServer>();
  gateway::Options gopts;
  gopts.acceptedTokens = TokensFrom(1);
  // The gateway still counts calls but keeps no record of each, so memory does not grow with the
  // run.
  gopts.record = false;
  gopts.activationTimeoutCap = opts_.activationCap;
  auto gw = gateway::Gateway::Start(gopts);
  if (gw.err) return "gateway stand-in: " + gw.err.message();
  gateway_ = std::move(gw.value);

  struct Kind {
    std::string name;
    bool stream;
    std::string apiHost;
  };
  // A relay fault can reach all three workers, an nginx fault only stream-2.
  const std::vector<Kind> kinds = {
      {"stream-1", true, relay_->host()}, {"stream-2", true, nginx_->addr()}, {"poll", false, relay_->host()}};
  for (const auto& k : kinds) {
    WorkerSpec spec;
    spec.name = k.name;
    spec.configPath = WriteWorkerConfig(k.name, k.apiHost);
    spec.metricsPort = process::FreePort();
    spec.env = {{"VANTREL_METRICS_ADDRESS", "127.0.0.1:" + std::to_string(spec.metricsPort)},
                {"ZEEBE_CLIENT_ID", "vantrel"},
                {"ZEEBE_CLIENT_SECRET", "chaos-secret"},
                {"ZEEBE_AUTHORIZATION_SERVER_URL", tokens_->url()},
                {"no_proxy", "127.0.0.1,localhost"},
                {"NO_PROXY", "127.0.0.1,localhost"}};
    if (k.stream) {
      spec.env["VANTREL_JOB_STREAM"] = "1";
      spec.env["VANTREL_HAND_BACK"] = "1";
    }
    if (!opts_.retryBackOff.empty()) spec.env["VANTREL_RETRY_BACKOFF"] = opts_.retryBackOff;
    // Stored before Start, so the destructor also kills a worker whose start fails.
    workers_.push_back(std::make_unique<WorkerProcess>(std::move(spec)));
    if (auto err = workers_.back()->Start(opts_.binary, kStartBound); !err.empty()) return err;
  }
  return {};
}

// Needs redis_ and gateway_ already running. The name is the directory, so workers do not
// overwrite each other's file.
std::string World::WriteWorkerConfig(const std::string& name, const std::string& apiHost) const {
  const std::string config = fmt::format(
      R"({{"RunMode":"release","FlowTypeName":"approve","Log":{{"Level":4,"Format":"text","Output":"stderr"}},)"
      R"("Zeebe":{{"GatewayAddress":"{}","UsePlaintextConnection":true}},)"
      R"("Redis":{{"Type":"cluster","Addrs":{}}},)"
      R"("API":{{"Host":"{}","Timeout":{}}}}})",
      gateway_->address(), JsonList(redis_->addrs()), apiHost, opts_.apiTimeout.count());
  return dir_.Write(name + "/vantrel.json", config);
}

// An empty list would switch the gateway's token check off, hence an entry that matches no issued
// token.
void World::RefuseAllTokens() { gateway_->SetAcceptedTokens({"none while the key rotates"}); }

// With 7 tokens issued, the window starts at tok-8, so tokens fetched during the refusal are
// refused too.
void World::RotateTokens() { gateway_->SetAcceptedTokens(TokensFrom(tokens_->Issued() + 1)); }

}  // namespace vantrel::testing::chaos
