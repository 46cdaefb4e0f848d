/*
 * Runs real redis-server processes, alone or joined into a cluster, and talks to them with
 * hiredis. RedisServer builds the command line, starts the child through ServerProcess and treats
 * an answered PING as serving. Command opens a connection for each call and flattens the reply to
 * text, and the cluster code works by parsing that text. RedisCluster starts all its nodes first,
 * lets redis-cli join them, then waits until each running node reports the cluster as ok. Its
 * lookups and slot moves address nodes by their index in nodes_.
 */
#include "testing/redis/redis_server.h"

#include <hiredis/hiredis.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vantrel::testing::redis {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kPoll = 20ms;
// Stop kills redis-server outright (see below); the stop time bounds only a start that hangs.
constexpr process::ServerProcess::Timing kTiming{20s, 5s, kPoll};

// Flattens a reply recursively, putting a newline after each array element: ["a", "b"] becomes
// "a", newline, "b", newline. An empty array gives empty text, which MigrateSlot uses as its end
// condition. Other types, such as nil, add nothing.
void AppendText(const redisReply* r, std::string& out) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      // The length is passed because a Redis string may contain zero bytes.
      out.append(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out += std::to_string(r->integer);
      break;
    case REDIS_REPLY_ARRAY:
      for (size_t i = 0; i < r->elements; ++i) {
        AppendText(r->element[i], out);
        out += '\n';
      }
      break;
    default:
      break;
  }
}

}  // namespace

RedisServer::RedisServer(ServerOptions opts) : opts_(std::move(opts)), server_("redis-server", kTiming) {
  if (!server_.ok()) return;
  server_.StartOnFreePort(
      [this](int port) {
        // Args reads bus_port_, so it must be set first. Each attempt picks a new one, because the
        // bus port may be the one that was taken.
        bus_port_ = opts_.cluster ? process::FreePort() : 0;
        return Args(port);
      },
      [this] { return Command({"PING"}).ok; });
}

// Killed, as Stop does: there is nothing to save, and tests take a stopped node for one that
// went away at once.
RedisServer::~RedisServer() { server_.Kill(); }

std::string RedisServer::addr() const { return "127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> RedisServer::Args(int port) const {
  // Staying in the foreground keeps the server the direct child whose PID server_ signals and
  // reaps; a daemon would fork away from it.
  std::vector<std::string> args{"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                "--save", "", "--appendonly", "no", "--dir", server_.dir(), "--daemonize", "no",
                                "--logfile", "", "--protected-mode", "no"};
  if (!opts_.password.empty()) {
    // masterauth is the password a replica presents to its master; with requirepass alone
    // replication would be refused.
    args.insert(args.end(), {"--requirepass", opts_.password, "--masterauth", opts_.password});
  }
  if (opts_.cluster) {
    // nodes.conf lies in the server's own folder, which outlives a restart, so a restarted node
    // finds its ID and slots again.
    args.insert(args.end(), {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-port",
                             std::to_string(bus_port_), "--cluster-node-timeout",
                             std::to_string(opts_.clusterNodeTimeoutMs)});
  }
  return args;
}

bool RedisServer::Stop() { return server_.Kill(); }

// A paused node still counts as running. The kernel goes on accepting connections on its port, so
// clients see a node that hangs and not one that refuses them.
bool RedisServer::Pause() { return server_.Signal(SIGSTOP); }

bool RedisServer::Resume() { return server_.Signal(SIGCONT); }

// Uses the same port and bus port again, so addr() and the other nodes' view of this node stay
// valid. No other port is tried if that one has been taken. Keys are lost, since persistence is
// off.
bool RedisServer::Restart() {
  server_.Kill();
  if (!server_.Start(Args(port()), [this] { return Command({"PING"}).ok; })) return false;
  return !opts_.cluster || WaitClusterOk();
}

