#include "service/init/zeebe/activator.h"

namespace vantrel::zeebe {

const char* StatusCodeName(StatusCode code) {
  static const char* const names[] = {
      "OK",           "CANCELLED",         "UNKNOWN",  "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
      "OUT_OF_RANGE", "UNIMPLEMENTED",     "INTERNAL", "UNAVAILABLE",      "DATA_LOSS",         "UNAUTHENTICATED"};
  const int i = static_cast<int>(code);
  if (i < 0 || i >= static_cast<int>(sizeof(names) / sizeof(names[0]))) return "UNKNOWN";
  return names[i];
}

std::string CallStatus::Text() const {
  if (message.empty()) return StatusCodeName(code);
  return std::string(StatusCodeName(code)) + ": " + message;
}

bool IsUnimplemented(const errors::Error& err) {
  static const std::string prefix = std::string(StatusCodeName(StatusCode::kUnimplemented)) + ":";
  return err && err.message().compare(0, prefix.size(), prefix) == 0;
}

}  // namespace vantrel::zeebe
