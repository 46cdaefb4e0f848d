#pragma once

// A job written down as the gateway hands it out, for a dry run of one step.
//
//   {"key": 2251799813685301, "processInstanceKey": 2251799813685290,
//    "bpmnProcessId": "purchase-order", "elementId": "manager-approval",
//    "customHeaders": {"config": "{\"title\":\"${order.no}\"}"},
//    "variables": {"#project": "demo", "order": {"no": "PO-1001"}}}
//
// Members are named exactly as the activated job's fields. key, processInstanceKey,
// bpmnProcessId, elementId, customHeaders and variables are required; type, worker, retries,
// deadline, tenantId, processDefinitionKey, processDefinitionVersion and elementInstanceKey
// are read when present and keep the message's zero values otherwise; other members are
// ignored. A key is an integer or its decimal text (the form protobuf's JSON mapping gives
// 64-bit fields). customHeaders and variables are each an object, or that object's JSON text
// as the gateway sends it.

#include <cstddef>
#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/init/zeebe/zeebe.h"

namespace vantrel::app::render {

// A job file above this size is refused unread: the gateway's messages stay below 4 MiB.
inline constexpr std::size_t kMaxJobFileBytes = 16u << 20;

// The job the file describes. Every error names the member at fault; a text of customHeaders
// or variables must at least be JSON (whether it is an object the pipeline decides, as it
// would for a job from the gateway).
errors::Result<zeebe::ActivatedJob> ReadJob(std::string_view text);

// Reads the file at path (at most kMaxJobFileBytes) and then ReadJob.
errors::Result<zeebe::ActivatedJob> ReadJobFile(const std::string& path);

}  // namespace vantrel::app::render