CommandReply RedisServer::Command(const std::vector<std::string>& args) const {
  CommandReply out;
  timeval connectTimeout{2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port(), connectTimeout);
  if (c == nullptr || c->err != 0) {
    out.text = c ? c->errstr : "out of memory";
    if (c) redisFree(c);
    return out;
  }
  // Bounds each read and write, so a command sent to a paused node fails after 10 s and does not
  // block for good.
  timeval ioTimeout{10, 0};
  redisSetTimeout(c, ioTimeout);
  // Runs one command on the open connection and leaves its outcome in out. Words go with their
  // lengths, so they may hold spaces or zero bytes.
  auto run = [&](const std::vector<std::string>& words) -> bool {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& w : words) {
      argv.push_back(w.data());
      lens.push_back(w.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    // hiredis gives no reply object on a time-out or a lost connection; the reason is in the
    // context.
    if (r == nullptr) {
      out.ok = false;
      out.text = c->errstr;
      return false;
    }
    // Drops the "OK" of an earlier AUTH, which would otherwise come before the real answer.
    out.text.clear();
    AppendText(r, out.text);
    out.ok = r->type != REDIS_REPLY_ERROR;
    freeReplyObject(r);
    return out.ok;
  };
  // When AUTH fails the command is not sent, and out keeps the AUTH error.
  if (opts_.password.empty() || run({"AUTH", opts_.password})) run(args);
  redisFree(c);
  return out;
}

bool RedisServer::WaitClusterOk(int seconds) const {
  // The deadline is checked between commands, so a node that hangs can hold this longer than the
  // given seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    auto info = Command({"CLUSTER", "INFO"});
    if (info.ok && info.text.find("cluster_state:ok") != std::string::npos) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

RedisCluster::RedisCluster(const ClusterOptions& opts) {
  std::vector<std::string> args{"redis-cli", "--cluster", "create"};
  // For example, 3 masters with 1 replica each need 3 * (1 + 1) = 6 nodes.
  const int nodes = opts.masters * (1 + opts.replicasPerMaster);
  for (int i = 0; i < nodes; ++i) {
    nodes_.push_back(std::make_unique<RedisServer>(ServerOptions{opts.password, true, opts.nodeTimeoutMs}));
    if (!nodes_.back()->ok()) {
      error_ = nodes_.back()->error();
      // Nodes already started stay in nodes_ and are killed when it is destroyed.
      return;
    }
    args.push_back(nodes_.back()->addr());
  }
  // cluster-yes accepts the proposed layout without asking; the command has no terminal on which
  // to answer.
  args.insert(args.end(), {"--cluster-replicas", std::to_string(opts.replicasPerMaster), "--cluster-yes"});
  if (!opts.password.empty()) args.insert(args.end(), {"-a", opts.password, "--no-auth-warning"});

  const process::CommandRun create = process::RunCommand(args, "", 60s);
  if (create.status != 0) {
    error_ = "redis-cli --cluster create ended with status " + std::to_string(create.status) + ": " + create.output;
  }
  // redis-cli can finish before each node has learned the whole layout, so its status alone does
  // not mean the cluster is usable.
  if (error_.empty() && !WaitOk()) error_ = "the cluster did not reach cluster_state:ok";
}

std::vector<std::string> RedisCluster::addrs() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->addr());
  return out;
}

// Gives an empty string when the node does not answer. The index is not checked, so i must be
// below the number of nodes.
std::string RedisCluster::NodeId(size_t i) const {
  auto id = nodes_[i]->Command({"CLUSTER", "MYID"});
  return id.ok ? id.text : std::string();
}

int RedisCluster::NodeOfSlot(int slot) const {
  // The first running node's CLUSTER NODES: the line of the node whose slot ranges hold slot.
  CommandReply nodes;
  // Only the first running node is asked. If it fails to answer the result is -1, even when other
  // nodes are up.
  for (const auto& n : nodes_) {
    if (!n->running()) continue;
    nodes = n->Command({"CLUSTER", "NODES"});
    break;
  }
  if (!nodes.ok) return -1;
  size_t pos = 0;
  while (pos < nodes.text.size()) {
    size_t end = nodes.text.find('\n', pos);
    if (end == std::string::npos) end = nodes.text.size();
    std::string line = nodes.text.substr(pos, end - pos);
    pos = end + 1;
    // <id> <ip:port@bus> <flags> <master> <ping> <pong> <epoch> <link> <slot> <slot> ...
    std::vector<std::string> words;
    size_t w = 0;
    while (w < line.size()) {
      size_t sp = line.find(' ', w);
      if (sp == std::string::npos) sp = line.size();
      if (sp > w) words.push_back(line.substr(w, sp - w));
      w = sp + 1;
    }
    // The first eight words describe the node and slots start at the ninth, so a shorter line is a
    // node without slots, such as a replica.
    if (words.size() < 9) continue;
    bool serves = false;
    for (size_t k = 8; k < words.size() && !serves; ++k) {
      const std::string& range = words[k];
      if (range.empty() || range[0] == '[') continue;  // a slot being moved
      // "0-5460" gives from 0 and to 5460. A single slot such as "5461" has no dash, so substr
      // takes the whole word and both ends are 5461.
      auto dash = range.find('-');
      int from = std::atoi(range.substr(0, dash).c_str());
      int to = dash == std::string::npos ? from : std::atoi(range.substr(dash + 1).c_str());
      serves = slot >= from && slot <= to;
    }
    if (!serves) continue;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (words[1].rfind(nodes_[i]->addr() + "@", 0) == 0) return static_cast<int>(i);
    }
  }
  return -1;
}

