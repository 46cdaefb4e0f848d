#pragma once

// Helpers shared by the Zeebe connector's tests: the stream's reopening promise, a fixed environment, a job client that
// records the fail commands it is given (the business layer's tests use it too), a capture of
// the service log, a temporary directory.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "service/logger/output.h"
#include "service/logger/test_log_capture.h"
#include "service/util/context/context.h"

namespace vantrel::zeebe::testing {

// How soon a worker's job stream is open again after the gateway ended it or came back: two
// seconds. The sanitizers slow the reconnect's handshakes past it; there the tests look for
// races and leaks, and the plain build holds the two seconds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr auto kStreamBack = std::chrono::seconds(4);
#else
inline constexpr auto kStreamBack = std::chrono::seconds(2);
#endif

// An environment holding exactly vars; the clock is the system clock unless set.
inline Environment FixedEnv(std::map<std::string, std::string> vars,
                            timex::WallNow now = {}) {
  Environment env;
  env.getenv = [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.now = timex::OrSystemClock(std::move(now));
  return env;
}

// A job client that records every fail command and answers each with the same error (none:
// taken). Safe for concurrent use: the handler threads share it.
class RecordingJobClient : public JobClient {
 public:
  explicit RecordingJobClient(errors::Error answer = {}) : answer_(std::move(answer)) {}

  // Each command cancels ctx before it answers, as a stop that comes while the command is
  // with the gateway does.
  void CancelOnCommand(context::Context ctx) {
    std::lock_guard lock(mu_);
    cancelOnCommand_ = std::move(ctx);
  }

  errors::Error SendFailJob(const context::Context&, const FailJobCommand& cmd) override {
    std::optional<context::Context> cancel;
    {
      std::lock_guard lock(mu_);
      fails_.push_back(cmd);
      cancel = cancelOnCommand_;
    }
    if (cancel) cancel->Cancel();
    return answer_;
  }
  std::vector<FailJobCommand> Fails() {
    std::lock_guard lock(mu_);
    return fails_;
  }

 private:
  const errors::Error answer_;
  std::mutex mu_;
  std::vector<FailJobCommand> fails_;               // guarded by mu_
  std::optional<context::Context> cancelOnCommand_;  // guarded by mu_
};

// A clock the test moves by hand. Safe for concurrent use.
class ManualClock {
 public:
  std::chrono::system_clock::time_point Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  timex::WallNow Func() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

// Checks cond every millisecond until it holds (true) or the timeout passes (false), for
// states that nothing signals, such as a queue's size.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zeebe-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every line of the process-wide logger, at every level, in a file while alive.
using logger::testing::LogCapture;

}  // namespace vantrel::zeebe::testing
