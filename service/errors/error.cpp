#include "service/errors/error.h"

#include "service/errors/errors.h"

namespace vantrel::errors {

namespace {
const std::string kEmpty;
}

Error Error::Make(std::string msg, Kind kind) {
  return Error(std::make_shared<const Data>(Data{std::move(msg), nullptr, nullptr, kind}));
}

Error Error::Wrap(std::string msg, Error cause, Kind kind) {
  return Error(std::make_shared<const Data>(Data{std::move(msg), std::move(cause.data_), nullptr, kind}));
}

Error Error::FromResponse(std::shared_ptr<const ResponseError> record) {
  std::string text = record->Error();
  return Error(std::make_shared<const Data>(Data{std::move(text), nullptr, std::move(record), Kind::kPlain}));
}

const std::string& Error::message() const { return data_ ? data_->message : kEmpty; }

Error Error::cause() const { return data_ ? Error(data_->cause) : Error(); }

Kind Error::kind() const { return data_ ? data_->kind : Kind::kPlain; }

const ResponseError* Error::response() const { return data_ ? data_->response.get() : nullptr; }

bool Error::Is(const Error& target) const {
  if (!target.data_) return !data_;
  for (auto d = data_; d; d = d->cause) {
    if (d == target.data_) return true;
  }
  return false;
}

Error TransportError(std::string msg) { return Error::Make(std::move(msg), Kind::kTransport); }

Error MarkTransport(const Error& err) {
  if (!err) return err;
  return Error::Wrap(err.message(), err, Kind::kTransport);
}

bool IsTransport(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (e.kind() == Kind::kTransport) return true;
    // A record's error stands beside the chain, not in it.
    if (const ResponseError* record = e.response(); record != nullptr && IsTransport(record->ERR)) return true;
  }
  return false;
}

Error Prefix(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return Error::Wrap(std::move(text), cause);
}

}  // namespace vantrel::errors
