// The project a job is checked and saved under. The input is a job's variables text. The
// quick read of "#project" from the text itself (flow::QuickProject, which the pipeline takes
// whenever it says yes) must agree with the project the fully decoded variables give, as
// the codec writes them again and the path lookup reads them; and the pipeline, on whichever
// road it takes, must make every call under that project, or fail before any call when the
// decoded variables give none.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "service/flow/flow_task.h"
#include "service/flow/lookup.h"
#include "service/flow/quick_project.h"
#include "service/flow/test_platform.h"
#include "service/logger/logger.h"
#include "service/logger/output.h"
#include "service/util/json/codec.h"

namespace {

using vantrel::flow::testing::Answer;
using vantrel::flow::testing::FakePlatform;

[[noreturn]] void Differ(const char* what, const std::string& variables, const std::string& detail) {
  std::fprintf(stderr, "%s\n variables: %.*s\n %s\n", what, static_cast<int>(variables.size() > 2000 ? 2000 : variables.size()),
               variables.data(), detail.c_str());
  std::abort();
}

// The project as the whole road reads it: the variables decoded (an object, or null for
// none), written again by the codec, and "#project" looked up in that text. None when the
// variables do not decode into an object or hold no "#project".
std::optional<std::string> DecodedProject(const std::string& variables) {
  vantrel::json::Value decoded;
  if (vantrel::json::Unmarshal(variables, &decoded)) return std::nullopt;
  if (!decoded.is_null() && !decoded.is_object()) return std::nullopt;
  auto written = vantrel::json::Marshal(decoded);
  if (written.err) return std::nullopt;
  vantrel::flow::LookupResult project = vantrel::flow::Lookup(written.value, "#project");
  if (!project.Exists()) return std::nullopt;
  return project.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    if (auto out = vantrel::logger::Output::OpenAppend("/dev/null"); !out.err) vantrel::logger::Std().SetOutput(out.value);
    vantrel::logger::Std().SetLevel(static_cast<uint32_t>(vantrel::logger::Level::Debug));
    return true;
  }();
  (void)quiet;
  const std::string variables(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> decoded = DecodedProject(variables);

  std::string quick;
  if (vantrel::flow::QuickProject(variables, &quick) && decoded != quick) {
    Differ("the quick read differs from the decoded variables", variables,
           "quick: " + quick + "\n decoded: " + (decoded ? *decoded : "<none>"));
  }

  vantrel::flow::Job job;
  job.key = 1;
  job.bpmnProcessId = "p";
  job.customHeaders = R"({"config":"{\"t\":\"${a}\"}"})";
  job.variables = variables;
  auto handler = [](const vantrel::flow::DecodedJob& d,
                    const vantrel::json::Value&) -> vantrel::errors::Result<vantrel::json::Value> {
    vantrel::json::Value record = vantrel::json::Value::MakeObject();
    record["project"] = d.projectId;
    return {record, {}};
  };
  for (const bool saved : {true, false}) {
    FakePlatform platform;
    platform.Set("FindTask", Answer{.found = saved});
    vantrel::flow::StepCache cache;
    auto built = vantrel::flow::BuildFlowTask(vantrel::context::Context::Background(), job, platform, handler, cache);
    const auto calls = platform.Calls();
    if (!decoded) {
      if (!built.err || !calls.empty()) Differ("a job without a project went on", variables, "calls: " + platform.Ops());
      continue;
    }
    for (const auto& call : calls) {
      if (call.project != *decoded) {
        Differ("a call under another project", variables, call.op + " [" + call.project + "], decoded: " + *decoded);
      }
    }
    if (!built.err && built.value.projectId != *decoded) {
      Differ("the save goes to another project", variables, built.value.projectId + ", decoded: " + *decoded);
    }
  }
  return 0;
}
