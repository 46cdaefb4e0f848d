#pragma once

// The road from one activated job to one saved flow task: read the step's configuration from
// the job's custom header "config", take the project from the variables, skip jobs whose task
// already exists, resolve the configuration's placeholders, let the caller's Handler build the
// record and save it under the job key. The road ends in one FlowResult: handled, or the step
// that failed and its error, word for word the text the job is to be failed with. The pipeline
// answers no job itself: the caller fails a failed one (and completes none). A job whose work
// was cut short by cancelling ctx (a stop that ran out of time) is left: neither saved nor to
// be failed, so the engine hands it out again with its retries.
//
// The job's variables text is decoded once, into DecodedJob::variables, and written back once
// by the codec (DecodedJob::variablesText). The path lookups walk the decoded value with the
// rules of a lookup in that text, and scan the text only for a path the walk declines (see
// Variables); the Handler is given the decoded job rather than decoding it again.
// Where the job's text plainly holds the project, it is read from there and the decoding
// waits until the existence check has found no task: a re-delivered job is only checked.

#include <functional>
#include <string>

#include "service/errors/error.h"
#include "service/flow/job.h"
#include "service/flow/platform.h"
#include "service/flow/text_cache.h"
#include "service/util/context/context.h"
#include "service/util/json/value.h"

namespace vantrel::flow {

// The kind of flow task a Handler builds; "approve" is the only one this service saves.
using HandlerType = std::string;

// One job as the pipeline has read it. Lives on the handler thread for the job's run.
struct DecodedJob {
  const Job& job;
  TextCache::Kept headers;    // the custom headers: an object of texts, shared by the step's jobs
  json::Value variables;      // the variables as decoded: an object, or null for none
  std::string variablesText;  // variables as the codec writes them: the text whose path rules lookups keep
  std::string projectId;      // the textual form of the variable "#project"
};

// Builds the record to save from the decoded job and the converted configuration. Called at
// most once per job, on the job's handler thread; it may share the job's decoded values.
using Handler = std::function<errors::Result<json::Value>(const DecodedJob& job, const json::Value& data)>;

// What became of a job.
enum class Outcome {
  kHandled,  // saved, or found saved already
  kFailed,   // failed with its error (the caller sends the command; whether or not the gateway took it)
  kLeft,     // cut short by ctx: left to the engine
};

// What the steps before the save made of one job.
struct BuiltFlowTask {
  bool exists = false;    // the existence check found the task saved already: nothing to save
  std::string projectId;  // the project the save goes to
  json::Value record;     // the Handler's record; null when the task exists
};

// Whether BuildFlowTask asks the flow service for the task saved under the job key.
enum class ExistenceCheck {
  kAsk,
  kSkip,  // for a run that saves nothing and may have no flow service to ask
};

// The steps of the pipeline up to the save: decode the job, the existence check, the
// conversion of the configuration and the Handler's record. The error is the one that
// fails the job, word for word. Headers and configurations read before come from cache, and
// what is read anew is kept there. Every platform call is made with ctx: cancelling it ends
// the call's wait.
errors::Result<BuiltFlowTask> BuildFlowTask(const context::Context& ctx, const Job& job, Platform& platform,
                                            const Handler& handler, StepCache& cache,
                                            ExistenceCheck check = ExistenceCheck::kAsk);

// The last step: saves the record under its project ("保存任务错误: <cause>" on failure).
// Cancelling ctx ends the save's wait.
errors::Error SaveBuiltFlowTask(const context::Context& ctx, Platform& platform, const BuiltFlowTask& built);

// Where a job's road ended, for counting: a saved task, a task found saved already, or the
// step whose error failed the job (or, when cut short, was running when the stop came).
enum class Step {
  kSaved,
  kExisting,
  kHeaders,    // the custom headers are not an object of texts
  kConfig,     // no header "config", or its text is not JSON
  kVariables,  // the variables are not an object
  kProject,    // no variable "#project"
  kLookup,     // asking the flow service whether the task exists
  kConvert,    // resolving the placeholders
  kBuild,      // the Handler
  kSave,       // saving the task
};
inline constexpr int kStepCount = static_cast<int>(Step::kSave) + 1;
// A fixed lower-case word for each step ("saved", "existing", "headers", "config", ...).
const char* StepName(Step step);

// Where one job's road ended. step is kSaved or kExisting when handled; otherwise the step that
// failed (or, when cut short, was running when the stop came), and err its error.
struct FlowResult {
  Outcome outcome = Outcome::kHandled;
  Step step = Step::kSaved;
  errors::Error err;
};

// Runs the whole road for one job. ctx is every platform call's: cancelling it ends the
// call's wait, and a job whose road it cut short is left. cache is shared by the jobs the
// caller runs (see BuildFlowTask). Writes no line about how the job ended: that is
// the caller's, with the failing of a failed job.
FlowResult FlowTask(const context::Context& ctx, const Job& job, Platform& platform, const Handler& handler,
                    StepCache& cache);

}  // namespace vantrel::flow
