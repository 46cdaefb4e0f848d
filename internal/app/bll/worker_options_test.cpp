#include "internal/app/bll/worker_options.h"

#include <gtest/gtest.h>

#include <map>

namespace vantrel::app::bll {
namespace {

errors::Result<WorkerOptions> From(std::map<std::string, std::string> env) {
  return WorkerOptionsFromEnvironment([env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(WorkerOptions, UnsetIsTheDefaultWorker) {
  auto o = From({{"VANTREL_JOB_STREAM", ""}});
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_FALSE(o.value.stream);
  EXPECT_FALSE(o.value.handBack);
  EXPECT_EQ(o.value.handlers, 4);
  EXPECT_EQ(o.value.maxJobsActive, 32);
  EXPECT_TRUE(o.value.tenantIds.empty());
}

TEST(WorkerOptions, ReadsEverySetting) {
  auto o = From({{"VANTREL_JOB_STREAM", "1"},
                 {"VANTREL_HAND_BACK", "true"},
                 {"VANTREL_HANDLERS", "256"},
                 {"VANTREL_MAX_JOBS_ACTIVE", "128"},
                 {"VANTREL_TENANT_IDS", "<default>, plant-7"}});
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_TRUE(o.value.stream);
  EXPECT_TRUE(o.value.handBack);
  EXPECT_EQ(o.value.handlers, 256);
  EXPECT_EQ(o.value.maxJobsActive, 128);
  EXPECT_EQ(o.value.tenantIds, (std::vector<std::string>{"<default>", "plant-7"}));
}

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
  };
  for (const auto& [name, value] : cases) {
    auto o = From({{name, value}});
    ASSERT_TRUE(o.err) << name << "=" << value;
    EXPECT_EQ(o.err.message().rfind(std::string(name) + "=" + value + ": ", 0), 0u) << o.err.message();
  }
}

}  // namespace
}  // namespace vantrel::app::bll
