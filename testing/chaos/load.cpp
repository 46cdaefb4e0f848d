#include "testing/chaos/load.h"

#include <fmt/format.h>

#include <cstdlib>

namespace vantrel::testing::chaos {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kFirstKey = 1'000'000;
constexpr int32_t kGoodRetries = 10;
constexpr int32_t kPoisonRetries = 3;

// s as a JSON string; the texts here hold no character that needs escaping but the quote.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

const char* PoisonMessage(JobKind kind) {
  switch (kind) {
    case JobKind::kGood:
      return "";
    case JobKind::kNoConfig:
      return "未找到配置字段";
    case JobKind::kMissingVariable:
      return "变量替换错误: 替换变量数据错误: 执行运算的变量不存在";
  }
  return "";
}

void Ledger::Attach(World& world) {
  gateway::Gateway& gw = world.gateway();
  world.platform().OnSave([this, &gw](const std::string& id, const std::string&) {
    const int64_t key = std::strtoll(id.c_str(), nullptr, 10);
    const auto now = Clock::now();
    {
      std::lock_guard lock(mu_);
      if (saves_[key]++ == 0) firstSave_[key] = now;
      allSaves_.push_back(SaveSeen{now, activated_[key]});
    }
    // Outside the ledger's lock: the gateway calls OnActivate with its own lock held.
    gw.CompleteJob(key);
  });
  gw.OnActivate([this](const std::vector<int64_t>& keys) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    for (int64_t key : keys) activated_[key] = now;
  });
  gw.OnFail([this](const gateway::FailRecord& r) {
    if (r.status != 0) return;  // refused or held: the job did not change
    std::lock_guard lock(mu_);
    fails_[r.jobKey].push_back(FailSeen{r.retries, r.retryBackOff, r.errorMessage, Clock::now()});
    ++failCount_;
  });
}

size_t Ledger::Saves(int64_t key) const {
  std::lock_guard lock(mu_);
  auto it = saves_.find(key);
  return it == saves_.end() ? 0 : it->second;
}

Clock::time_point Ledger::FirstSave(int64_t key) const {
  std::lock_guard lock(mu_);
  auto it = firstSave_.find(key);
  return it == firstSave_.end() ? Clock::time_point{} : it->second;
}

std::vector<SaveSeen> Ledger::AllSaves() const {
  std::lock_guard lock(mu_);
  return allSaves_;
}

std::vector<FailSeen> Ledger::Fails(int64_t key) const {
  std::lock_guard lock(mu_);
  auto it = fails_.find(key);
  return it == fails_.end() ? std::vector<FailSeen>{} : it->second;
}

size_t Ledger::FailCount() const {
  std::lock_guard lock(mu_);
  return failCount_;
}

void Load::Start() {
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void Load::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<PlannedJob> Load::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

gateway::Job Load::Make(int64_t key, JobKind kind, int project) const {
  const std::string p = world_.Project(project);
  const std::string user = "u" + std::to_string(project + 1);
  gateway::Job job;
  job.key = key;
  job.type = "approve";
  // A step that must ride out a storm of faults is given the retries for it: with a back-off,
  // each retry lands at another moment of the storm, so ten of them all meeting a fault is
  // next to impossible, while without one they are used up within a fault.
  job.retries = kind == JobKind::kGood ? kGoodRetries : kPoisonRetries;
  job.bpmnProcessId = "order-approval";
  job.elementId = "approve-step";
  job.processInstanceKey = key + 1'000'000'000;
  job.variables = fmt::format(R"({{"#project":"{}","order":{{"name":"pump {}","#$dev":{{"id":"{}","_tableName":"user"}}}}}})",
                              p, key, user);
  std::string config;
  switch (kind) {
    case JobKind::kGood:
      config = R"({"title":"${order.name}","approver":"${order.#$dev.name}","limit":"${#$systemVariable.limit}"})";
      break;
    case JobKind::kMissingVariable:
      config = R"({"title":"${missing.path}"})";
      break;
    case JobKind::kNoConfig:
      break;
  }
  job.customHeaders = config.empty() ? R"({"other":"x"})" : R"({"config":)" + Quoted(config) + "}";
  return job;
}

void Load::Run() {
  const auto every = std::chrono::microseconds(1'000'000 / perSecond_);
  auto next = Clock::now();
  for (int64_t i = 0; !stop_; ++i) {
    JobKind kind = JobKind::kGood;
    if (i % 10 == 9) kind = (i / 10) % 2 == 0 ? JobKind::kNoConfig : JobKind::kMissingVariable;
    const int64_t key = kFirstKey + i;
    const int project = static_cast<int>(i % world_.options().projects);
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(PlannedJob{key, kind, Clock::now()});
    }
    world_.gateway().AddJob(Make(key, kind, project));
    next += every;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace vantrel::testing::chaos
