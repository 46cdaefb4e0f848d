#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::errors {

struct ResponseError;

// What an error says of its cause beside its text, so that a caller can decide by it
// without reading the text.
enum class Kind {
  kPlain,
  // The way to another service failed: it could not be reached, did not answer in time, cut
  // the exchange off, or answered that it failed itself (HTTP 5xx, a Redis Cluster that is
  // down). Nothing in the request was wrong: the same request may well succeed later.
  kTransport,
};

// A family of codes that errors may carry beside their text: one protocol's status codes,
// say. A code is read only together with its family, so that a code of one protocol is never
// taken for another's. Each family is one object with static storage: its address tells it
// apart, its name is for people.
struct CodeFamily {
  const char* name;
};

// A code of a family, carried by an error; the default one is none.
struct Code {
  const CodeFamily* family = nullptr;
  int value = 0;
};

// Error is the value every fallible function returns beside its result. An empty
// Error means success. Errors are immutable and cheap to copy (one shared pointer).
class Error {
 public:
  Error() = default;

  // An error whose text is exactly msg.
  static Error Make(std::string msg, Kind kind = Kind::kPlain, Code code = {});
  // An error whose text is msg and which keeps cause attached ("%w").
  static Error Wrap(std::string msg, Error cause, Kind kind = Kind::kPlain);
  // An error that refers to a ResponseError record; its text is the record's Error().
  static Error FromResponse(std::shared_ptr<const ResponseError> record);

  explicit operator bool() const { return data_ != nullptr; }
  bool ok() const { return data_ == nullptr; }

  // The error's text; empty for success.
  const std::string& message() const;
  // The attached cause, or an empty Error.
  Error cause() const;
  // This error's own kind; its causes may say more (IsTransport).
  Kind kind() const;
  // This error's own code; its causes may carry one (CodeOf).
  Code code() const;
  // The ResponseError record behind this error, or null.
  const ResponseError* response() const;
  // True when this error or one of its causes is `target` (same identity).
  bool Is(const Error& target) const;

 private:
  struct Data {
    std::string message;
    std::shared_ptr<const Data> cause;
    std::shared_ptr<const ResponseError> response;
    Kind kind;
    Code code;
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

// TransportError gives an error with text msg that is a transport failure (Kind::kTransport).
Error TransportError(std::string msg);
// MarkTransport gives err's text as a transport failure, with err kept as its cause; an
// empty err stays empty.
Error MarkTransport(const Error& err);
// True when err, one of its causes, or the error of a ResponseError record among them is a
// transport failure: wrapping and prefixing keep the mark.
bool IsTransport(const Error& err);

// The code of family that err or one of its causes carries (looking where IsTransport looks,
// records included): wrapping and prefixing keep it. None when no error there carries one.
std::optional<int> CodeOf(const Error& err, const CodeFamily& family);

// Result pairs a value with an error; the value is meaningful only when err is empty.
template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return !err; }
};

}  // namespace vantrel::errors
