/*
 * Turns a gateway call's status into an error and back. StatusError stores the code under
 * kGatewayStatus, and StatusOf looks it up under the same family, so callers can branch on the
 * number while the text stays free to change.
 */
#include "service/init/zeebe/status.h"

namespace vantrel::zeebe {

const errors::CodeFamily kGatewayStatus{"gRPC status"};

const char* StatusCodeName(StatusCode code) {
  static const char* const names[] = {
      "OK",           "CANCELLED",         "UNKNOWN",  "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
      "OUT_OF_RANGE", "UNIMPLEMENTED",     "INTERNAL", "UNAVAILABLE",      "DATA_LOSS",         "UNAUTHENTICATED"};
  const int i = static_cast<int>(code);
  // The table is indexed by number, so its order must follow the enum's, 0 to 16; a code of 17 or
  // -1 reads as UNKNOWN.
  if (i < 0 || i >= static_cast<int>(sizeof(names) / sizeof(names[0]))) return "UNKNOWN";
  return names[i];
}

std::string CallStatus::Text() const {
  if (message.empty()) return StatusCodeName(code);
  return std::string(StatusCodeName(code)) + ": " + message;
}

errors::Error StatusError(const CallStatus& s) {
  // These two codes get the transport kind; the rest, INTERNAL for one, stay plain.
  const bool transport = s.code == StatusCode::kUnavailable || s.code == StatusCode::kDeadlineExceeded;
  return errors::Error::Make(s.Text(), transport ? errors::Kind::kTransport : errors::Kind::kPlain,
                             {&kGatewayStatus, static_cast<int>(s.code)});
}

StatusCode StatusOf(const errors::Error& err) {
  if (!err) return StatusCode::kOk;
  const auto code = errors::CodeOf(err, kGatewayStatus);
  return code ? static_cast<StatusCode>(*code) : StatusCode::kUnknown;
}

bool IsUnimplemented(const errors::Error& err) { return StatusOf(err) == StatusCode::kUnimplemented; }

}  // namespace vantrel::zeebe
