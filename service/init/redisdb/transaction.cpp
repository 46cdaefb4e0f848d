/*
 * Frames a batch as a transaction and unpacks the outcome, so that callers get one reply per
 * command whether or not EXEC ran them.
 */
#include "service/init/redisdb/transaction.h"

#include "service/errors/errors.h"

namespace vantrel::redisdb {

std::vector<Command> WrapMulti(const std::vector<Command>& cmds) {
  std::vector<Command> out;
  out.reserve(cmds.size() + 2);
  out.push_back({"MULTI"});
  out.insert(out.end(), cmds.begin(), cmds.end());
  out.push_back({"EXEC"});
  return out;
}

errors::Result<std::vector<Reply>> UnwrapExec(std::vector<Reply> raw, size_t n) {
  // Three commands need five replies, counting those of MULTI and EXEC.
  if (raw.size() != n + 2) return {{}, errors::New("redis: transaction replies do not match its commands")};
  if (raw.front().IsError()) return {{}, ReplyError(raw.front())};
  Reply& exec = raw.back();
  if (exec.kind == Reply::Kind::Array && exec.elements.size() == n) {
    auto replies = std::move(exec.elements);
    // Copied, not moved: braces evaluate left to right, so moving could leave FirstError an empty
    // vector.
    return {replies, FirstError(replies)};
  }
  errors::Error err;
  Reply failed{Reply::Kind::Error, {}, 0, {}};
  // Redis answers EXEC with nil when a watched key has changed.
  if (exec.IsNil()) {
    failed.str = "redis: transaction failed";
  } else if (exec.IsError()) {
    failed.str = exec.str;
  } else {
    failed.str = "redis: unexpected " + std::string(KindName(exec.kind)) + " reply to EXEC";
  }
  std::vector<Reply> replies;
  replies.reserve(n);
  // Index 0 is MULTI's reply, so the commands' replies are 1 to n.
  for (size_t i = 1; i <= n; ++i) {
    if (raw[i].IsError()) {
      if (!err) err = ReplyError(raw[i]);
      replies.push_back(std::move(raw[i]));
    } else {
      replies.push_back(failed);
    }
  }
  // No command was refused, so EXEC's failure is the batch's error.
  if (!err) err = ReplyError(failed);
  return {std::move(replies), err};
}

errors::Error FirstError(const std::vector<Reply>& replies) {
  for (const auto& r : replies) {
    if (r.IsError()) return ReplyError(r);
  }
  return {};
}

}  // namespace vantrel::redisdb
