#pragma once

#include <fmt/printf.h>

#include <cstdint>
#include <exception>
#include <string>

#include "service/errors/error.h"

namespace vantrel::errors {

// ResponseError carries a platform error code and an HTTP status besides its message.
struct ResponseError {
  int64_t Code = 0;
  std::string Message;
  int64_t StatusCode = 0;
  errors::Error ERR;  // when present, its text is the record's text
  std::string Key;

  std::string Error() const { return ERR ? ERR.message() : Message; }
};

// NewResponse formats msg printf-style with args (also when there are none, so "%%" gives "%").
// A format that does not fit its arguments (a missing argument, an unknown directive) gives
// msg unchanged: making an error must never fail itself.
template <class... Args>
Error NewResponse(int64_t code, int64_t statusCode, const std::string& msg, const Args&... args) {
  auto record = std::make_shared<ResponseError>();
  record->Code = code;
  record->StatusCode = statusCode;
  try {
    record->Message = fmt::sprintf(msg, args...);
  } catch (const std::exception&) {
    record->Message = msg;
  }
  return Error::FromResponse(std::move(record));
}

template <class... Args>
Error New400Response(const std::string& msg, const Args&... args) {
  return NewResponse(400, 400, msg, args...);
}

// New gives an ordinary error whose text is exactly text.
inline Error New(std::string text) { return Error::Make(std::move(text)); }

extern const Error ErrBadRequest;
extern const Error ErrInvalidParent;
extern const Error ErrNotAllowDeleteWithChild;
extern const Error ErrNotAllowDelete;
extern const Error ErrInvalidUserName;
extern const Error ErrInvalidPassword;
extern const Error ErrInvalidUser;
extern const Error ErrUserDisable;
extern const Error ErrNoPerm;
extern const Error ErrInvalidToken;
extern const Error ErrNotToken;
extern const Error ErrNotFound;
extern const Error ErrMethodNotAllow;
extern const Error ErrTooManyRequests;
extern const Error ErrInternalServer;

}  // namespace vantrel::errors
