/*
 * Declares the client whose calls work the same whether commands go to one node or to a Cluster,
 * because routing is left to the commander. Single commands return a typed value or an error,
 * while Pipeline and TxPipeline return an object that queues commands until its Exec. Those
 * objects share the commander with the client.
 */
#pragma once

// The operations of Client written once over a Commander: each builds its command, sends it
// and reads the value out of the reply.

#include <memory>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/commander.h"

namespace vantrel::redisdb {

// Holds only the commander, which is safe for concurrent use.
class CommandClient : public Client {
 public:
  // commander must not be null: the operations dereference it without a check.
  explicit CommandClient(std::shared_ptr<Commander> commander) : commander_(std::move(commander)) {}

  errors::Result<int64_t> Del(const context::Context& ctx, const std::vector<std::string>& keys) override;
  errors::Result<int64_t> Exists(const context::Context& ctx, const std::vector<std::string>& keys) override;
  // A missing key gives the Nil() error, not an empty string without one.
  errors::Result<std::string> Get(const context::Context& ctx, const std::string& key) override;
  errors::Result<int64_t> HDel(const context::Context& ctx, const std::string& key,
                               const std::vector<std::string>& fields) override;
  errors::Result<std::string> HGet(const context::Context& ctx, const std::string& key,
                                   const std::string& field) override;
  errors::Result<std::map<std::string, std::string>> HGetAll(const context::Context& ctx,
                                                              const std::string& key) override;
  // One entry per field in the order asked; an absent field is nullopt, not an error.
  errors::Result<std::vector<std::optional<std::string>>> HMGet(const context::Context& ctx, const std::string& key,
                                                                const std::vector<std::string>& fields) override;
  errors::Result<bool> HMSet(const context::Context& ctx, const std::string& key,
                             const std::vector<Arg>& values) override;
  errors::Result<int64_t> HSet(const context::Context& ctx, const std::string& key,
                               const std::vector<Arg>& values) override;
  errors::Result<bool> HSetNX(const context::Context& ctx, const std::string& key, const std::string& field,
                              const Arg& value) override;
  std::unique_ptr<Pipeliner> Pipeline() override;
  errors::Result<std::string> Set(const context::Context& ctx, const std::string& key, const Arg& value,
                                  Duration expiration) override;
  // False without an error means the key already existed.
  errors::Result<bool> SetNX(const context::Context& ctx, const std::string& key, const Arg& value,
                             Duration expiration) override;
  std::unique_ptr<Pipeliner> TxPipeline() override;
  errors::Result<std::string> Ping(const context::Context& ctx) override;

  using Client::HMSet;
  using Client::HSet;

  // The reference is good only while this client or one of its pipelines keeps the commander
  // alive.
  Commander& commander() { return *commander_; }

 private:
  std::shared_ptr<Commander> commander_;
};

}  // namespace vantrel::redisdb
