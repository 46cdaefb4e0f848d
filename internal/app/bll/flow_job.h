#pragma once

// The business layer's end of the flow pipeline: the job as the pipeline reads it, and the
// ending of each job by what the pipeline made of it. The pipeline knows nothing of the
// gateway; failing a job is done here, with the job worker's own client.

#include <chrono>

#include "service/flow/flow_task.h"
#include "service/flow/job.h"
#include "service/flow/platform.h"
#include "service/flow/text_cache.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/context/context.h"

namespace vantrel::app::bll {

// The pipeline's view of job: it borrows job's texts, so job must outlive it.
flow::Job JobView(const zeebe::ActivatedJob& job);

// Runs job through the pipeline (flow::FlowTask, with the worker's cache) and ends it. A job that failed is failed
// through client with its error text, capped at zeebe::kMaxFailMessageBytes, and one retry
// fewer; when the failure was the way to Redis or the platform (errors::IsTransport), the
// engine is asked to hand it out again only after transportBackOff (0: at once). Writes the
// job's one end line: a debug line when handled, a warning when the stop cut it short (left
// to the engine), or the error line "流程 [<process>] <text>" with the capped text, followed
// by a line of its own when the fail command fails too. ctx cancels the pipeline's calls and
// the fail command; a fail command the stop cut short leaves the job (kLeft), since it may
// not have reached the gateway.
flow::FlowResult RunFlowJob(const context::Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                            flow::Platform& platform, const flow::Handler& handler, flow::StepCache& cache,
                            std::chrono::milliseconds transportBackOff);

}  // namespace vantrel::app::bll
