/*
 * Turns the Redis configuration into a ready client. The type picks a cluster or a single-node
 * commander, a typed client is wrapped around it, and a PING through the commander decides whether
 * the client is handed out. Client and cleanup share ownership of the commander, so it outlives
 * whichever is dropped first.
 */
#include "service/init/redisdb/redisdb.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <thread>

#include "service/errors/errors.h"
#include "service/logger/entry.h"

namespace vantrel::redisdb {
namespace {

int PoolSize(int64_t configured, int per_processor) {
  // Clamped before the narrowing cast, so a huge setting becomes INT_MAX instead of wrapping.
  if (configured > 0) return static_cast<int>(std::min<int64_t>(configured, INT_MAX));
  // hardware_concurrency may return 0, hence the floor of one. With 8 processors and 10 per
  // processor the size is 80.
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  return per_processor * std::max(cpus, 1);
}

ConnOptions ConnSettings(const config::Redis& cfg) {
  ConnOptions conn;
  conn.password = cfg.Password;
  conn.connectTimeout = Millis(10000);
  conn.ioTimeout = Millis(10000);
  return conn;
}

// Waiting for a free connection may take the read time-out plus one second.
PoolOptions Pool(int size) {
  PoolOptions pool;
  pool.size = size;
  pool.waitTimeout = Millis(11000);
  pool.idleTimeout = Millis(5 * 60 * 1000);
  return pool;
}

}  // namespace

bool IsCluster(const config::Redis& cfg) {
  std::string type = cfg.Type;
  // The unsigned char parameter matters: toupper is undefined for negative values other than EOF.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  return type == "CLUSTER";
}

errors::Result<NodeClientOptions> SingleNodeOptions(const config::Redis& cfg) {
  if (!cfg.Addrs || cfg.Addrs->empty()) {
    return {{}, errors::New("redis: configuration error: Addrs is empty, a single node needs one address")};
  }
  auto at = ParseAddr(cfg.Addrs->front());
  if (!at.ok()) return {{}, at.err};
  NodeClientOptions opts;
  opts.at = at.value;
  opts.conn = ConnSettings(cfg);
  opts.pool = Pool(PoolSize(cfg.PoolSize, 10));
  opts.retry.maxRetries = 3;
  opts.retry.minBackoff = Millis(8);
  opts.retry.maxBackoff = Millis(512);
  opts.sweepInterval = Millis(60000);
  return {std::move(opts), {}};
}

ClusterOptions ClusterClientOptions(const config::Redis& cfg) {
  ClusterOptions opts;
  if (cfg.Addrs) opts.seeds = *cfg.Addrs;
  opts.conn = ConnSettings(cfg);
  opts.pool = Pool(PoolSize(cfg.PoolSize, 5));
  opts.maxRedirects = 3;
  opts.sweepInterval = Millis(60000);
  return opts;
}

NewRedisDBResult NewRedisDB(const config::Redis& cfg) {
  std::shared_ptr<Commander> commander;
  std::shared_ptr<Client> client;
  if (IsCluster(cfg)) {
    commander = std::make_shared<ClusterClient>(ClusterClientOptions(cfg));
    client = std::make_shared<RedisClusterClient>(commander);
  } else {
    auto opts = SingleNodeOptions(cfg);
    // No commander exists yet, so the cleanup is a no-op the caller can still call.
    if (!opts.ok()) return {nullptr, [] {}, opts.err};
    commander = std::make_shared<NodeClient>(std::move(opts.value));
    client = std::make_shared<RedisClient>(commander);
  }
  std::function<void()> cleanup = [commander] {
    if (auto err = commander->Close()) logger::Errorf("redis close error: %s", err.message());
  };
  auto ping = commander->Do(context::Context::Background(), {"PING"});
  // The two checks differ: ping.err means no reply was obtained, while an error reply such as
  // NOAUTH arrives as a value.
  if (ping.err) return {nullptr, cleanup, ping.err};
  if (ping.value.IsError()) return {nullptr, cleanup, ReplyError(ping.value)};
  return {std::move(client), std::move(cleanup), {}};
}

}  // namespace vantrel::redisdb
