#pragma once

// An OAuth token endpoint on loopback for the tests of the gateway's clients.

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing::gateway {

// An OAuth token endpoint on cpp-httplib: hands out "tok-1", "tok-2", ... unless told to
// fail or to repeat its last token.
class TokenServer {
 public:
  TokenServer() {
    srv_.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      bodies_.push_back(req.body);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      if (status_ != 200) {
        res.status = status_;
        res.set_content(R"({"error":"nope"})", "application/json");
        return;
      }
      if (!repeat_ || issued_ == 0) ++issued_;
      res.set_content(fmt::format(R"({{"access_token":"tok-{}","token_type":"bearer","expires_in":{}}})", issued_,
                                  expiresIn_),
                      "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~TokenServer() {
    SetHold(false);
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/oauth/token", port_); }
  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  // While held, requests are answered only when the hold is lifted.
  void SetHold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return bodies_.size() >= n; });
  }
  void SetRepeat(bool repeat) {
    std::lock_guard lock(mu_);
    repeat_ = repeat;
  }
  // Tokens handed out so far: the last one is "tok-<Issued()>".
  int Issued() const {
    std::lock_guard lock(mu_);
    return issued_;
  }
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;                // guarded by mu_
  std::vector<std::string> bodies_;  // guarded by mu_
  int status_ = 200;                 // guarded by mu_
  int issued_ = 0;                   // guarded by mu_
  bool repeat_ = false;              // guarded by mu_
  int expiresIn_ = 60;
};


}  // namespace vantrel::testing::gateway
