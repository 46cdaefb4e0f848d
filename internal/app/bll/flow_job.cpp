#include "internal/app/bll/flow_job.h"

#include <string>

#include "service/errors/error.h"
#include "service/init/zeebe/message_cap.h"
#include "service/logger/entry.h"

namespace vantrel::app::bll {

flow::Job JobView(const zeebe::ActivatedJob& job) {
  flow::Job view;
  view.key = job.key;
  view.bpmnProcessId = job.bpmnProcessId;
  view.processInstanceKey = job.processInstanceKey;
  view.elementId = job.elementId;
  view.customHeaders = job.customHeaders;
  view.variables = job.variables;
  return view;
}

flow::FlowResult RunFlowJob(const context::Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                            flow::Platform& platform, const flow::Handler& handler, flow::StepCache& cache,
                            std::chrono::milliseconds transportBackOff) {
  flow::FlowResult result = flow::FlowTask(ctx, JobView(job), platform, handler, cache);
  switch (result.outcome) {
    case flow::Outcome::kHandled:
      logger::Debugf("执行任务 [%s] 成功", job.bpmnProcessId);
      return result;
    case flow::Outcome::kLeft:
      logger::Warnf("流程 [%s] job %d left to the engine, cut short by the stop: %s", job.bpmnProcessId, job.key,
                    result.err.message());
      return result;
    case flow::Outcome::kFailed:
      break;
  }
  // The error text becomes the job's message character for character, up to the cap that
  // keeps the fail command within the gateway's message limit. Capped here, once: the
  // connector sends a text within the cap as it is, and the error line shows the same bytes.
  const std::string message = zeebe::CapMessage(result.err.message());
  logger::Errorf("流程 [%s] %s", job.bpmnProcessId, message);
  // A platform or Redis that is away for a moment would otherwise meet the job again at once
  // and spend its retries within seconds. A job that failed on its own input fails the same
  // way whenever it comes back: waiting would only delay its incident.
  const std::chrono::milliseconds backOff =
      errors::IsTransport(result.err) ? transportBackOff : std::chrono::milliseconds(0);
  if (auto failErr = zeebe::FailJobWithMessage(ctx, client, job, message, backOff)) {
    logger::Errorf("流程 [%s] 失败请求错误: %s", job.bpmnProcessId, failErr.message());
    // The stop cut the command short: it may not have reached the gateway.
    if (ctx.Cancelled()) result.outcome = flow::Outcome::kLeft;
  }
  return result;
}

}  // namespace vantrel::app::bll
