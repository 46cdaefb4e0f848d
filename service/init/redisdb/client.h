#pragma once

// The Redis connector's interface: the commands the service library uses, the same for
// one node and for a Redis Cluster. Every operation except the two pipeline ones sends one
// command and gives its reply as a Result (value and error).
//
// ctx bounds a command: its deadline shortens the fixed connect, read and write time-outs,
// and a cancelled or expired context stops the wait for a connection and any retry. A
// Client is safe for use from any number of threads at once.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/errors/error.h"
#include "service/init/redisdb/reply.h"
#include "service/util/context/context.h"

namespace vantrel::redisdb {

// The error of a nil reply (a missing key or field); its text is "redis: nil".
const errors::Error& Nil();
inline bool IsNil(const errors::Error& err) { return err && err.Is(Nil()); }

// One argument value, sent as text: texts and bytes unchanged, numbers in decimal,
// booleans as 1 and 0, absent (nullptr) as an empty text.
using Arg = std::variant<std::nullptr_t, std::string, int64_t, double, bool>;

// Expiration of Set and SetNX. kKeepTTL keeps the key's time to live.
using Duration = std::chrono::nanoseconds;
inline constexpr Duration kKeepTTL{-1};

// Commands queued on a pipeline are sent together by Exec; the replies come back in the order
// of the commands. Server errors stay in their reply (kind Error); err is the first failure of
// the batch (network, a server error or a rule of the deployment). A pipeliner is used by one
// thread at a time; Exec clears the queue.
class Pipeliner {
 public:
  virtual ~Pipeliner() = default;
  // Queues one command given as its words (for example {"HSET", "k", "f", "v"}); binary-safe.
  virtual void Queue(std::vector<std::string> args) = 0;
  virtual errors::Result<std::vector<Reply>> Exec(const context::Context& ctx) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual errors::Result<int64_t> Del(const context::Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual errors::Result<int64_t> Exists(const context::Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual errors::Result<std::string> Get(const context::Context& ctx, const std::string& key) = 0;
  virtual errors::Result<int64_t> HDel(const context::Context& ctx, const std::string& key,
                                       const std::vector<std::string>& fields) = 0;
  virtual errors::Result<std::string> HGet(const context::Context& ctx, const std::string& key,
                                           const std::string& field) = 0;
  virtual errors::Result<std::map<std::string, std::string>> HGetAll(const context::Context& ctx,
                                                                      const std::string& key) = 0;
  virtual errors::Result<std::vector<std::optional<std::string>>> HMGet(const context::Context& ctx,
                                                                        const std::string& key,
                                                                        const std::vector<std::string>& fields) = 0;
  // values: field and value alternating.
  virtual errors::Result<bool> HMSet(const context::Context& ctx, const std::string& key,
                                     const std::vector<Arg>& values) = 0;
  virtual errors::Result<int64_t> HSet(const context::Context& ctx, const std::string& key,
                                       const std::vector<Arg>& values) = 0;
  virtual errors::Result<bool> HSetNX(const context::Context& ctx, const std::string& key, const std::string& field,
                                      const Arg& value) = 0;
  virtual std::unique_ptr<Pipeliner> Pipeline() = 0;
  virtual errors::Result<std::string> Set(const context::Context& ctx, const std::string& key, const Arg& value,
                                          Duration expiration) = 0;
  virtual errors::Result<bool> SetNX(const context::Context& ctx, const std::string& key, const Arg& value,
                                     Duration expiration) = 0;
  virtual std::unique_ptr<Pipeliner> TxPipeline() = 0;
  // PING: "PONG" when the server (a Cluster: one of its nodes) answers.
  virtual errors::Result<std::string> Ping(const context::Context& ctx) = 0;

  // Map and pair-list forms of HSet and HMSet: spread into field and value pairs.
  using FieldPairs = std::vector<std::pair<std::string, Arg>>;
  errors::Result<int64_t> HSet(const context::Context& ctx, const std::string& key,
                               const std::map<std::string, Arg>& fields) {
    return HSet(ctx, key, Spread(fields));
  }
  errors::Result<int64_t> HSet(const context::Context& ctx, const std::string& key, const FieldPairs& fields) {
    return HSet(ctx, key, Spread(fields));
  }
  errors::Result<bool> HMSet(const context::Context& ctx, const std::string& key,
                             const std::map<std::string, Arg>& fields) {
    return HMSet(ctx, key, Spread(fields));
  }
  errors::Result<bool> HMSet(const context::Context& ctx, const std::string& key, const FieldPairs& fields) {
    return HMSet(ctx, key, Spread(fields));
  }

 private:
  template <class Pairs>
  static std::vector<Arg> Spread(const Pairs& fields) {
    std::vector<Arg> out;
    out.reserve(fields.size() * 2);
    for (const auto& [k, v] : fields) {
      out.emplace_back(k);
      out.push_back(v);
    }
    return out;
  }
};

}  // namespace vantrel::redisdb
