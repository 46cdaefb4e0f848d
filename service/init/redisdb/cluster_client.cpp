/*
 * Sends commands to the nodes of a Redis Cluster and follows them when slots move. Do and plain
 * Pipeline calls go through RunBatch, which works in rounds: it groups the pending commands by
 * node, runs each group and carries redirected or retryable commands into the next round. A
 * transactional Pipeline goes through RunTx, which sends everything to one node. Both take an
 * address from Owner or from an earlier redirect, then a Node from NodeAt. They read Generation
 * before routing and pass it to Refresh, so a map already replaced meanwhile is not read again.
 * Where both locks are held, refresh_mu_ comes before mu_.
 */
#include "service/init/redisdb/cluster_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "service/errors/errors.h"
#include "service/init/redisdb/transaction.h"

namespace vantrel::redisdb {
namespace {

// n must be at least 1, since n - 1 wraps for 0. Owner can pass masters.size() because Refresh
// never stores a map without masters. The generator is per thread, so no lock is needed.
size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

std::string HostOf(const std::string& addr) {
  auto at = ParseAddr(addr);
  return at.ok() ? at.value.host : std::string();
}

Reply ErrorReply(const errors::Error& err) { return Reply{Reply::Kind::Error, err.message(), 0, {}}; }

// A slot no master serves is the Cluster being down for its keys, not a wrong command.
errors::Error NoNodeServes(int slot) {
  return errors::TransportError(fmt::format("redis: no node serves slot {}", slot));
}

}  // namespace

ClusterClient::ClusterClient(ClusterOptions opts)
    : opts_(std::move(opts)),
      backoff_(RetryBackoff(opts_.minBackoff, opts_.maxBackoff)),
      sweeper_(opts_.sweepInterval, [this] {
        // The sweep copies the pointers under mu_ and calls the pools after releasing it, so
        // routing is not held up. The copies keep each Node alive even if Close empties nodes_
        // meanwhile.
        std::vector<std::shared_ptr<Node>> nodes;
        {
          std::lock_guard lock(mu_);
          for (auto& [addr, node] : nodes_) nodes.push_back(node);
        }
        for (auto& node : nodes) node->pool().CloseIdle();
      }) {}

ClusterClient::~ClusterClient() { sweeper_.Stop(); }

uint64_t ClusterClient::Generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

// Only looks up: unlike NodeAt it makes no Node, and it gives null for an unknown address and for
// any address after Close.
std::shared_ptr<Node> ClusterClient::FindNode(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(addr);
  return it == nodes_.end() ? nullptr : it->second;
}

errors::Result<std::shared_ptr<Node>> ClusterClient::NodeAt(const std::string& addr) {
  // Lookup and insertion share one hold of mu_, so two threads cannot make two Nodes for one
  // address. The closed_ check keeps nodes_ from filling again after Close has emptied it.
  std::lock_guard lock(mu_);
  if (closed_) return {nullptr, ErrClosed()};
  auto it = nodes_.find(addr);
  if (it != nodes_.end()) return {it->second, {}};
  auto at = ParseAddr(addr);
  if (!at.ok()) return {nullptr, at.err};
  // Each node is asked once per attempt: the retries are the Cluster's, not the node's.
  RetryOptions once;
  once.maxRetries = 0;
  auto node = std::make_shared<Node>(at.value, opts_.conn, opts_.pool, once);
  nodes_.emplace(addr, node);
  return {node, {}};
}

errors::Error ClusterClient::Refresh(const context::Context& ctx, uint64_t seen) {
  std::lock_guard refreshing(refresh_mu_);
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    // Two threads that both saw generation 4 and got MOVED arrive here in turn: the first reloads
    // and makes it 5, the second finds 5 != 4 and returns at once.
    if (generation_ != seen && map_) return {};
    if (map_) candidates = map_->masters;
  }
  for (const auto& seed : opts_.seeds) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) candidates.push_back(seed);
  }
  if (candidates.empty()) return errors::New("redis: cluster has no nodes");
  // Ask in random order, so that one node that is down does not slow every reload.
  std::shuffle(candidates.begin(), candidates.end(), std::mt19937_64{std::random_device{}()});

  errors::Error last;
  const Command slots{"CLUSTER", "SLOTS"};
  for (const auto& addr : candidates) {
    if (ctx.Done()) return ContextError(ctx);
    // mu_ must not be held here: NodeAt takes it itself, and the network call below would block
    // every other thread's routing.
    auto node = NodeAt(addr);
    if (!node.ok()) {
      last = node.err;
      continue;
    }
    std::vector<Reply> replies;
    if (Failure f = node.value->Run(ctx, &slots, 1, replies)) {
      last = f.err;
      continue;
    }
    auto map = ParseClusterSlots(replies.front(), HostOf(addr));
    if (!map.ok()) {
      last = map.err;
      continue;
    }
    if (map.value.masters.empty()) {
      last = errors::TransportError("redis: cluster serves no slots");
      continue;
    }
    std::lock_guard lock(mu_);
    map_ = std::make_shared<const SlotMap>(std::move(map.value));
    ++generation_;
    return {};
  }
  return last;
}

