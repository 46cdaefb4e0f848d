#pragma once

// The Zeebe connector: a client of the Zeebe gateway (job activation through a job
// worker, and the fail-job command). No gRPC header is reachable from here; the
// transport lives in the .cpp files of this folder.

#include <fmt/format.h>
#include <fmt/printf.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/config/config.h"
#include "service/errors/error.h"
#include "service/init/zeebe/builder.h"
#include "service/init/zeebe/job_worker.h"
#include "service/util/context/context.h"
#include "service/util/timex/clock.h"

namespace vantrel::zeebe {

// The gateway client. Safe for concurrent use from any thread.
class Client : public JobClient {
 public:
  virtual JobWorkerBuilder NewJobWorker() = 0;
  // True while the connection to the gateway is up (gRPC's READY). Starts no connection.
  virtual bool ChannelReady() const = 0;
};

// Seams for the client's surroundings: the environment and the wall clock.
struct Environment {
  // Returns the variable's value, or nullopt when unset.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  timex::WallNow now;

  static Environment Process();  // the process environment and the system clock
};

struct NewZeebeResult {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;  // closes the connection; empty on error
  errors::Error err;
};

// Builds the gateway client from the configuration record and the ZEEBE_* variables.
// The connection is made lazily: a gateway that is down now is no error.
NewZeebeResult NewZeebe(const config::Zeebe& cfg);
NewZeebeResult NewZeebe(const config::Zeebe& cfg, const Environment& env);

// Sends the fail-job command for job: retries one fewer than the job had, and the error
// message text exactly as given (with args, format is applied printf-style first), unless
// it is longer than kMaxFailMessageBytes: then its head and a marker (CapMessage). The
// engine hands the job out again after retryBackOff (0: at once).
errors::Error FailJobWithMessage(const context::Context& ctx, JobClient& client, const ActivatedJob& job,
                                 std::string message,
                                 std::chrono::milliseconds retryBackOff = std::chrono::milliseconds(0));

// The same with a printf-style format, for the library's other users; this program's own
// messages are never formats, so it calls FailJobWithMessage.
template <class... Args>
errors::Error FailJob(const context::Context& ctx, JobClient& client, const ActivatedJob& job,
                      const std::string& format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FailJobWithMessage(ctx, client, job, format);
  } else {
    std::string message;
    try {
      message = fmt::sprintf(format, args...);
    } catch (const std::exception&) {
      message = format;  // a malformed format still fails the job, with its text as given
    }
    return FailJobWithMessage(ctx, client, job, std::move(message));
  }
}

}  // namespace vantrel::zeebe
