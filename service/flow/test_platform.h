#pragma once

// A test double for the flow task pipeline: an in-memory platform that answers each operation
// from a table and records every call. No network, no Redis: the pipeline's own decisions
// are all that runs.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/platform.h"
#include "service/util/context/context.h"

namespace vantrel::flow::testing {

// What one operation answers. body is decoded into the caller's target as the API client
// would decode an answer; cancel cancels the pipeline's context before the call returns,
// as a stop arriving while the call waits does.
struct Answer {
  int status = 200;  // the existence check's status; the other operations have none
  std::string body;  // empty: nothing to decode
  std::string err;   // the call's error text; empty for none
  bool cancel = false;
  bool transport = false;  // err is a transport failure (errors::IsTransport)
};

// One call as the pipeline made it.
struct Call {
  std::string op;
  std::string arg;      // the ID, the query's JSON text, or the saved body's text
  std::string project;  // the x-request-project header the call was given
};

class FakePlatform final : public Platform {
 public:
  // ctx is the context to cancel for answers with cancel set.
  explicit FakePlatform(context::Context ctx = context::Context::Background()) : ctx_(std::move(ctx)) {}

  // Sets the answer of op ("FindFlowTaskById", "SaveFlowTask", ...). An operation without
  // one answers 200 with no body and no error.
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

  errors::Result<int> FindFlowTaskById(api::Headers& headers, std::string_view id,
                                       const api::Target& result) override {
    const Answer a = Take("FindFlowTaskById", headers, std::string(id));
    // The client's contract: 400 when the answer does not decode, an error outside 200..204.
    if (!a.err.empty()) return {a.status, Failure(a)};
    if (!a.body.empty()) {
      if (auto err = result.Decode(a.body)) return {400, err};
    }
    return {a.status, {}};
  }
  errors::Error SaveFlowTask(api::Headers& headers, const api::Body& data, const api::Target& result) override {
    if (data.err()) return data.err();
    return Finish(Take("SaveFlowTask", headers, data.text()), result);
  }
  errors::Error FindSystemVariableQuery(api::Headers& headers, const api::Query& query,
                                        const api::Target& result) override {
    return Finish(Take("FindSystemVariableQuery", headers, query.text()), result);
  }
  errors::Error FindNodeById(api::Headers& headers, std::string_view id, const api::Target& result) override {
    return Finish(Take("FindNodeById", headers, std::string(id)), result);
  }
  errors::Error FindUserById(api::Headers& headers, std::string_view id, const api::Target& result) override {
    return Finish(Take("FindUserById", headers, std::string(id)), result);
  }
  errors::Error FindModelById(api::Headers& headers, std::string_view id, const api::Target& result) override {
    return Finish(Take("FindModelById", headers, std::string(id)), result);
  }
  errors::Error FindDepartmentById(api::Headers& headers, std::string_view id,
                                   const api::Target& result) override {
    return Finish(Take("FindDepartmentById", headers, std::string(id)), result);
  }

 private:
  Answer Take(const std::string& op, const api::Headers& headers, std::string arg) {
    Answer a;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto project = headers.find("x-request-project");
      calls_.push_back({op, std::move(arg), project == headers.end() ? "<none>" : project->second});
      if (auto it = answers_.find(op); it != answers_.end()) a = it->second;
    }
    if (a.cancel) ctx_.Cancel();
    return a;
  }

  static errors::Error Failure(const Answer& a) {
    return a.transport ? errors::TransportError(a.err) : errors::New(a.err);
  }

  static errors::Error Finish(const Answer& a, const api::Target& result) {
    if (!a.err.empty()) return Failure(a);
    if (!a.body.empty()) return result.Decode(a.body);
    return {};
  }

  const context::Context ctx_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<Call> calls_;                // guarded by mu_
};

}  // namespace vantrel::flow::testing
