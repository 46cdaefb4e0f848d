#include "service/flow/flow_task.h"

// Kept in a file of its own: a library can link the step names without the pipeline (and
// the logger) around them.

namespace vantrel::flow {

const char* StepName(Step step) {
  switch (step) {
    case Step::kSaved:
      return "saved";
    case Step::kExisting:
      return "existing";
    case Step::kHeaders:
      return "headers";
    case Step::kConfig:
      return "config";
    case Step::kVariables:
      return "variables";
    case Step::kProject:
      return "project";
    case Step::kLookup:
      return "lookup";
    case Step::kConvert:
      return "convert";
    case Step::kBuild:
      return "build";
    case Step::kSave:
      return "save";
  }
  return "unknown";
}

}  // namespace vantrel::flow
