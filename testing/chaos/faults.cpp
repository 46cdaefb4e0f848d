/*
 * Holds the table of faults and brings them about one at a time in the running world. DrawFrom
 * makes an event from a seeded generator, and Run hands it to the handler of the kind's target,
 * which starts the fault, waits and ends it. Handlers choose their branch by the kind's name, so a
 * name in the table and the text compared in its handler must change together. What goes wrong is
 * written into the event's error for the caller to read.
 */
#include "testing/chaos/faults.h"

#include <fmt/format.h>

#include <thread>

namespace vantrel::testing::chaos {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using net::FaultRelay;

// Status numbers as gRPC defines them, handed to the gateway as plain integers.
constexpr int kUnavailable = 14;
constexpr int kResourceExhausted = 8;

// Waits for cond, looking every 50 ms, at most bound.
template <class Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds bound) {
  // The condition is tested before the deadline, so one that already holds succeeds without a
  // sleep. The wait can overrun the bound by one 50 ms sleep and the time cond itself takes.
  const auto deadline = Clock::now() + bound;
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Gives the cluster's state as this node sees it. A command that fails counts as not ok, so a
// caller that polls simply asks again.
bool ClusterOk(redis::RedisServer& node) {
  const auto info = node.Command({"CLUSTER", "INFO"});
  return info.ok && info.text.find("cluster_state:ok") != std::string::npos;
}

// The running masters, by node index.
std::vector<size_t> Masters(redis::RedisCluster& cluster) {
  std::vector<size_t> out;
  for (size_t i = 0; i < cluster.size(); ++i) {
    if (!cluster.node(i).running()) continue;
    const auto role = cluster.node(i).Command({"ROLE"});
    // rfind from position 0 can match only at the very start, which makes this a starts-with test;
    // ROLE replies with the role first.
    if (role.ok && role.text.rfind("master", 0) == 0) out.push_back(i);
  }
  return out;
}

}  // namespace

const char* TargetName(Target target) {
  switch (target) {
    case Target::kGateway:
      return "gateway";
    case Target::kPlatform:
      return "platform";
    case Target::kRedis:
      return "redis";
    case Target::kWorker:
      return "worker";
  }
  // Reached only by a value outside the enum. With no default case, a compiler can warn when a new
  // target is left out of the switch.
  return "?";
}

const std::vector<FaultKind>& FaultTable() {
  // Built on the first call and kept, so references to it stay valid. An event stores its kind as
  // an index into this table, and the draw takes the remainder by its size: adding, removing or
  // moving a row changes what a given seed produces.
  static const std::vector<FaultKind> table = {
      {"gateway-restart", Target::kGateway, 0ms, 0ms, "the gateway stops (GOAWAY) and starts again at once"},
      {"gateway-down", Target::kGateway, 5000ms, 40000ms, "the gateway is away, then back on the same port"},
      {"streams-end-ok", Target::kGateway, 0ms, 0ms, "every job stream ends with OK"},
      {"streams-end-unavailable", Target::kGateway, 0ms, 0ms, "every job stream ends with UNAVAILABLE"},
      {"streams-lost", Target::kGateway, 0ms, 0ms, "every job stream stays open and carries nothing more"},
      {"token-rotation", Target::kGateway, 1000ms, 5000ms,
       "every call is refused UNAUTHENTICATED, then only new tokens are taken"},
      {"activation-exhausted", Target::kGateway, 0ms, 0ms,
       "the next 3 to 12 polls end RESOURCE_EXHAUSTED; it lasts until the last of them"},
      {"commands-held", Target::kGateway, 0ms, 0ms,
       "the next 5 to 14 FailJob and UpdateJobTimeout calls are never answered; it lasts until the "
       "fail commands are given up"},
      {"platform-5xx", Target::kPlatform, 1000ms, 4000ms, "every request is answered 500"},
      {"platform-slow", Target::kPlatform, 2000ms, 5000ms, "answers come later than API.Timeout"},
      {"platform-reset-after-request", Target::kPlatform, 1000ms, 3000ms,
       "the platform acts on each request, and its connection is reset before the answer"},
      {"platform-reset-mid-answer", Target::kPlatform, 1000ms, 3000ms,
       "the platform acts on each request, and its connection is reset halfway into the answer"},
      {"platform-refused", Target::kPlatform, 1000ms, 5000ms, "the platform's port refuses connections"},
      {"nginx-reload", Target::kPlatform, 0ms, 0ms, "nginx in front of the platform reloads"},
      {"redis-master-paused", Target::kRedis, 3000ms, 3000ms, "the master holding the tokens stops (SIGSTOP)"},
      {"redis-failover", Target::kRedis, 0ms, 0ms,
       "the master holding the tokens is killed, its replica takes over, and it comes back as a replica"},
      {"redis-slot-migrated", Target::kRedis, 0ms, 0ms, "the tokens' slot moves to another master"},
      {"worker-sigterm", Target::kWorker, 0ms, 0ms, "a worker is stopped (SIGTERM) and started again"},
      {"worker-sigkill", Target::kWorker, 0ms, 0ms, "a worker is killed (SIGKILL) and started again"},
  };
  return table;
}

