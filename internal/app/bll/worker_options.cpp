/*
 * Reads the job worker's settings from environment variables, or from a lookup function passed in
 * its place. Each kind of value has a parser that writes its result through a pointer and leaves
 * the default alone when the variable is empty. A malformed value gives an error naming the
 * variable and its text, and the first such error ends the reading.
 */
#include "internal/app/bll/worker_options.h"

#include <cstdint>
#include <cstdlib>

#include "service/errors/errors.h"

namespace vantrel::app::bll {

namespace {

// An unset variable and an empty one both come back as "", so the parsers treat them alike.
std::string Get(const Getenv& getenv, const char* name) {
  if (getenv) return getenv(name).value_or("");
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Writes only true: an empty value, 0 and false leave *out as the caller set it. The match is
// exact, so "True" is an error.
errors::Error Switch(const Getenv& getenv, const char* name, bool* out) {
  const std::string value = Get(getenv, name);
  if (value.empty() || value == "0" || value == "false") return {};
  if (value == "1" || value == "true") {
    *out = true;
    return {};
  }
  return errors::New(std::string(name) + "=" + value + ": not 1, true, 0 or false");
}

errors::Error Number(const Getenv& getenv, const char* name, int max, int* out) {
  const std::string value = Get(getenv, name);
  if (value.empty()) return {};
  // Six digits at most keep atoi within int. Anything malformed becomes 0 and fails the range
  // check below, as "12a" does; "007" passes as 7.
  const bool digits = value.size() <= 6 && value.find_first_not_of("0123456789") == std::string::npos;
  const int n = digits ? std::atoi(value.c_str()) : 0;
  if (n < 1 || n > max) {
    return errors::New(std::string(name) + "=" + value + ": not a whole number from 1 to " + std::to_string(max));
  }
  *out = n;
  return {};
}

// Splits at commas and keeps order and duplicates: "a, b" gives "a" and "b". "a,,b" and "a," are
// errors, since each has an empty piece.
errors::Error Tenants(const Getenv& getenv, const char* name, std::vector<std::string>* out) {
  const std::string value = Get(getenv, name);
  if (value.empty()) return {};
  size_t from = 0;
  for (;;) {
    const size_t comma = value.find(',', from);
    std::string id = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    // Spaces after a comma are a writing habit, not part of an id.
    const size_t first = id.find_first_not_of(' ');
    const size_t last = id.find_last_not_of(' ');
    id = first == std::string::npos ? std::string() : id.substr(first, last - first + 1);
    if (id.empty()) return errors::New(std::string(name) + "=" + value + ": an empty tenant id");
    out->push_back(std::move(id));
    if (comma == std::string::npos) return {};
    from = comma + 1;
  }
}

// Seconds as digits with at most three decimals ("5", "2.5", "0.250"), 0 to max: whole
// milliseconds, so what is written is exactly what the engine is asked to wait.
errors::Error Seconds(const Getenv& getenv, const char* name, std::chrono::seconds max,
                      std::chrono::milliseconds* out) {
  const std::string value = Get(getenv, name);
  if (value.empty()) return {};
  const size_t dot = value.find('.');
  // Without a dot, find gives npos and substr takes the whole value.
  const std::string whole = value.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? std::string() : value.substr(dot + 1);
  auto digits = [](const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; };
  // Digits are needed on both sides of a dot, so "5." and ".5" are refused. Seven digits keep the
  // product with 1000 well inside 64 bits.
  const bool wellFormed = !whole.empty() && whole.size() <= 7 && digits(whole) &&
                          (dot == std::string::npos || (!fraction.empty() && fraction.size() <= 3 && digits(fraction)));
  int64_t ms = 0;
  if (wellFormed) {
    ms = std::atoll(whole.c_str()) * 1000;
    // Padding to three digits makes the fraction milliseconds: "2.5" gives 2000 + 500, and "0.05"
    // gives "050", which is 50.
    if (!fraction.empty()) ms += std::atoll((fraction + std::string(3 - fraction.size(), '0')).c_str());
  }
  // Compared in milliseconds, so max itself passes and max plus .001 doesn't.
  if (!wellFormed || ms > std::chrono::duration_cast<std::chrono::milliseconds>(max).count()) {
    return errors::New(std::string(name) + "=" + value + ": not a number of seconds from 0 to " +
                       std::to_string(max.count()) + " with at most 3 decimals");
  }
  *out = std::chrono::milliseconds(ms);
  return {};
}

}  // namespace

// On an error the caller gets default options beside it, not the fields read so far.
errors::Result<WorkerOptions> WorkerOptionsFromEnvironment(const Getenv& getenv) {
  WorkerOptions o;
  if (auto err = Switch(getenv, "VANTREL_JOB_STREAM", &o.stream)) return {{}, err};
  if (auto err = Switch(getenv, "VANTREL_HAND_BACK", &o.handBack)) return {{}, err};
  if (auto err = Number(getenv, "VANTREL_HANDLERS", kMaxHandlers, &o.handlers)) return {{}, err};
  if (auto err = Number(getenv, "VANTREL_MAX_JOBS_ACTIVE", kMaxJobsActiveLimit, &o.maxJobsActive)) return {{}, err};
  if (auto err = Tenants(getenv, "VANTREL_TENANT_IDS", &o.tenantIds)) return {{}, err};
  if (auto err = Seconds(getenv, "VANTREL_RETRY_BACKOFF", kMaxRetryBackOff, &o.retryBackOff)) return {{}, err};
  return {std::move(o), {}};
}

}  // namespace vantrel::app::bll
