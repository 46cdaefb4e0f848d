/*
 * Sends single commands and batches to one Redis node while a background task sweeps its idle
 * connections. Both paths go through the node's Run, which does the retrying. Do leaves a server's
 * error reply in the value for the caller to check, while Pipeline also returns the first one as
 * its error.
 */
#include "service/init/redisdb/node_client.h"

#include "service/init/redisdb/transaction.h"

namespace vantrel::redisdb {

NodeClient::NodeClient(NodeClientOptions opts)
    : node_(std::move(opts.at), std::move(opts.conn), opts.pool, std::move(opts.retry)),
      sweeper_(opts.sweepInterval, [this] { node_.pool().CloseIdle(); }) {}

NodeClient::~NodeClient() { sweeper_.Stop(); }

errors::Result<Reply> NodeClient::Do(const context::Context& ctx, const Command& cmd) {
  std::vector<Reply> replies;
  if (Failure f = node_.Run(ctx, &cmd, 1, replies)) return {{}, f.err};
  return {std::move(replies.front()), {}};
}

errors::Result<std::vector<Reply>> NodeClient::Pipeline(const context::Context& ctx, const std::vector<Command>& cmds,
                                                        bool tx) {
  // Without this an empty transaction would still send a bare MULTI and EXEC.
  if (cmds.empty()) return {};
  std::vector<Reply> replies;
  if (!tx) {
    if (Failure f = node_.Run(ctx, cmds.data(), cmds.size(), replies)) return {{}, f.err};
    auto err = FirstError(replies);
    return {std::move(replies), err};
  }
  auto wrapped = WrapMulti(cmds);
  if (Failure f = node_.Run(ctx, wrapped.data(), wrapped.size(), replies)) return {{}, f.err};
  // Counts the caller's commands, without the two added by WrapMulti.
  return UnwrapExec(std::move(replies), cmds.size());
}

errors::Error NodeClient::Close() {
  sweeper_.Stop();
  return node_.pool().Close();
}

}  // namespace vantrel::redisdb