errors::Result<std::string> ClusterClient::Owner(const context::Context& ctx, int slot) {
  // The first pass may find no map, or a map with the slot unserved; either leads to one Refresh
  // and a second look. A slot still at -1 after that is reported as unserved.
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t seen;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {{}, ErrClosed()};
      seen = generation_;
      if (map_) {
        if (slot < 0) return {map_->masters[RandomIndex(map_->masters.size())], {}};
        auto index = map_->owner[slot];
        if (index >= 0) return {map_->masters[index], {}};
        if (pass > 0) return {{}, NoNodeServes(slot)};
      }
    }
    if (auto err = Refresh(ctx, seen)) return {{}, err};
  }
  return {{}, NoNodeServes(slot)};
}

errors::Result<std::vector<Reply>> ClusterClient::RunBatch(const context::Context& ctx,
                                                           const std::vector<Command>& cmds) {
  const size_t n = cmds.size();
  std::vector<int> slots(n);
  for (size_t i = 0; i < n; ++i) slots[i] = CommandSlot(cmds[i]);
  std::vector<Reply> replies(n);
  std::vector<errors::Error> failures(n);
  std::vector<Target> targets(n);
  std::vector<size_t> pending(n);
  for (size_t i = 0; i < n; ++i) pending[i] = i;

  // With maxRedirects 3 there are at most four rounds, 0 to 3, shared by redirects and retries
  // alike.
  for (int round = 0; round <= opts_.maxRedirects && !pending.empty(); ++round) {
    uint64_t seen = Generation();
    bool refresh = false;
    bool pause = false;

    // Group the pending commands by the node they go to, keeping their order.
    std::map<std::string, std::vector<size_t>> groups;
    std::vector<size_t> again;
    for (size_t i : pending) {
      // A command redirected in an earlier round goes straight to the address it was given; the
      // others ask the map.
      std::string addr = targets[i].addr;
      if (addr.empty()) {
        auto owner = Owner(ctx, slots[i]);
        if (!owner.ok()) {
          failures[i] = owner.err;
          if (owner.err.Is(ErrClosed())) continue;
          again.push_back(i);  // the map may be whole again after a pause
          pause = true;
          continue;
        }
        addr = owner.value;
      }
      groups[addr].push_back(i);
    }
    for (auto& [addr, members] : groups) {
      auto node = NodeAt(addr);
      if (!node.ok()) {
        for (size_t i : members) failures[i] = node.err;
        continue;  // an address that cannot be used: no retry helps
      }
      std::vector<Command> batch;
      std::vector<size_t> reply_of;  // index in batch of each member's reply
      for (size_t i : members) {
        // Redis honours ASKING for the next command only, so each redirected command gets its own.
        // For members a (ask) and b the batch is ASKING, a, b and reply_of is 1, 2, which skips
        // the reply to ASKING.
        if (targets[i].ask) batch.push_back({"ASKING"});
        reply_of.push_back(batch.size());
        batch.push_back(cmds[i]);
      }
      std::vector<Reply> got;
      if (Failure f = node.value->Run(ctx, batch.data(), batch.size(), got)) {
        for (size_t i : members) {
          failures[i] = f.err;
          // Drops any redirect to the node that failed, so a retry is routed by the map again.
          targets[i] = {};
          if (f.retryable) again.push_back(i);
        }
        refresh = refresh || f.retryable;
        pause = true;
        continue;
      }
      const std::string host = HostOf(addr);
      for (size_t k = 0; k < members.size(); ++k) {
        size_t i = members[k];
        Reply& r = got[reply_of[k]];
        // Clears a failure left by an earlier round; otherwise the final loop would replace this
        // reply with the old error.
        failures[i] = {};
        if (auto redirect = ParseRedirect(r, host)) {
          targets[i] = {redirect->addr, redirect->ask};
          // MOVED means the map is stale. ASK covers a slot still being migrated, whose owner in
          // the map has not changed, so it causes no reload.
          refresh = refresh || !redirect->ask;
          again.push_back(i);
        } else if (IsTransient(r)) {
          pause = true;
          again.push_back(i);
        }
        // Stored even when the command will be retried, so that when the rounds run out the caller
        // gets the last redirect or transient error. The move comes last because the checks above
        // read r.
        replies[i] = std::move(r);
      }
    }
    // Groups are visited in address order, which mixes up the indexes. With pending 0, 1, 2 and
    // command 1 on the first node, again could be 1, 0, 2; sorting restores the caller's order for
    // the next round.
    std::sort(again.begin(), again.end());
    // Swapped before the breaks, because the check after the loop takes a non-empty pending to
    // mean unfinished commands.
    pending.swap(again);
    if (pending.empty() || round == opts_.maxRedirects) break;
    if (ctx.Done()) break;
    // The result is ignored: if the reload fails, the next round still has the redirect addresses
    // and the old map.
    if (refresh) Refresh(ctx, seen);
    if (pause && ctx.WaitFor(backoff_.Delay(round))) break;
  }

  errors::Error first;
  for (size_t i = 0; i < n; ++i) {
    if (failures[i]) {
      if (!first) first = failures[i];
      // Each failed command gets an error reply in its own place, so replies[i] still answers
      // cmds[i].
      replies[i] = ErrorReply(failures[i]);
    }
  }
  if (!first && ctx.Done() && !pending.empty()) first = ContextError(ctx);
  return {std::move(replies), first};
}

