/*
 * Checks how the worker's settings are read from environment variables: the defaults, a full set
 * of valid values, the conversion of the back-off to milliseconds, and the refusals. Each test
 * hands a small map to From, which wraps it as the lookup function, so the real process
 * environment plays no part and the tests share no state.
 */
#include "internal/app/bll/worker_options.h"

#include <gtest/gtest.h>

#include <map>

namespace vantrel::app::bll {
namespace {

// A name absent from the map reads as nullopt (unset), while a name mapped to "" reads as set but
// empty.
errors::Result<WorkerOptions> From(std::map<std::string, std::string> env) {
  return WorkerOptionsFromEnvironment([env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Covers both forms of "no value": the stream variable is present but empty, the others are
// absent.
TEST(WorkerOptions, UnsetIsTheDefaultWorker) {
  auto o = From({{"VANTREL_JOB_STREAM", ""}});
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_FALSE(o.value.stream);
  EXPECT_FALSE(o.value.handBack);
  EXPECT_EQ(o.value.handlers, 4);
  EXPECT_EQ(o.value.maxJobsActive, 32);
  EXPECT_TRUE(o.value.tenantIds.empty());
  EXPECT_EQ(o.value.retryBackOff.count(), 0);
}

// 256 handlers is the upper bound itself and must pass; the blank after the comma is not part of
// the second tenant.
TEST(WorkerOptions, ReadsEverySetting) {
  auto o = From({{"VANTREL_JOB_STREAM", "1"},
                 {"VANTREL_HAND_BACK", "true"},
                 {"VANTREL_HANDLERS", "256"},
                 {"VANTREL_MAX_JOBS_ACTIVE", "128"},
                 {"VANTREL_TENANT_IDS", "<default>, plant-7"},
                 {"VANTREL_RETRY_BACKOFF", "2.5"}});
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_TRUE(o.value.stream);
  EXPECT_TRUE(o.value.handBack);
  EXPECT_EQ(o.value.handlers, 256);
  EXPECT_EQ(o.value.maxJobsActive, 128);
  EXPECT_EQ(o.value.tenantIds, (std::vector<std::string>{"<default>", "plant-7"}));
  EXPECT_EQ(o.value.retryBackOff.count(), 2500);
}

// 0.001 is the smallest step, one millisecond, and 3600 the largest value; leading and trailing
// zeros change nothing.
TEST(WorkerOptions, RetryBackOffInSeconds) {
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0}, {"5", 5000}, {"0.25", 250}, {"0.001", 1}, {"007.5", 7500}, {"3600", 3600000}, {"3600.000", 3600000},
  };
  for (const auto& [value, ms] : cases) {
    auto o = From({{"VANTREL_RETRY_BACKOFF", value}});
    ASSERT_FALSE(o.err) << value << ": " << o.err.message();
    EXPECT_EQ(o.value.retryBackOff.count(), ms) << value;
  }
}

// Several values sit just past a limit: 257 handlers, 65537 jobs, 3600.001 seconds, and a fourth
// decimal in 0.0005.
TEST(WorkerOptions, RefusesWhatDoesNotParse) {
  const std::pair<const char*, const char*> cases[] = {
      {"VANTREL_JOB_STREAM", "yes"},
      {"VANTREL_HAND_BACK", "2"},
      {"VANTREL_HANDLERS", "0"},
      {"VANTREL_HANDLERS", "257"},
      {"VANTREL_HANDLERS", "-4"},
      {"VANTREL_HANDLERS", "4x"},
      {"VANTREL_HANDLERS", "99999999999999999999"},
      {"VANTREL_MAX_JOBS_ACTIVE", "65537"},
      {"VANTREL_TENANT_IDS", "a,,b"},
      {"VANTREL_TENANT_IDS", "a, "},
      {"VANTREL_RETRY_BACKOFF", "5s"},
      {"VANTREL_RETRY_BACKOFF", "-1"},
      {"VANTREL_RETRY_BACKOFF", "1."},
      {"VANTREL_RETRY_BACKOFF", ".5"},
      {"VANTREL_RETRY_BACKOFF", "0.0005"},
      {"VANTREL_RETRY_BACKOFF", "3600.001"},
      {"VANTREL_RETRY_BACKOFF", "300000"},
      {"VANTREL_RETRY_BACKOFF", "1e3"},
      {"VANTREL_RETRY_BACKOFF", " 5"},
      {"VANTREL_RETRY_BACKOFF", "99999999999999999999"},
  };
  for (const auto& [name, value] : cases) {
    auto o = From({{name, value}});
    ASSERT_TRUE(o.err) << name << "=" << value;
    // rfind from position 0 tests for a prefix: the message must begin with the setting as given,
    // such as "VANTREL_HANDLERS=0: ".
    EXPECT_EQ(o.err.message().rfind(std::string(name) + "=" + value + ": ", 0), 0u) << o.err.message();
  }
}

}  // namespace
}  // namespace vantrel::app::bll
