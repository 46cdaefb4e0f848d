#pragma once

// A stateful stand-in of the platform's services on top of testing::platform::Server: the flow
// service keeps the flow tasks saved to it, and the core service answers system variables
// and the node, user, model and department records it was given. It answers the way the
// real services do for the requests this worker makes:
//   GET  /flow/flowTask/<id>        200 with the saved task, 404 when there is none
//   POST /flow/flowTask             stores the body under its "id", answers it back
//   GET  /core/systemVariable?query=<QueryOption JSON>   the variables whose uid matches filter.uid
//   GET  /core/<user|model|department>/<id>, /core/node/_id/<id>   the record, 404 when unknown
// Every request must carry "Authorization: <type> <token>" for a project it knows, else 401.
//
// Threads: the server's threads read and write the store under mu_; tests call any method.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/platform/server.h"

namespace vantrel::testing::platform {

class FakePlatform {
 public:
  static errors::Result<std::unique_ptr<FakePlatform>> Start(ServerOptions opts = {});

  Server& server() { return *server_; }
  std::string host() const { return server_->host(); }

  // The Authorization value accepted for a project ("Bearer t1"). No entry: any value passes.
  void ExpectAuthorization(const std::string& project, const std::string& value);
  // A record of the core service, found by GET /core/<table>/<id>.
  void PutRecord(const std::string& table, const std::string& id, const std::string& json);
  // A system variable of a project.
  void PutSystemVariable(const std::string& project, const std::string& uid, const std::string& valueJson);
  // A flow task saved beforehand, as if an earlier run had saved it.
  void PutFlowTask(const std::string& id, const std::string& json);

  // The task saved under id, empty when none.
  std::string FlowTask(const std::string& id) const;
  // How many saves each id received; the total number of saves.
  size_t SaveCount(const std::string& id) const;
  size_t SaveCount() const;
  size_t TaskCount() const;
  // Holds every save answer back this long (a slow flow service).
  void SetSaveDelay(std::chrono::milliseconds delay);
  // The most save requests that were in the service at the same time.
  size_t MaxConcurrentSaves() const;
  // Called after each save, on a server thread, outside the lock.
  void OnSave(std::function<void(const std::string& id, const std::string& body)> fn);
  // Called after each lookup of a flow task by id (GET /flow/flowTask/<id>), on a server
  // thread, outside the lock; found tells whether it was answered with the task.
  void OnLookup(std::function<void(const std::string& id, bool found)> fn);
  // Waits until at least n saves were received.
  bool WaitForSaves(size_t n, std::chrono::milliseconds timeout) const;

 private:
  FakePlatform() = default;
  Answer Serve(const Request& req);

  std::unique_ptr<Server> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::string> auth_;                         // guarded by mu_
  std::map<std::string, std::string> tasks_;                        // guarded by mu_
  std::map<std::string, size_t> saves_;                             // guarded by mu_
  size_t total_saves_ = 0;                                          // guarded by mu_
  std::chrono::milliseconds save_delay_{0};                         // guarded by mu_
  size_t saves_in_flight_ = 0;                                      // guarded by mu_
  size_t max_saves_in_flight_ = 0;                                  // guarded by mu_
  std::function<void(const std::string&, const std::string&)> on_save_;  // guarded by mu_
  std::function<void(const std::string&, bool)> on_lookup_;               // guarded by mu_
  std::map<std::pair<std::string, std::string>, std::string> records_;  // guarded by mu_
  std::map<std::string, std::map<std::string, std::string>> sysvars_;  // project → uid → value; guarded by mu_
};

}  // namespace vantrel::testing::platform
