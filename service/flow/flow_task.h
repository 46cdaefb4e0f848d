#pragma once

// The road from one activated Zeebe job to one saved flow task: read the step's
// configuration from the job's custom header "config", take the project from the
// variables, skip jobs whose task already exists, resolve the configuration's placeholders,
// let the caller's Handler build the record and save it under the job key. Any failure is
// logged once and fails the job with its text and one retry fewer. Jobs are never completed.
// A job whose work was cut short by cancelling ctx (a stop that ran out of time) is neither
// saved nor failed: it is left to the engine, which hands it out again with its retries.

#include <functional>
#include <string>

#include "service/api/client.h"
#include "service/errors/error.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/context/context.h"
#include "service/util/json/value.h"

namespace flow {

// The kind of flow task a Handler builds; "approve" is the only one this service saves.
using HandlerType = std::string;

// Builds the record to save from the project ID and the converted configuration. Called at
// most once per job, on the job's handler thread.
using Handler = std::function<errors::Result<json::Value>(const std::string& projectId, const json::Value& data)>;

// What became of a job.
enum class Outcome {
  kHandled,  // saved, or found saved already
  kFailed,   // failed with its error (whether or not the gateway took the command)
  kLeft,     // cut short by ctx: left to the engine
};

// ctx cancels the platform calls' waits and the fail-job command; the API client's calls
// end with it when the client was built on the same context.
Outcome FlowTask(const context::Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                 api::Client& apiClient, const Handler& handler);

// The steps of FlowTask without the reporting: success, or the error that fails the job.
errors::Error flowTaskHandler(const context::Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                              api::Client& apiClient, const Handler& handler);

}  // namespace flow
