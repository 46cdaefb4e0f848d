#pragma once

// The MULTI ... EXEC framing of a transaction pipeline, and the errors of a batch of replies.

#include <vector>

#include "service/errors/error.h"
#include "service/init/redisdb/args.h"
#include "service/init/redisdb/reply.h"

namespace vantrel::redisdb {

// MULTI, the commands, EXEC.
std::vector<Command> WrapMulti(const std::vector<Command>& cmds);

// Turns the replies of a wrapped round trip (MULTI's, one per queued command, EXEC's) into
// one reply per command. A command refused while queueing keeps its error; when EXEC does
// not run them, every other command gets EXEC's error.
errors::Result<std::vector<Reply>> UnwrapExec(std::vector<Reply> raw, size_t n);

// The first error reply as an error, or none.
errors::Error FirstError(const std::vector<Reply>& replies);

}  // namespace vantrel::redisdb
