/*
 * Turns typed calls such as Get or HSet into Redis commands and their replies back into typed
 * results. A call builds a Command, Send passes it to the shared commander, and a small reader
 * checks the reply's kind before taking the value out. Transport failures, server error replies
 * and replies of the wrong kind all reach the caller as the error of the Result. Pipelines take
 * another path: QueuedPipeline collects raw commands and gives back raw replies, with no reader in
 * between.
 */
#include "service/init/redisdb/command_client.h"

#include "service/errors/errors.h"

namespace vantrel::redisdb {

// One static object, built on first use and handed out by reference, stands for "no such key or
// field". ReadText returns it, so a caller can tell an absent value from a stored empty string.
const errors::Error& Nil() {
  static const errors::Error nil = errors::New("redis: nil");
  return nil;
}

namespace {

// Only the command word goes into the message, not the key or the values. cmd must not be empty,
// because front() reads its first word.
errors::Error Unexpected(const Reply& r, const Command& cmd) {
  return errors::Errorf("redis: unexpected {} reply to {}", KindName(r.kind), cmd.front());
}

// Sends cmd and hands its reply to read, which gives the value; a failure or an error reply
// becomes the error.
template <class T, class Read>
errors::Result<T> Send(Commander& commander, const context::Context& ctx, const Command& cmd, Read read) {
  // res owns the reply while read runs, so a reader may move strings out of it. The readers passed
  // in capture cmd by reference, which holds because read is called before Send returns.
  auto res = commander.Do(ctx, cmd);
  if (res.err) return {T{}, res.err};
  // Error replies are turned into errors here, so a reader that meets an unexpected kind need not
  // look for a server error first.
  if (res.value.IsError()) return {T{}, ReplyError(res.value)};
  return read(res.value);
}

errors::Result<int64_t> ReadInt(const Reply& r, const Command& cmd) {
  if (r.kind != Reply::Kind::Integer) return {0, Unexpected(r, cmd)};
  return {r.integer, {}};
}

// Takes both String and Status, since GET answers with the first and PING or a plain SET with the
// second. The text is moved out, which leaves r.str unspecified afterwards.
errors::Result<std::string> ReadText(Reply& r, const Command& cmd) {
  // Must come before the kind check, which would report an absent key as an unexpected reply. GET
  // of a missing key gives "" with Nil(), GET of a key holding "" gives "" with no error.
  if (r.IsNil()) return {{}, Nil()};
  if (r.kind != Reply::Kind::String && r.kind != Reply::Kind::Status) return {{}, Unexpected(r, cmd)};
  return {std::move(r.str), {}};
}

// For commands that answer 1 for done and 0 for not done: HSETNX on a field that exists gives 0,
// so false without an error.
errors::Result<bool> ReadIntFlag(const Reply& r, const Command& cmd) {
  if (r.kind != Reply::Kind::Integer) return {false, Unexpected(r, cmd)};
  return {r.integer == 1, {}};
}

// The pipeline of a client: queued commands sent by Exec. Used by one thread at a time.
class QueuedPipeline final : public Pipeliner {
 public:
  QueuedPipeline(std::shared_ptr<Commander> commander, bool tx) : commander_(std::move(commander)), tx_(tx) {}
  void Queue(std::vector<std::string> args) override { cmds_.push_back(std::move(args)); }
  errors::Result<std::vector<Reply>> Exec(const context::Context& ctx) override {
    // The queue is emptied before anything can fail, so the pipeline can be filled again after
    // Exec whatever the outcome. Commands of a failed Exec are dropped and must be queued again by
    // the caller.
    std::vector<Command> cmds;
    cmds.swap(cmds_);
    for (const auto& cmd : cmds) {
      // One empty command rejects the whole batch before any of it is sent.
      if (cmd.empty()) return {{}, errors::New("redis: empty command in pipeline")};
    }
    return commander_->Pipeline(ctx, cmds, tx_);
  }

