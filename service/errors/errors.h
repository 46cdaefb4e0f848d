#pragma once

#include <cstdint>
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
