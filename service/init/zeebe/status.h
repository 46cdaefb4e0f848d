#pragma once

// The gateway's status codes, and how an error carries one so that a caller decides by the
// code and not by the text. Free of gRPC's headers, like the rest of the worker's side.

#include <string>

#include "service/errors/error.h"

namespace vantrel::zeebe {

// The gRPC status codes, by number.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

const char* StatusCodeName(StatusCode code);

struct CallStatus {
  StatusCode code = StatusCode::kOk;
  std::string message;
  bool ok() const { return code == StatusCode::kOk; }
  // "<CODE NAME>: <message>"
  std::string Text() const;
};

// The family of the gateway's status codes among the codes errors carry.
extern const errors::CodeFamily kGatewayStatus;

// The error of a call that ended with s (not OK): its text is s.Text() and it carries s.code
// (StatusOf). UNAVAILABLE and DEADLINE_EXCEEDED say the way to the gateway failed (no gateway,
// or no answer in time), not the call: a transport failure (errors::IsTransport).
errors::Error StatusError(const CallStatus& s);

// The status err or one of its causes carries: OK for no error, UNKNOWN for an error that
// carries none (one no gateway call gave).
StatusCode StatusOf(const errors::Error& err);

// True for the error of a command the gateway does not know.
bool IsUnimplemented(const errors::Error& err);

}  // namespace vantrel::zeebe