// Touches no world, so the sequence of events follows from the generator alone. A kind of fixed
// length takes two numbers from it and one with a range takes three; giving a fixed kind a range
// therefore shifts every later draw of the same seed.
FaultEvent Injector::DrawFrom(std::mt19937_64& rng) {
  FaultEvent e;
  e.kind = static_cast<size_t>(rng() % FaultTable().size());
  const FaultKind& k = FaultTable()[e.kind];
  const auto span = (k.maxLength - k.minLength).count();
  // The + 1 makes the longest length possible. For gateway-down the span is 35000, so the
  // remainder by 35001 is 0 to 35000 and the length 5000 to 40000 ms.
  e.length = k.minLength + std::chrono::milliseconds(span > 0 ? static_cast<long>(rng() % (span + 1)) : 0);
  e.choice = rng();
  return e;
}

void Injector::Run(FaultEvent& e) {
  e.start = Clock::now();
  switch (FaultTable()[e.kind].target) {
    case Target::kGateway:
      Gateway(e);
      break;
    case Target::kPlatform:
      Platform(e);
      break;
    case Target::kRedis:
      Redis(e);
      break;
    case Target::kWorker:
      Worker(e);
      break;
  }
  // Taken after the handler returns, so the event's time includes restarts and recovery, not just
  // its drawn length.
  e.end = Clock::now();
}

void Injector::Gateway(FaultEvent& e) {
  gateway::Gateway& gw = world_.gateway();
  const std::string name = FaultTable()[e.kind].name;
  if (name == "gateway-restart" || name == "gateway-down") {
    gw.Stop();
    // Both kinds share this branch: gateway-restart has length 0, so it goes straight on to the
    // restart.
    std::this_thread::sleep_for(e.length);
    if (auto err = gw.Restart()) e.error = "restart: " + err.message();
  } else if (name == "streams-end-ok") {
    gw.CloseStreams(0, "");
  } else if (name == "streams-end-unavailable") {
    gw.CloseStreams(kUnavailable, "the gateway ends the stream");
  } else if (name == "streams-lost") {
    gw.LoseStreams();
  } else if (name == "token-rotation") {
    world_.RefuseAllTokens();
    std::this_thread::sleep_for(e.length);
    world_.RotateTokens();
  } else if (name == "activation-exhausted") {
    // Gives 3 to 12, as the table's text says: a choice of 27 leaves 7 and makes 10 polls.
    const int n = 3 + static_cast<int>(e.choice % 10);
    e.detail = fmt::format("{} polls", n);
    gw.FailNextCalls(gateway::Method::kActivateJobs, n, kResourceExhausted, "broker backpressure");
    // The gateway refuses until the last of them: the fault ends there, not when it was set.
    if (!WaitFor([&] { return gw.PendingFailures(gateway::Method::kActivateJobs) == 0; }, 60s)) {
      e.error = "the refused polls were not all made within 60 s";
    }
  } else if (name == "commands-held") {
    // Gives 5 to 14; a choice of 27 makes 12 of each.
    const int n = 5 + static_cast<int>(e.choice % 10);
    e.detail = fmt::format("{} of each", n);
    gw.HoldNextCalls(gateway::Method::kFailJob, n);
    gw.HoldNextCalls(gateway::Method::kUpdateJobTimeout, n);
    // The fault lasts until its fail commands have been held and given up by the workers (at
    // their command deadline); the time-out updates wait for the next stop with hand-back.
    if (!WaitFor([&] { return gw.PendingHolds(gateway::Method::kFailJob) == 0 && gw.HeldCalls() == 0; }, 60s)) {
      e.error = "the held fail commands were not given up within 60 s";
    }
  }
}