errors::Result<std::vector<Reply>> ClusterClient::RunTx(const context::Context& ctx, const std::vector<Command>& cmds,
                                                        int slot) {
  const size_t n = cmds.size();
  Target target;
  errors::Result<std::vector<Reply>> last;
  for (int attempt = 0; attempt <= opts_.maxRedirects; ++attempt) {
    if (ctx.Done()) return {{}, ContextError(ctx)};
    uint64_t seen = Generation();
    std::string addr = target.addr;
    if (addr.empty()) {
      auto owner = Owner(ctx, slot);
      if (!owner.ok()) return {{}, owner.err};
      addr = owner.value;
    }
    auto node = NodeAt(addr);
    if (!node.ok()) return {{}, node.err};

    std::vector<Command> batch;
    batch.reserve(n + 3);
    if (target.ask) batch.push_back({"ASKING"});
    batch.push_back({"MULTI"});
    batch.insert(batch.end(), cmds.begin(), cmds.end());
    batch.push_back({"EXEC"});
    std::vector<Reply> got;
    if (Failure f = node.value->Run(ctx, batch.data(), batch.size(), got)) {
      last = {{}, f.err};
      if (!f.retryable) return last;
      target = {};
      Refresh(ctx, seen);
      if (ctx.WaitFor(backoff_.Delay(attempt))) return last;
      continue;
    }
    // Removing the reply to ASKING gives fixed positions: got[0] answers MULTI, got[1] to got[n]
    // the queued commands and got[n + 1] EXEC. One ASKING before MULTI covers the whole
    // transaction.
    if (target.ask) got.erase(got.begin());

    // A command refused while queueing because its slot lives elsewhere aborts the whole
    // transaction: send all of it where the slot is now.
    std::optional<Redirect> redirect;
    bool transient = false;
    for (size_t i = 1; i <= n && !redirect && !transient; ++i) {
      redirect = ParseRedirect(got[i], HostOf(addr));
      transient = IsTransient(got[i]);
    }
    // Unwrapped only after the scan, since this moves got away. The result is kept in last in case
    // the attempts run out.
    last = UnwrapExec(std::move(got), n);
    if (redirect) {
      target = {redirect->addr, redirect->ask};
      if (!redirect->ask) Refresh(ctx, seen);
    } else if (transient) {
      if (ctx.WaitFor(backoff_.Delay(attempt))) return last;
    } else {
      return last;
    }
  }
  return last;
}

errors::Result<Reply> ClusterClient::Do(const context::Context& ctx, const Command& cmd) {
  auto res = RunBatch(ctx, {cmd});
  // Only failures on the way become err here; an error reply from the server is returned as the
  // value. Pipeline, by contrast, also reports error replies through err.
  if (res.err) return {{}, res.err};
  return {std::move(res.value.front()), {}};
}

errors::Result<std::vector<Reply>> ClusterClient::Pipeline(const context::Context& ctx,
                                                           const std::vector<Command>& cmds, bool tx) {
  if (cmds.empty()) return {};
  if (!tx) {
    auto res = RunBatch(ctx, cmds);
    if (!res.err) res.err = FirstError(res.value);
    return res;
  }
  // Redis Cluster runs a transaction on one node, and only for keys of one slot.
  int slot = -1;
  // Commands without keys do not constrain the slot. If none has a key, slot stays -1 and RunTx
  // uses a random master. A mismatch is refused before anything is sent.
  for (const auto& cmd : cmds) {
    int s = CommandSlot(cmd);
    if (s < 0) continue;
    if (slot >= 0 && s != slot) {
      return {{}, errors::Errorf("redis: a transaction in a cluster needs keys of one slot; found slots {} and {}",
                                 slot, s)};
    }
    slot = s;
  }
  return RunTx(ctx, cmds, slot);
}

errors::Error ClusterClient::Close() {
  // Stopped before mu_ is taken, because the sweep takes mu_ too.
  sweeper_.Stop();
  std::map<std::string, std::shared_ptr<Node>> nodes;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    closed_ = true;
    // Taking the nodes out lets the pools be closed without mu_. Every pool is closed even if one
    // fails, and the first error is returned.
    nodes.swap(nodes_);
  }
  errors::Error first;
  for (auto& [addr, node] : nodes) {
    if (auto err = node->pool().Close(); err && !first) first = err;
  }
  return first;
}

}  // namespace vantrel::redisdb
