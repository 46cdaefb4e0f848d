#include "service/flow/flow_task.h"

#include <string>

#include "service/flow/lookup.h"
#include "service/flow/quick_project.h"
#include "service/flow/template.h"
#include "service/flow/text_cache.h"
#include "service/flow/variables.h"
#include "service/errors/errors.h"
#include "service/logger/entry.h"
#include "service/util/json/codec.h"
#include "service/util/json/parser.h"

namespace vantrel::flow {

namespace {

// A readable rendering of a value for the debug lines: its JSON text.
std::string Render(const json::Value& v) {
  auto r = json::Marshal(v);
  return r.err ? "<" + r.err.message() + ">" : r.value;
}

bool DebugEnabled() { return logger::Std().Enabled(logger::Level::Debug); }

// The custom headers: a JSON object whose members are all texts (null reads as none).
errors::Error DecodeHeaders(TextCache& cache, std::string_view text, TextCache::Kept* out) {
  if ((*out = cache.Find(text))) return {};
  json::Value v;
  if (auto err = json::Unmarshal(text, &v)) return err;
  if (v.is_null()) v = json::Value::MakeObject();
  if (!v.is_object()) {
    return errors::New(std::string("json: cannot unmarshal ") + json::JsonTypeName(v) +
                       " into a value of type map[string]string");
  }
  for (auto& [name, member] : v.as_object()) {
    // A null member reads as an empty text, as it would into a text field.
    if (member.is_null()) member = std::string();
    if (!member.is_string()) {
      return errors::New(std::string("json: cannot unmarshal ") + json::JsonTypeName(member) +
                         " into the header " + name + " of type string");
    }
  }
  *out = cache.Keep(text, std::move(v));
  return {};
}

// The step configuration, shared by every job of the step: the conversion only reads it.
errors::Error ParseConfig(TextCache& cache, std::string_view text, TextCache::Kept* out) {
  if ((*out = cache.Find(text))) return {};
  json::Value v;
  if (auto err = json::Unmarshal(text, &v)) return err;
  *out = cache.Keep(text, std::move(v));
  return {};
}

// The variables: a JSON object (null reads as no variables).
errors::Error DecodeVariables(std::string_view text, json::Value* out) {
  json::Value v;
  if (auto err = json::Unmarshal(text, &v)) return err;
  if (!v.is_null() && !v.is_object()) {
    return errors::New(std::string("json: cannot unmarshal ") + json::JsonTypeName(v) +
                       " into a value of type map[string]interface {}");
  }
  *out = std::move(v);
  return {};
}

// The variables decoded, and written back as the text that the path lookups read.
errors::Error ReadVariables(const Job& job, DecodedJob* decoded) {
  if (auto err = DecodeVariables(job.variables, &decoded->variables)) return errors::Prefix("获取变量错误", err);
  if (DebugEnabled()) logger::Debugf("流程 [%s] 变量数据: %s", job.bpmnProcessId, Render(decoded->variables));
  // Every later lookup reads the variables as the codec writes them, not the job's own text.
  auto encoded = json::Marshal(decoded->variables);
  if (encoded.err) return encoded.err;
  decoded->variablesText = std::move(encoded.value);
  return {};
}

// What the steps before the save made of one job: the task to save (or found saved), or the
// step that failed and its error.
struct Built {
  BuiltFlowTask task;
  Step failed = Step::kHeaders;  // read only with err
  errors::Error err;
};

Built Stopped(Step step, errors::Error err) {
  Built b;
  b.failed = step;
  b.err = std::move(err);
  return b;
}

// BuildFlowTask's steps; each failure names its own step.
Built buildSteps(const context::Context& ctx, const Job& job, Platform& platform, const Handler& handler,
                 StepCache& cache, ExistenceCheck check) {
  DecodedJob decoded{job, {}, {}, {}, {}};
  Built built;

  if (auto err = DecodeHeaders(cache.headers, job.customHeaders, &decoded.headers)) {
    return Stopped(Step::kHeaders, errors::Prefix("获取header错误", err));
  }
  const json::Value* config = decoded.headers->find("config");
  if (config == nullptr) return Stopped(Step::kConfig, errors::New("未找到配置字段"));
  if (DebugEnabled()) logger::Debugf("流程 [%s] 头数据: %s", job.bpmnProcessId, Render(*decoded.headers));

  // The same road at every log level: with the debug lines on, the variables' line comes
  // when they are decoded, after the existence check where the project was read quickly.
  const bool variablesLater = check == ExistenceCheck::kAsk && QuickProject(job.variables, &decoded.projectId);
  if (!variablesLater) {
    if (auto err = ReadVariables(job, &decoded)) return Stopped(Step::kVariables, err);
    LookupResult project = Variables(decoded.variables, decoded.variablesText).Lookup("#project");
    if (!project.Exists()) return Stopped(Step::kProject, errors::New("未找到项目ID"));
    decoded.projectId = project.String();
  }
  built.task.projectId = decoded.projectId;

  if (check == ExistenceCheck::kAsk) {
    auto found = platform.FindTask(ctx, built.task.projectId, job.key);
    if (found.err) return Stopped(Step::kLookup, errors::Prefix("根据jobKey查询任务错误", found.err));
    if (found.value == Task::kFound) {
      logger::Debugf("流程jobKey [%d] 存在", job.key);
      built.task.exists = true;
      return built;
    }
  }

  if (variablesLater) {
    if (auto err = ReadVariables(job, &decoded)) return Stopped(Step::kVariables, err);
  }

  TextCache::Kept configValue;
  if (auto err = ParseConfig(cache.configs, config->as_string(), &configValue)) {
    return Stopped(Step::kConfig, errors::Prefix("转换配置信息错误", err));
  }

  auto converted = ConvertVariable(ctx, platform, Variables(decoded.variables, decoded.variablesText), *configValue);
  if (converted.err) return Stopped(Step::kConvert, errors::Prefix("变量替换错误", converted.err));
  if (DebugEnabled()) logger::Debugf("处理后的数据: %s", Render(converted.value));

  auto record = handler(decoded, converted.value);
  if (record.err) return Stopped(Step::kBuild, errors::Prefix("handler错误", record.err));
  built.task.record = std::move(record.value);
  return built;
}

// A road that ended in err at step: left when the stop cut the work short (an error the
// stop's doing, not the job's, and failing the job would cost it a retry), failed otherwise.
FlowResult Ended(const context::Context& ctx, Step step, errors::Error err) {
  return {ctx.Cancelled() ? Outcome::kLeft : Outcome::kFailed, step, std::move(err)};
}

}  // namespace

errors::Result<BuiltFlowTask> BuildFlowTask(const context::Context& ctx, const Job& job, Platform& platform,
                                            const Handler& handler, StepCache& cache, ExistenceCheck check) {
  Built built = buildSteps(ctx, job, platform, handler, cache, check);
  if (built.err) return {{}, std::move(built.err)};
  return {std::move(built.task), {}};
}

errors::Error SaveBuiltFlowTask(const context::Context& ctx, Platform& platform, const BuiltFlowTask& built) {
  if (auto err = platform.SaveTask(ctx, built.projectId, built.record)) return errors::Prefix("保存任务错误", err);
  return {};
}

FlowResult FlowTask(const context::Context& ctx, const Job& job, Platform& platform, const Handler& handler,
                    StepCache& cache) {
  Built built = buildSteps(ctx, job, platform, handler, cache, ExistenceCheck::kAsk);
  if (built.err) return Ended(ctx, built.failed, std::move(built.err));
  if (built.task.exists) return {Outcome::kHandled, Step::kExisting, {}};
  if (auto err = SaveBuiltFlowTask(ctx, platform, built.task)) return Ended(ctx, Step::kSave, std::move(err));
  return {Outcome::kHandled, Step::kSaved, {}};
}

}  // namespace vantrel::flow
