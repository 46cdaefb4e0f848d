#include "service/errors/error.h"

#include "service/errors/errors.h"

namespace vantrel::errors {

namespace {
const std::string kEmpty;
}

Error Error::Make(std::string msg) {
  return Error(std::make_shared<const Data>(Data{std::move(msg), nullptr, nullptr}));
}

Error Error::Wrap(std::string msg, Error cause) {
  return Error(std::make_shared<const Data>(Data{std::move(msg), std::move(cause.data_), nullptr}));
}

Error Error::FromResponse(std::shared_ptr<const ResponseError> record) {
  std::string text = record->Error();
  return Error(std::make_shared<const Data>(Data{std::move(text), nullptr, std::move(record)}));
}

const std::string& Error::message() const { return data_ ? data_->message : kEmpty; }

Error Error::cause() const { return data_ ? Error(data_->cause) : Error(); }

const ResponseError* Error::response() const { return data_ ? data_->response.get() : nullptr; }

bool Error::Is(const Error& target) const {
  if (!target.data_) return !data_;
  for (auto d = data_; d; d = d->cause) {
    if (d == target.data_) return true;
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
