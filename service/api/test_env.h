#pragma once

// Test environment of the API client: a real redis-server holding the "authToken" hash,
// reached through the service's Redis connector, and the platform stand-in on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "service/api/client.h"
#include "testing/redis/redis_server.h"
#include "service/init/redisdb/redisdb.h"
#include "testing/platform/server.h"

namespace vantrel::api::testing {

// A token record as the platform stores it.
inline std::string TokenJSON(const std::string& type, const std::string& token, int64_t expiresAt) {
  return "{\"tokenType\":\"" + type + "\",\"accessToken\":\"" + token + "\",\"expiresAt\":" +
         std::to_string(expiresAt) + "}";
}

class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = vantrel::testing::platform::Server::Start();
    ASSERT_FALSE(started.err) << started.err.message();
    server = std::move(started.value);
    redis = std::make_unique<vantrel::testing::redis::RedisServer>();
    config::Redis cfg;
    cfg.Addrs = std::vector<std::string>{redis->addr()};
    // The server needs a moment to listen; wait for its PING with a deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      auto r = redisdb::NewRedisDB(cfg);
      if (!r.err) {
        rdb = r.client;
        rdb_cleanup = r.cleanup;
        break;
      }
      r.cleanup();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "redis-server did not start: " << r.err.message();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void TearDown() override {
    client.reset();
    if (rdb_cleanup) rdb_cleanup();
    rdb.reset();
    redis.reset();
    server.reset();
  }

  void SetToken(const std::string& field, const std::string& value) {
    auto r = rdb->HSet(context::Context::Background(), "authToken", std::vector<redisdb::Arg>{field, value});
    ASSERT_FALSE(r.err) << r.err.message();
  }

  // A client on the stand-in (Host set) with its clock at now_seconds.
  std::shared_ptr<Client> MakeClient(Config cfg = {}, TransportOptions transport = {}) {
    if (cfg.Host.empty()) cfg.Host = server->host();
    ClientOptions opts;
    opts.now = [this] { return now_seconds.load(); };
    opts.transport = transport;
    client = NewClient(rdb, cfg, opts);
    return client;
  }

  std::atomic<int64_t> now_seconds{1'700'000'000};
  std::unique_ptr<vantrel::testing::platform::Server> server;
  std::unique_ptr<vantrel::testing::redis::RedisServer> redis;
  std::shared_ptr<redisdb::Client> rdb;
  std::function<void()> rdb_cleanup;
  std::shared_ptr<Client> client;
};

}  // namespace vantrel::api::testing
