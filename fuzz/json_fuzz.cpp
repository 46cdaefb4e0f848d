// JSON codec: whatever parses must encode, and its encoding must parse back to the same
// value and encode to the same text. Checking a text without building it must give the
// parse's error, or the kind and member presence of the parsed value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/util/json/codec.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n first:  %.*s\n second: %.*s\n", what, static_cast<int>(a.size() > 2000 ? 2000 : a.size()),
               a.data(), static_cast<int>(b.size() > 2000 ? 2000 : b.size()), b.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vantrel::json::Value first;
  const vantrel::errors::Error parse_err = vantrel::json::Unmarshal(text, &first);
  vantrel::json::Value::Kind kind = vantrel::json::Value::Kind::Null;
  bool hasMembers = false;
  const vantrel::errors::Error check_err = vantrel::json::Check(text, &kind, &hasMembers);
  if (bool(parse_err) != bool(check_err)) Fail("check and parse disagree on success", text, "");
  if (parse_err) {
    if (parse_err.message() != check_err.message()) {
      Fail("check and parse give other errors", parse_err.message(), check_err.message());
    }
    return 0;
  }
  if (kind != first.kind()) Fail("check gives another kind", text, "");
  if (hasMembers != (first.is_object() && !first.as_object().empty())) Fail("check misjudges the members", text, "");

  auto encoded = vantrel::json::Marshal(first);
  if (encoded.err) Fail("a parsed value does not encode", text, encoded.err.message());

  vantrel::json::Value second;
  if (auto err = vantrel::json::Unmarshal(encoded.value, &second)) Fail("an encoding does not parse", encoded.value, err.message());
  auto again = vantrel::json::Marshal(second);
  if (again.err) Fail("a re-parsed value does not encode", encoded.value, again.err.message());
  if (again.value != encoded.value) Fail("the two encodings differ", encoded.value, again.value);
  if (!(first == second)) Fail("the re-parsed value differs", text, encoded.value);

  // The indented form holds the same value.
  auto indented = vantrel::json::MarshalIndent(first, "", "  ");
  if (indented.err) Fail("a parsed value does not encode indented", text, indented.err.message());
  vantrel::json::Value third;
  if (auto err = vantrel::json::Unmarshal(indented.value, &third)) Fail("an indented encoding does not parse", indented.value, err.message());
  if (!(first == third)) Fail("the indented encoding holds another value", encoded.value, indented.value);
  return 0;
}