int RedisCluster::IndexOfId(const std::string& id) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // Stopped nodes are skipped because the ID comes from asking the node itself.
    if (nodes_[i]->running() && NodeId(i) == id) return static_cast<int>(i);
  }
  return -1;
}

// Moves a slot and its keys to node to while the cluster keeps serving. An empty result means
// success, or that the node already had the slot; otherwise the text names the step that failed. A
// failure returns at once and undoes nothing, so the slot may stay half moved.
std::string RedisCluster::MigrateSlot(int slot, size_t to) {
  const int from = NodeOfSlot(slot);
  if (from < 0) return "no node serves slot " + std::to_string(slot);
  if (static_cast<size_t>(from) == to) return {};
  RedisServer& src = *nodes_[static_cast<size_t>(from)];
  RedisServer& dst = *nodes_[to];
  const std::string s = std::to_string(slot);
  const std::string srcId = NodeId(static_cast<size_t>(from));
  const std::string dstId = NodeId(to);
  auto step = [](const CommandReply& r, const std::string& what) { return r.ok ? std::string() : what + ": " + r.text; };
  // The destination is prepared first: once the source is MIGRATING it redirects clients for
  // missing keys, and the destination must already accept them.
  if (auto e = step(dst.Command({"CLUSTER", "SETSLOT", s, "IMPORTING", srcId}), "IMPORTING"); !e.empty()) return e;
  if (auto e = step(src.Command({"CLUSTER", "SETSLOT", s, "MIGRATING", dstId}), "MIGRATING"); !e.empty()) return e;
  // Migrated keys leave the source, so asking again gives the next batch. 250 keys take rounds of
  // 100, 100 and 50, and a fourth, empty answer ends the loop.
  while (true) {
    const CommandReply keys = src.Command({"CLUSTER", "GETKEYSINSLOT", s, "100"});
    if (!keys.ok) return "GETKEYSINSLOT: " + keys.text;
    if (keys.text.empty()) break;
    // Database 0 is the only one in cluster mode; 5000 is the time-out in milliseconds.
    std::vector<std::string> migrate{"MIGRATE", "127.0.0.1", std::to_string(dst.port()), "", "0", "5000"};
    if (!dst.password().empty()) migrate.insert(migrate.end(), {"AUTH", dst.password()});
    migrate.push_back("KEYS");
    // Splits the flattened array at its newlines, so this works only for keys that contain no
    // newline themselves.
    for (size_t at = 0; at < keys.text.size();) {
      const size_t nl = keys.text.find('\n', at);
      migrate.push_back(keys.text.substr(at, nl - at));
      at = nl == std::string::npos ? keys.text.size() : nl + 1;
    }
    if (auto e = step(src.Command(migrate), "MIGRATE"); !e.empty()) return e;
  }
  // The destination first, then the source, then the other masters, as the cluster
  // tutorial orders it, so no node points clients at a node that does not yet own the slot.
  if (auto e = step(dst.Command({"CLUSTER", "SETSLOT", s, "NODE", dstId}), "SETSLOT NODE"); !e.empty()) return e;
  if (auto e = step(src.Command({"CLUSTER", "SETSLOT", s, "NODE", dstId}), "SETSLOT NODE"); !e.empty()) return e;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (i == to || i == static_cast<size_t>(from) || !nodes_[i]->running()) continue;
    const CommandReply role = nodes_[i]->Command({"ROLE"});
    // ROLE answers with the role as its first element, so a master's text begins with "master".
    // Replicas are left out because they refuse SETSLOT. The outcome is ignored, since these nodes
    // also learn the new owner over the cluster bus.
    if (role.ok && role.text.rfind("master", 0) == 0) nodes_[i]->Command({"CLUSTER", "SETSLOT", s, "NODE", dstId});
  }
  return {};
}

bool RedisCluster::WaitOk(int seconds) const {
  for (const auto& n : nodes_) {
    // Nodes are waited for one after another and each gets the full time, so the total can reach
    // seconds times the number of nodes. Stopped nodes are passed over.
    if (n->running() && !n->WaitClusterOk(seconds)) return false;
  }
  return true;
}

}  // namespace vantrel::testing::redis
