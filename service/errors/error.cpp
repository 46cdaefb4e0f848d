/*
 * Implements errors as immutable nodes linked by shared pointers: wrapping makes a new node that
 * points at the old one, so copies and wrappers share what lies beneath. IsTransport and CodeOf
 * search through FindInChain, which also enters the records, while Is follows causes alone and
 * compares identity, not text.
 */
#include "service/errors/error.h"

#include "service/errors/errors.h"

namespace vantrel::errors {

namespace {

// message() returns a reference, so an empty error needs a string that outlives the call.
const std::string kEmpty;

// Offers err and each of its causes, outermost first, to found until it takes one (true);
// beside each, the error of the ResponseError record it refers to, which stands beside the
// chain rather than in it.
template <class Found>
bool FindInChain(const Error& err, const Found& found) {
  for (Error e = err; e; e = e.cause()) {
    if (found(e)) return true;
    // A record's whole chain is searched before the next cause, and e keeps the record alive
    // meanwhile.
    if (const ResponseError* record = e.response(); record != nullptr && FindInChain(record->ERR, found)) return true;
  }
  return false;
}

}  // namespace

Error Error::Make(std::string msg, Kind kind, Code code) {
  return Error(std::make_shared<const Data>(Data{std::move(msg), nullptr, nullptr, kind, code}));
}

Error Error::Wrap(std::string msg, Error cause, Kind kind) {
  // An empty cause leaves a null pointer here: still an error, only without a cause.
  return Error(std::make_shared<const Data>(Data{std::move(msg), std::move(cause.data_), nullptr, kind, {}}));
}

Error Error::FromResponse(std::shared_ptr<const ResponseError> record) {
  // The text is taken before record is moved from below; record must not be null.
  std::string text = record->Error();
  return Error(std::make_shared<const Data>(Data{std::move(text), nullptr, std::move(record), Kind::kPlain, {}}));
}

const std::string& Error::message() const { return data_ ? data_->message : kEmpty; }

Error Error::cause() const { return data_ ? Error(data_->cause) : Error(); }

Kind Error::kind() const { return data_ ? data_->kind : Kind::kPlain; }

Code Error::code() const { return data_ ? data_->code : Code{}; }

const ResponseError* Error::response() const { return data_ ? data_->response.get() : nullptr; }

bool Error::Is(const Error& target) const {
  // An empty target matches only success.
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
  return FindInChain(err, [](const Error& e) { return e.kind() == Kind::kTransport; });
}

std::optional<int> CodeOf(const Error& err, const CodeFamily& family) {
  std::optional<int> code;
  FindInChain(err, [&](const Error& e) {
    // A code of another family does not end the search.
    if (e.code().family != &family) return false;
    code = e.code().value;
    return true;
  });
  return code;
}

Error Prefix(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return Error::Wrap(std::move(text), cause);
}

}  // namespace vantrel::errors
