// The project a job is checked and saved under. The input is a job's variables text. The
// pipeline runs it twice: with debug lines on, where the variables are always decoded and
// written again before the existence check, and without, where a plain "#project" is read
// from the text itself. Both runs must end alike: the same calls under the same project
// header, the same error.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/flow/flow_task.h"
#include "service/flow/test_platform.h"
#include "service/logger/logger.h"
#include "service/logger/output.h"
#include "service/util/json/codec.h"

namespace {

using vantrel::flow::testing::Answer;
using vantrel::flow::testing::FakePlatform;

struct Run {
  std::string calls;  // each call's operation and project header
  std::string error;
};

Run BuildUnder(vantrel::logger::Level level, const std::string& variables, int found) {
  vantrel::logger::Std().SetLevel(static_cast<uint32_t>(level));
  FakePlatform platform;
  platform.Set("FindFlowTaskById", Answer{found, found == 200 ? R"({"id":"t"})" : "", "", false});
  vantrel::flow::Job job;
  job.key = 1;
  job.bpmnProcessId = "p";
  job.customHeaders = R"({"config":"{\"t\":\"${a}\"}"})";
  job.variables = variables;
  auto handler = [](const vantrel::flow::DecodedJob& d,
                    const vantrel::json::Value&) -> vantrel::errors::Result<vantrel::json::Value> {
    vantrel::json::Value record = vantrel::json::Value::MakeObject();
    record["project"] = d.projectId;
    record["variables"] = vantrel::json::Value(d.variablesText);
    return {record, {}};
  };
  auto built = vantrel::flow::BuildFlowTask(vantrel::context::Context::Background(), job, platform, handler);
  Run run;
  for (const auto& call : platform.Calls()) run.calls += call.op + " [" + call.project + "]\n";
  if (built.err) run.error = built.err.message();
  if (!built.err && !built.value.exists) run.calls += "record " + vantrel::json::Marshal(built.value.record).value;
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    if (auto out = vantrel::logger::Output::OpenAppend("/dev/null"); !out.err) vantrel::logger::Std().SetOutput(out.value);
    return true;
  }();
  (void)quiet;
  const std::string variables(reinterpret_cast<const char*>(data), size);
  for (const int found : {200, 404}) {
    const Run quick = BuildUnder(vantrel::logger::Level::Info, variables, found);
    const Run whole = BuildUnder(vantrel::logger::Level::Debug, variables, found);
    if (quick.calls != whole.calls || quick.error != whole.error) {
      std::fprintf(stderr, "the runs differ (task %s)\n variables: %.*s\n without debug: %s| %s\n with debug: %s| %s\n",
                   found == 200 ? "found" : "not found", static_cast<int>(size > 2000 ? 2000 : size),
                   variables.data(), quick.calls.c_str(), quick.error.c_str(), whole.calls.c_str(),
                   whole.error.c_str());
      std::abort();
    }
  }
  return 0;
}