 private:
  // Shared with the client, so the commander stays alive for a pipeline that outlives the client
  // that made it.
  std::shared_ptr<Commander> commander_;
  const bool tx_;
  std::vector<Command> cmds_;
};

}  // namespace

errors::Result<int64_t> CommandClient::Del(const context::Context& ctx, const std::vector<std::string>& keys) {
  auto cmd = ListCommand("DEL", keys);
  return Send<int64_t>(*commander_, ctx, cmd, [&](Reply& r) { return ReadInt(r, cmd); });
}

errors::Result<int64_t> CommandClient::Exists(const context::Context& ctx, const std::vector<std::string>& keys) {
  auto cmd = ListCommand("EXISTS", keys);
  return Send<int64_t>(*commander_, ctx, cmd, [&](Reply& r) { return ReadInt(r, cmd); });
}

errors::Result<std::string> CommandClient::Ping(const context::Context& ctx) {
  Command cmd{"PING"};
  return Send<std::string>(*commander_, ctx, cmd, [&](Reply& r) { return ReadText(r, cmd); });
}

errors::Result<std::string> CommandClient::Get(const context::Context& ctx, const std::string& key) {
  Command cmd{"GET", key};
  return Send<std::string>(*commander_, ctx, cmd, [&](Reply& r) { return ReadText(r, cmd); });
}

errors::Result<int64_t> CommandClient::HDel(const context::Context& ctx, const std::string& key,
                                            const std::vector<std::string>& fields) {
  auto cmd = ListCommand("HDEL", key, fields);
  return Send<int64_t>(*commander_, ctx, cmd, [&](Reply& r) { return ReadInt(r, cmd); });
}

errors::Result<std::string> CommandClient::HGet(const context::Context& ctx, const std::string& key,
                                                const std::string& field) {
  Command cmd{"HGET", key, field};
  return Send<std::string>(*commander_, ctx, cmd, [&](Reply& r) { return ReadText(r, cmd); });
}

errors::Result<std::map<std::string, std::string>> CommandClient::HGetAll(const context::Context& ctx,
                                                                          const std::string& key) {
  using Map = std::map<std::string, std::string>;
  Command cmd{"HGETALL", key};
  // The reply is a flat list of field, value, field, value: {"a", "1", "b", "2"} becomes a->1,
  // b->2. A missing key gives an empty array and so an empty map, not Nil().
  return Send<Map>(*commander_, ctx, cmd, [&](Reply& r) -> errors::Result<Map> {
    if (r.kind != Reply::Kind::Array) return {{}, Unexpected(r, cmd)};
    // The loop reads element i + 1 without a check of its own; with 3 elements it would run past
    // the end at i = 2.
    if (r.elements.size() % 2 != 0) return {{}, errors::New("redis: HGETALL reply has an odd number of elements")};
    Map out;
    for (size_t i = 0; i < r.elements.size(); i += 2) {
      Reply& field = r.elements[i];
      Reply& value = r.elements[i + 1];
      if (field.kind != Reply::Kind::String) return {{}, Unexpected(field, cmd)};
      if (value.kind != Reply::Kind::String) return {{}, Unexpected(value, cmd)};
      out.insert_or_assign(std::move(field.str), std::move(value.str));
    }
    return {std::move(out), {}};
  });
}

errors::Result<std::vector<std::optional<std::string>>> CommandClient::HMGet(const context::Context& ctx,
                                                                             const std::string& key,
                                                                             const std::vector<std::string>& fields) {
  using List = std::vector<std::optional<std::string>>;
  auto cmd = ListCommand("HMGET", key, fields);
  // The result keeps the order of fields, one entry each. Asking for a and b when only a exists
  // gives {"1", nullopt} with no error, unlike HGet, where an absent field is Nil().
  return Send<List>(*commander_, ctx, cmd, [&](Reply& r) -> errors::Result<List> {
    if (r.kind != Reply::Kind::Array) return {{}, Unexpected(r, cmd)};
    List out;
    out.reserve(r.elements.size());
    for (Reply& e : r.elements) {
      if (e.IsNil()) {
        out.emplace_back();
      } else if (e.kind == Reply::Kind::String) {
        out.emplace_back(std::move(e.str));
      } else {
        return {{}, Unexpected(e, cmd)};
      }
    }
    return {std::move(out), {}};
  });
}

errors::Result<bool> CommandClient::HMSet(const context::Context& ctx, const std::string& key,
                                          const std::vector<Arg>& values) {
  auto cmd = FieldValuesCommand("HMSET", key, values);
  return Send<bool>(*commander_, ctx, cmd, [&](Reply& r) -> errors::Result<bool> {
    if (r.kind != Reply::Kind::Status) return {false, Unexpected(r, cmd)};
    // A status other than OK gives false without an error.
    return {r.str == "OK", {}};
  });
}

errors::Result<int64_t> CommandClient::HSet(const context::Context& ctx, const std::string& key,
                                            const std::vector<Arg>& values) {
  // The integer counts fields newly added: setting one new field gives 1, overwriting it gives 0,
  // which is still a success.
  auto cmd = FieldValuesCommand("HSET", key, values);
  return Send<int64_t>(*commander_, ctx, cmd, [&](Reply& r) { return ReadInt(r, cmd); });
}

errors::Result<bool> CommandClient::HSetNX(const context::Context& ctx, const std::string& key,
                                           const std::string& field, const Arg& value) {
  Command cmd{"HSETNX", key, field, ArgText(value)};
  return Send<bool>(*commander_, ctx, cmd, [&](Reply& r) { return ReadIntFlag(r, cmd); });
}

std::unique_ptr<Pipeliner> CommandClient::Pipeline() { return std::make_unique<QueuedPipeline>(commander_, false); }

errors::Result<std::string> CommandClient::Set(const context::Context& ctx, const std::string& key, const Arg& value,
                                               Duration expiration) {
  auto cmd = SetCommand(key, value, expiration);
  return Send<std::string>(*commander_, ctx, cmd, [&](Reply& r) { return ReadText(r, cmd); });
}

errors::Result<bool> CommandClient::SetNX(const context::Context& ctx, const std::string& key, const Arg& value,
                                          Duration expiration) {
  auto cmd = SetNXCommand(key, value, expiration);
  // SetNXCommand chooses between two forms of the command and the reply differs with the form, so
  // the reader accepts both. Nil means here that the key already existed, an ordinary false;
  // ReadText would turn it into an error.
  return Send<bool>(*commander_, ctx, cmd, [&](Reply& r) -> errors::Result<bool> {
    if (r.kind == Reply::Kind::Integer) return ReadIntFlag(r, cmd);  // SETNX
    if (r.IsNil()) return {false, {}};                               // SET ... NX, not set
    if (r.kind == Reply::Kind::Status) return {r.str == "OK", {}};
    return {false, Unexpected(r, cmd)};
  });
}

// Differs from Pipeline only in the flag, which makes the commander wrap the batch in MULTI ...
// EXEC.
std::unique_ptr<Pipeliner> CommandClient::TxPipeline() { return std::make_unique<QueuedPipeline>(commander_, true); }

}  // namespace vantrel::redisdb
