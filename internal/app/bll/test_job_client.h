#pragma once

// A job client for the business layer's tests: it records the fail-job commands it is given
// and answers them as told, without a gateway.

#include <mutex>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/context/context.h"

namespace vantrel::app::bll::testing {

// Records the fail-job commands; each answers failErr (empty: accepted). With cancel set,
// the command cancels ctx first, as a stop that cuts the command short does.
class RecordingJobClient final : public zeebe::JobClient {
 public:
  std::string failErr;
  bool cancel = false;
  context::Context ctx = context::Context::Background();

  errors::Error SendFailJob(const context::Context& /*ctx*/, const zeebe::FailJobCommand& cmd) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      commands_.push_back(cmd);
    }
    if (cancel) ctx.Cancel();
    return failErr.empty() ? errors::Error() : errors::New(failErr);
  }

  std::vector<zeebe::FailJobCommand> Commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<zeebe::FailJobCommand> commands_;  // guarded by mu_
};

}  // namespace vantrel::app::bll::testing
