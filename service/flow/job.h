#pragma once

// One activated job as the pipeline reads it: the fields it needs and nothing of the
// connector that brought it. The pipeline never fails, completes or otherwise answers a
// job itself; whoever hands it the job (the business layer) does that with its own client.

#include <cstdint>
#include <string_view>

namespace vantrel::flow {

// Borrows the texts of the job it was made from, which must outlive the pipeline's run.
struct Job {
  int64_t key = 0;
  std::string_view bpmnProcessId;
  int64_t processInstanceKey = 0;
  std::string_view elementId;
  std::string_view customHeaders;  // JSON text of an object of texts
  std::string_view variables;      // JSON text of an object
};

}  // namespace vantrel::flow
