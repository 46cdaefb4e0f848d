/*
 * Plays the platform from memory: Start installs Serve as the server's fallback handler, and Serve
 * answers from the maps that tests and saves fill. One mutex guards the maps, counters and
 * callbacks. Serve lets go of it while a callback or the save delay runs, so saves can overlap and
 * a callback may call this object's methods. Authorization is checked before the path is looked
 * at.
 */
#include "testing/platform/fake_platform.h"

#include <algorithm>
#include <thread>

#include "service/util/json/codec.h"
#include "service/util/json/value.h"

namespace vantrel::testing::platform {

namespace {

// The id of a saved task, as text: the record's "id" member.
std::string TaskId(const json::Value& body) {
  if (!body.is_object()) return "";
  const json::Value* id = body.find("id");
  // A numeric id counts as missing, which makes Serve refuse the save with 400.
  if (id == nullptr || !id->is_string()) return "";
  return id->as_string();
}

// Quotes and escapes s, so a uid with a quote in it cannot break the JSON built around it.
std::string JSONText(const std::string& s) {
  auto r = json::Marshal(json::Value(s));
  return r.err ? "\"\"" : r.value;
}

}  // namespace

errors::Result<std::unique_ptr<FakePlatform>> FakePlatform::Start(ServerOptions opts) {
  auto started = Server::Start(opts);
  if (started.err) return {nullptr, started.err};
  std::unique_ptr<FakePlatform> p(new FakePlatform());
  p->server_ = std::move(started.value);
  FakePlatform* self = p.get();
  // The raw pointer stays good when the unique_ptr is moved out, since the object itself does not
  // move.
  p->server_->Fallback([self](const Request& req) { return self->Serve(req); });
  return {std::move(p), {}};
}

void FakePlatform::ExpectAuthorization(const std::string& project, const std::string& value) {
  std::lock_guard lock(mu_);
  // A request without the project header is checked against the entry for ""; a project with no
  // entry accepts any Authorization.
  auth_[project] = value;
}

void FakePlatform::PutRecord(const std::string& table, const std::string& id, const std::string& json) {
  std::lock_guard lock(mu_);
  records_[{table, id}] = json;
}

void FakePlatform::PutSystemVariable(const std::string& project, const std::string& uid,
                                     const std::string& valueJson) {
  std::lock_guard lock(mu_);
  sysvars_[project][uid] = valueJson;
}

void FakePlatform::PutFlowTask(const std::string& id, const std::string& json) {
  std::lock_guard lock(mu_);
  tasks_[id] = json;
}

std::string FakePlatform::FlowTask(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? "" : it->second;
}

size_t FakePlatform::SaveCount(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = saves_.find(id);
  return it == saves_.end() ? 0 : it->second;
}

size_t FakePlatform::SaveCount() const {
  std::lock_guard lock(mu_);
  return total_saves_;
}

size_t FakePlatform::TaskCount() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

size_t FakePlatform::MaxConcurrentSaves() const {
  std::lock_guard lock(mu_);
  return max_saves_in_flight_;
}

void FakePlatform::SetSaveDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  save_delay_ = delay;
}

void FakePlatform::OnSave(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(mu_);
  on_save_ = std::move(fn);
}

void FakePlatform::OnLookup(std::function<void(const std::string&, bool)> fn) {
  std::lock_guard lock(mu_);
  on_lookup_ = std::move(fn);
}

bool FakePlatform::WaitForSaves(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return total_saves_ >= n; });
}

Answer FakePlatform::Serve(const Request& req) {
  const std::string project = req.HasHeader("x-request-project") ? req.Header("x-request-project") : "";
  std::unique_lock lock(mu_);
  auto expected = auth_.find(project);
  if (expected != auth_.end() && req.Header("Authorization") != expected->second) {
    return Answer(401, R"({"error":"unauthorized"})");
  }

  static const std::string kTask = "/flow/flowTask";
  if (req.method == "POST" && req.path == kTask) {
    json::Value body;
    if (json::Unmarshal(req.body, &body)) return Answer(400, R"({"error":"invalid body"})");
    std::string id = TaskId(body);
    if (id.empty()) return Answer(400, R"({"error":"missing id"})");
    // A second save of an id replaces the text but still counts. From empty, saving a, a and b
    // gives TaskCount 2, SaveCount("a") 2 and SaveCount() 3, while PutFlowTask adds a task but no
    // save.
    tasks_[id] = req.body;
    ++saves_[id];
    ++total_saves_;
    // Waiters are woken before the callback and the delay, so WaitForSaves can return while the
    // save is still unanswered.
    cv_.notify_all();
    auto on_save = on_save_;
    auto delay = save_delay_;
    // Raised before the unlock and lowered after the relock, so two saves that overlap in the
    // callback or the delay bring the maximum to 2.
    max_saves_in_flight_ = std::max(max_saves_in_flight_, ++saves_in_flight_);
    lock.unlock();
    if (on_save) on_save(id, req.body);
    if (delay.count() > 0) server_->Hold(delay);  // cut short when the server stops
    lock.lock();
    --saves_in_flight_;
    return Answer(200, req.body);
  }
  if (req.method == "GET" && req.path.rfind(kTask + "/", 0) == 0) {
    const std::string id = req.path.substr(kTask.size() + 1);
    auto it = tasks_.find(id);
    const bool found = it != tasks_.end();
    // Built before the callback runs, so a callback that changes the task affects later lookups,
    // not this answer.
    Answer a = found ? Answer(200, it->second) : Answer(404, R"({"error":"not found"})");
    auto on_lookup = on_lookup_;
    lock.unlock();
    if (on_lookup) on_lookup(id, found);
    return a;
  }

  // Must come before the /core/ branch, which finds no further slash in this path and would answer
  // 404.
  if (req.method == "GET" && req.path == "/core/systemVariable") {
    auto q = req.params.find("query");
    json::Value query;
    if (q == req.params.end() || json::Unmarshal(q->second, &query) || !query.is_object()) {
      return Answer(400, R"({"error":"invalid query"})");
    }
    std::string uid;
    if (const json::Value* filter = query.find("filter"); filter != nullptr && filter->is_object()) {
      if (const json::Value* u = filter->find("uid"); u != nullptr && u->is_string()) uid = u->as_string();
    }
    std::string out = "[";
    auto vars = sysvars_.find(project);
    if (vars != sysvars_.end()) {
      auto v = vars->second.find(uid);
      if (v != vars->second.end()) {
        // The value goes in as the JSON text it was stored as: 5 stored for u1 gives
        // [{"uid":"u1","type":"","value":5}]. An unknown uid gives [], still with 200.
        out += "{\"uid\":" + JSONText(uid) + ",\"type\":\"\",\"value\":" + v->second + "}";
      }
    }
    return Answer(200, out + "]");
  }
  static const std::string kCore = "/core/";
  if (req.method == "GET" && req.path.rfind(kCore, 0) == 0) {
    std::string rest = req.path.substr(kCore.size());
    // Only the first slash splits, so an id may hold slashes: node/_id/n7 gives table node and id
    // _id/n7, cut to n7 below.
    auto slash = rest.find('/');
    if (slash != std::string::npos) {
      std::string table = rest.substr(0, slash), id = rest.substr(slash + 1);
      // Nodes are read by their "_id".
      if (table == "node" && id.rfind("_id/", 0) == 0) id = id.substr(4);
      auto it = records_.find({table, id});
      if (it != records_.end()) return Answer(200, it->second);
    }
    return Answer(404, R"({"error":"not found"})");
  }
  return Answer(404, R"({"error":"no such resource"})");
}

}  // namespace vantrel::testing::platform