void Injector::Platform(FaultEvent& e) {
  FaultRelay& relay = world_.relay();
  const std::string name = FaultTable()[e.kind].name;
  if (name == "nginx-reload") {
    // The reload has no length and does not involve the relay, so it returns before the shared
    // wait below.
    if (!world_.nginx().Reload()) e.error = "nginx is not running";
    return;
  }
  if (name == "platform-refused") {
    // Refused connections need the port itself closed, which no relay mode does here, so this kind
    // stops the relay and must listen again afterwards.
    relay.Stop();
    std::this_thread::sleep_for(e.length);
    if (!relay.Listen()) e.error = "the relay cannot listen again";
    return;
  }
  if (name == "platform-5xx") {
    relay.SetMode(FaultRelay::Mode::kError);
  } else if (name == "platform-slow") {
    // One second beyond the client's own time-out, so that the client gives up before the answer
    // comes.
    relay.SetMode(FaultRelay::Mode::kHold, world_.options().apiTimeout + 1s);
  } else if (name == "platform-reset-after-request") {
    relay.SetMode(FaultRelay::Mode::kResetAfterRequest);
  } else if (name == "platform-reset-mid-answer") {
    relay.SetMode(FaultRelay::Mode::kResetMidAnswer);
  }
  // The kinds that work through a relay mode share this ending: the mode stays for the drawn
  // length, then traffic passes again.
  std::this_thread::sleep_for(e.length);
  relay.SetMode(FaultRelay::Mode::kPass);
}

void Injector::Redis(FaultEvent& e) {
  redis::RedisCluster& cluster = world_.redis();
  const std::string name = FaultTable()[e.kind].name;
  // Looked up anew for each fault, since an earlier failover or migration may have moved the slot
  // to another node.
  const int owner = cluster.NodeOfSlot(world_.TokenSlot());
  if (owner < 0) {
    e.error = "no node serves the tokens' slot";
    return;
  }
  redis::RedisServer& node = cluster.node(static_cast<size_t>(owner));
  e.detail = fmt::format("node {}", owner);
  if (name == "redis-master-paused") {
    node.Pause();
    std::this_thread::sleep_for(e.length);
    node.Resume();
  } else if (name == "redis-failover") {
    node.Stop();
    const bool promoted = WaitFor(
        [&] {
          // The negative result for a slot without a node must be ruled out before the cast to
          // size_t. A new owner alone is not enough: it must also report the cluster as ok.
          const int now = cluster.NodeOfSlot(world_.TokenSlot());
          return now >= 0 && now != owner && ClusterOk(cluster.node(static_cast<size_t>(now)));
        },
        30s);
    if (!promoted) e.error = "no replica took over within 30 s";
    // The old master is started even when no replica took over, so the cluster gets its node back
    // either way. Both errors may be noted, joined by "; ".
    if (!node.Restart()) e.error += (e.error.empty() ? "" : "; ") + std::string("the old master did not come back");
  } else if (name == "redis-slot-migrated") {
    std::vector<size_t> others;
    // The owner is left out, because moving the slot to the node that already has it would be no
    // fault.
    for (size_t m : Masters(cluster)) {
      if (m != static_cast<size_t>(owner)) others.push_back(m);
    }
    if (others.empty()) {
      e.error = "no other master";
      return;
    }
    // With node 1 as owner and others {0, 2}, a choice of 27 gives index 1, which is node 2.
    const size_t to = others[e.choice % others.size()];
    e.detail = fmt::format("node {} to node {}", owner, to);
    e.error = cluster.MigrateSlot(world_.TokenSlot(), to);
  }
  // Whatever happened, the run goes on only with a whole cluster.
  if (!cluster.WaitOk(30)) e.error += (e.error.empty() ? "" : "; ") + std::string("the cluster is not ok");
}

void Injector::Worker(FaultEvent& e) {
  auto& workers = world_.workers();
  // The remainder needs at least one worker; with none it would divide by zero.
  WorkerProcess& w = *workers[e.choice % workers.size()];
  e.detail = w.name();
  // One side is made a std::string so that the text is compared, not two pointers.
  if (FaultTable()[e.kind].name == std::string("worker-sigterm")) {
    // Only the SIGTERM stop leaves a record in the event; a kill gives the worker no chance to
    // shut down in order.
    e.stops.push_back(w.Stop(World::kStopBound));
  } else {
    w.Kill();
  }
  // Runs after either kind of stop, so the number of workers stays the same for the next fault. An
  // empty text from Start means success.
  if (auto err = w.Start(world_.options().binary, World::kStartBound); !err.empty()) e.error = err;
}

}  // namespace vantrel::testing::chaos
