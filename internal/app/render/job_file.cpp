/*
 * Turns a JSON job description into a zeebe::ActivatedJob. ReadJobFile loads a bounded number of
 * bytes and passes them to ReadJob, which parses them, checks the headers and fills the job member
 * by member through the small readers. Those readers share one contract: they return an error
 * naming the member, and they write to their output just when the value is good, so an absent
 * optional member keeps the job's initial value.
 */
#include "internal/app/render/job_file.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "service/util/json/codec.h"
#include "service/util/strings/quote.h"
#include "service/util/strings/strings.h"

namespace vantrel::app::render {

namespace {

errors::Error MemberError(std::string_view name, const std::string& what) {
  return errors::Error::Make("member " + strings::Quote(name) + " " + what);
}

// A null return always comes with *err set, so callers can return err as it stands.
const json::Value* Required(const json::Value& doc, std::string_view name, errors::Error* err) {
  const json::Value* v = doc.find(name);
  if (v == nullptr) *err = MemberError(name, "is missing");
  return v;
}

// An integer written as a JSON integer or as its decimal text, within [lo, hi].
errors::Error ReadInteger(const json::Value& v, std::string_view name, int64_t lo, int64_t hi, int64_t* out) {
  int64_t n = 0;
  if (v.is_integer()) {
    n = v.as_int64();
  } else if (v.is_string()) {
    const std::string& s = v.as_string();
    const char* end = s.data() + s.size();
    // from_chars skips no blanks and stops at the first character that does not fit: "12x" gives
    // 12 with ptr at the x, which the ptr != end test refuses. A text too large for 64 bits fails
    // through ec.
    auto [ptr, ec] = std::from_chars(s.data(), end, n);
    if (s.empty() || ec != std::errc() || ptr != end) {
      return MemberError(name, "is not an integer: " + strings::Quote(s));
    }
  } else if (v.is_number()) {
    // Integers were taken by the first branch, so what arrives here is a number such as 1.5 that
    // is not held as one.
    return MemberError(name, "must be a whole number (no fraction, no exponent) within 64 bits, or its decimal text");
  } else {
    return MemberError(name, std::string("must be an integer or its decimal text, not ") + json::JsonTypeName(v));
  }
  // Matters for the 32-bit members: 3000000000 for "retries" is above 2147483647 and is refused
  // here, before it could be cut down.
  if (n < lo || n > hi) return MemberError(name, "is out of range: " + std::to_string(n));
  *out = n;
  return {};
}

errors::Error ReadInt64(const json::Value& doc, std::string_view name, bool required, int64_t* out) {
  errors::Error err;
  const json::Value* v = required ? Required(doc, name, &err) : doc.find(name);
  // One return for two cases: err is set when a required member is missing and empty when an
  // optional one is.
  if (v == nullptr) return err;
  return ReadInteger(*v, name, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out);
}

errors::Error ReadInt32(const json::Value& doc, std::string_view name, int32_t* out) {
  const json::Value* v = doc.find(name);
  if (v == nullptr) return {};
  int64_t n = 0;
  // Read into 64 bits with 32-bit limits first, so the cast below cannot change the number.
  if (auto err = ReadInteger(*v, name, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &n)) {
    return err;
  }
  *out = static_cast<int32_t>(n);
  return {};
}

errors::Error ReadText(const json::Value& doc, std::string_view name, bool required, std::string* out) {
  errors::Error err;
  const json::Value* v = required ? Required(doc, name, &err) : doc.find(name);
  if (v == nullptr) return err;
  if (!v->is_string()) return MemberError(name, std::string("must be a text, not ") + json::JsonTypeName(*v));
  *out = v->as_string();
  return {};
}

// An object, or its JSON text as the gateway sends it: the text the job carries. A text that
// is not JSON cannot have come from the gateway; one that is JSON but no object is left to
// the pipeline, which fails the job as it would fail such a job from the gateway.
errors::Error ReadJsonText(const json::Value& doc, std::string_view name, std::string* out) {
  errors::Error err;
  const json::Value* v = Required(doc, name, &err);
  if (v == nullptr) return err;
  if (v->is_string()) {
    // Parsed just to prove that the text is JSON; the job gets the original text, byte for byte.
    json::Value parsed;
    if (auto perr = json::Unmarshal(v->as_string(), &parsed)) return MemberError(name, "is not JSON: " + perr.message());
    *out = v->as_string();
    return {};
  }
  if (!v->is_object()) {
    return MemberError(name, std::string("must be an object or its JSON text, not ") + json::JsonTypeName(*v));
  }
  // An object is written out anew, so its spacing may differ from the file's.
  auto text = json::Marshal(*v);
  if (text.err) return MemberError(name, "cannot be written as JSON: " + text.err.message());
  *out = std::move(text.value);
  return {};
}

}  // namespace

errors::Result<zeebe::ActivatedJob> ReadJob(std::string_view text) {
  json::Value doc;
  json::ParseOptions opts;
  opts.exactIntegers = true;  // keys above 2^53 keep every digit
  if (auto err = json::Parse(text, &doc, opts)) return {{}, errors::Error::Make("not JSON: " + err.message())};
  if (!doc.is_object()) {
    return {{}, errors::Error::Make(std::string("not a job: a JSON object is needed, not ") + json::JsonTypeName(doc))};
  }

  zeebe::ActivatedJob job;
  // Custom headers are texts: a header given as an object or a number is a mistake in the
  // file (the gateway only hands out texts), most often a configuration not written as text.
  if (const json::Value* headers = doc.find("customHeaders"); headers != nullptr && headers->is_object()) {
    // Runs for headers given as an object, while their names and values are still apart.
    // {"config": {"title": "x"}} is refused with a hint to write it as text; a null header is let
    // through.
    for (const auto& [name, member] : headers->as_object()) {
      if (!member.is_string() && !member.is_null()) {
        return {{}, errors::Error::Make("member \"customHeaders\": header " + strings::Quote(name) +
                                        " must be a text, not " + json::JsonTypeName(member) +
                                        " (write the step configuration as JSON text)")};
      }
    }
  }
  // The braced list is built in full, in order, before the loop starts, so every reader runs even
  // after one has failed. The loop then returns the first error in list order: with key and
  // elementId both missing, key is named. The partly filled job is dropped.
  for (errors::Error err : {
           ReadInt64(doc, "key", true, &job.key),
           ReadInt64(doc, "processInstanceKey", true, &job.processInstanceKey),
           ReadText(doc, "bpmnProcessId", true, &job.bpmnProcessId),
           ReadText(doc, "elementId", true, &job.elementId),
           ReadJsonText(doc, "customHeaders", &job.customHeaders),
           ReadJsonText(doc, "variables", &job.variables),
           ReadText(doc, "type", false, &job.type),
           ReadText(doc, "worker", false, &job.worker),
           ReadInt32(doc, "retries", &job.retries),
           ReadInt64(doc, "deadline", false, &job.deadline),
           ReadText(doc, "tenantId", false, &job.tenantId),
           ReadInt64(doc, "processDefinitionKey", false, &job.processDefinitionKey),
           ReadInt32(doc, "processDefinitionVersion", &job.processDefinitionVersion),
           ReadInt64(doc, "elementInstanceKey", false, &job.elementInstanceKey),
       }) {
    if (err) return {{}, err};
  }
  return {std::move(job), {}};
}

errors::Result<zeebe::ActivatedJob> ReadJobFile(const std::string& path) {
  const std::string where = "job file " + path;
  std::error_code ec;
  // Checked first because opening a directory as a stream can succeed and fail only on reading.
  // With ec the call does not throw; a missing path gives false and is reported by the open below.
  if (std::filesystem::is_directory(path, ec)) return {{}, errors::Error::Make(where + ": is a directory")};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, errors::Error::Make(where + ": " + strings::ToLower(std::strerror(errno)))};
  std::string text;
  char buf[64 * 1024];
  // The last block is usually short: read() then fails but gcount() is above zero, so the tail is
  // still kept. A file of 102400 bytes comes as 65536, then 36864, then nothing.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Tested after each block, so an oversized file is given up at most one block past the limit;
    // a file of exactly the limit passes.
    if (text.size() > kMaxJobFileBytes) {
      return {{}, errors::Error::Make(where + ": larger than " + std::to_string(kMaxJobFileBytes) + " bytes")};
    }
  }
  // Reaching the end sets eof and fail but not bad, so this catches real read errors alone.
  if (in.bad()) return {{}, errors::Error::Make(where + ": input/output error")};
  auto job = ReadJob(text);
  if (job.err) return {{}, errors::Error::Make(where + ": " + job.err.message())};
  return job;
}

}  // namespace vantrel::app::render
