#pragma once

// How the approval worker takes its jobs, from the environment:
//
//   VANTREL_JOB_STREAM=1        a job stream beside polling (off: polling only)
//   VANTREL_HAND_BACK=1         at a stop, jobs taken and not started are handed back
//   VANTREL_HANDLERS=N          handler threads, 1 to 256 (4)
//   VANTREL_MAX_JOBS_ACTIVE=N   unfinished jobs at most, 1 to 65536 (32)
//   VANTREL_TENANT_IDS=a,b      tenants of activation and stream (unset: none sent)
//   VANTREL_RETRY_BACKOFF=S     seconds (up to 3 decimals, 0 to 3600) a job failed for want of
//                               Redis or the platform waits before it is handed out again (0: off)
//
// Unset and empty are the same. A value that does not parse stops the start.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/errors/error.h"

namespace vantrel::app::bll {

struct WorkerOptions {
  bool stream = false;
  bool handBack = false;
  int handlers = 4;
  int maxJobsActive = 32;
  std::vector<std::string> tenantIds;
  // The back-off of a job failed for a transport failure (errors::IsTransport); 0: none.
  std::chrono::milliseconds retryBackOff{0};

  bool operator==(const WorkerOptions&) const = default;
};

// The lock jobs are handed back with: long enough for the command to arrive, short enough
// that another instance has them within seconds.
inline constexpr std::chrono::milliseconds kHandBackLock{1000};
inline constexpr int kMaxHandlers = 256;
inline constexpr int kMaxJobsActiveLimit = 65536;
// An hour: far beyond any restart worth waiting for, and a value in milliseconds mistaken
// for seconds is refused instead of parking jobs for days.
inline constexpr std::chrono::seconds kMaxRetryBackOff{3600};

using Getenv = std::function<std::optional<std::string>(const char* name)>;

// The process environment when getenv is empty.
errors::Result<WorkerOptions> WorkerOptionsFromEnvironment(const Getenv& getenv = {});

}  // namespace vantrel::app::bll
