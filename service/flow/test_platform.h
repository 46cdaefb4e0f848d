#pragma once

// A test double for the flow task pipeline: an in-memory platform that answers each call from
// a table and records every call. No network, no Redis: the pipeline's own decisions are all
// that runs.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/platform.h"
#include "service/util/context/context.h"
#include "service/util/json/codec.h"

namespace vantrel::flow::testing {

// What one call answers. body is decoded as the platform's answer is (a record, or the list
// of system variables); cancel cancels the call's context before the call returns, as a stop
// arriving while the call waits does.
struct Answer {
  std::string body{};      // empty: nothing found
  std::string err{};       // the call's error text; empty for none
  bool cancel = false;
  bool transport = false;  // err is a transport failure (errors::IsTransport)
  bool found = false;      // FindTask: a task is saved under the key
};

// One call as the pipeline made it.
struct Call {
  std::string op;
  std::string arg;      // the job key, the uid, the record's ID, or the saved record's JSON text
  std::string project;  // the project the call was made for
};

class FakePlatform final : public Platform {
 public:
  // The name of the FindRecord calls for table ("FindRecord:user"), to Set and in Ops.
  static std::string FindRecordOp(Table table) { return std::string("FindRecord:") + TableName(table); }

  // Sets the answer of op ("FindTask", "SaveTask", "FindSystemVariable", FindRecordOp(...)).
  // A call without one finds nothing and fails not.
  void Set(const std::string& op, Answer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[op] = std::move(answer);
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // The names of the operations called, in order, joined by " ".
  std::string Ops() const {
    std::string out;
    for (const Call& c : Calls()) out += (out.empty() ? "" : " ") + c.op;
    return out;
  }

  errors::Result<Task> FindTask(const context::Context& ctx, std::string_view project, int64_t key) override {
    const Answer a = Take(ctx, "FindTask", project, std::to_string(key));
    if (!a.err.empty()) return {Task::kMissing, Failure(a)};
    return {a.found ? Task::kFound : Task::kMissing, {}};
  }
  errors::Error SaveTask(const context::Context& ctx, std::string_view project, const json::Value& record) override {
    auto text = json::Marshal(record);
    if (text.err) return text.err;
    const Answer a = Take(ctx, "SaveTask", project, std::move(text.value));
    return a.err.empty() ? errors::Error() : Failure(a);
  }
  errors::Result<std::optional<SystemVariable>> FindSystemVariable(const context::Context& ctx,
                                                                   std::string_view project,
                                                                   const std::string& uid) override {
    const Answer a = Take(ctx, "FindSystemVariable", project, uid);
    if (!a.err.empty()) return {std::nullopt, Failure(a)};
    std::vector<SystemVariable> listed;
    if (!a.body.empty()) {
      if (auto err = json::Unmarshal(a.body, &listed)) return {std::nullopt, err};
    }
    if (listed.empty()) return {std::nullopt, {}};
    return {std::move(listed.front()), {}};
  }
  errors::Result<json::Object> FindRecord(const context::Context& ctx, std::string_view project, Table table,
                                          const std::string& id) override {
    const Answer a = Take(ctx, FindRecordOp(table), project, id);
    if (!a.err.empty()) return {{}, Failure(a)};
    json::Object record;
    if (!a.body.empty()) {
      if (auto err = json::Unmarshal(a.body, &record)) return {{}, err};
    }
    return {std::move(record), {}};
  }

 private:
  Answer Take(const context::Context& ctx, const std::string& op, std::string_view project, std::string arg) {
    Answer a;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({op, std::move(arg), std::string(project)});
      if (auto it = answers_.find(op); it != answers_.end()) a = it->second;
    }
    if (a.cancel) ctx.Cancel();
    return a;
  }

  static errors::Error Failure(const Answer& a) {
    return a.transport ? errors::TransportError(a.err) : errors::New(a.err);
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<Call> calls_;                // guarded by mu_
};

}  // namespace vantrel::flow::testing
