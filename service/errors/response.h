#pragma once

// The platform's error answers made with a printf-style message. Apart from errors.h so that
// fmt's printf machinery stays out of the header nearly every file includes.

#include <fmt/printf.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "service/errors/errors.h"

namespace vantrel::errors {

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

}  // namespace vantrel::errors
