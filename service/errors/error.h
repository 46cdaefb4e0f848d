#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::errors {

struct ResponseError;

// Error is the value every fallible function returns beside its result. An empty
// Error means success. Errors are immutable and cheap to copy (one shared pointer).
class Error {
 public:
  Error() = default;

  // An error whose text is exactly msg.
  static Error Make(std::string msg);
  // An error whose text is msg and which keeps cause attached ("%w").
  static Error Wrap(std::string msg, Error cause);
  // An error that refers to a ResponseError record; its text is the record's Error().
  static Error FromResponse(std::shared_ptr<const ResponseError> record);

  explicit operator bool() const { return data_ != nullptr; }
  bool ok() const { return data_ == nullptr; }

  // The error's text; empty for success.
  const std::string& message() const;
  // The attached cause, or an empty Error.
  Error cause() const;
  // The ResponseError record behind this error, or null.
  const ResponseError* response() const;
  // True when this error or one of its causes is `target` (same identity).
  bool Is(const Error& target) const;

 private:
  struct Data {
    std::string message;
    std::shared_ptr<const Data> cause;
    std::shared_ptr<const ResponseError> response;
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

// Errorf formats with fmt's syntax ("{}") and gives an error with that text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::Make(fmt::format(f, std::forward<Args>(args)...));
}

// Prefix gives "<prefix>: <cause text>" with the cause kept attached.
Error Prefix(std::string_view prefix, const Error& cause);

// Result pairs a value with an error; the value is meaningful only when err is empty.
template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return !err; }
};

}  // namespace vantrel::errors
