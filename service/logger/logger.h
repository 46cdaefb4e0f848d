#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/logger/format.h"
#include "service/logger/level.h"
#include "service/logger/output.h"
#include "service/util/timex/clock.h"

namespace vantrel::logger {

// Logger is a leveled line logger. Any thread may write: the level is read atomically,
// and formatting plus writing happen under mu_, so lines never interleave. Format, output
// and version are changed during start-up, under the same lock.
class Logger {
 public:

  // Level info, text lines, standard error; failed writes are reported on standard error.
  Logger();
  // For tests: a given output, the failed-write notice on notice, and a fixed clock.
  Logger(std::shared_ptr<Output> out, std::shared_ptr<Output> notice, timex::WallNow clock = {});

  // No range check: a value above 6 lets every line through.
  void SetLevel(uint32_t level) { level_.store(level, std::memory_order_relaxed); }
  uint32_t GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level level) const { return static_cast<uint32_t>(level) <= GetLevel(); }

  // "json" selects JSON lines; any other text, "JSON" included, selects text lines.
  void SetFormatter(std::string_view name);
  void SetOutput(std::shared_ptr<Output> out);
  // Closes out under the write lock, so no line is half written to it.
  void CloseOutput(const std::shared_ptr<Output>& out);

  void SetVersion(std::string version);
  std::string Version() const;

  // Writes one line when level is enabled. A failed write loses the line and puts
  // "Failed to write to log, <reason>" on the notice output.
  void Write(Level level, std::string_view msg, const Fields* fields = nullptr);

 private:
  std::atomic<uint32_t> level_{static_cast<uint32_t>(Level::Info)};
  timex::WallNow clock_;

  mutable std::mutex mu_;
  Format format_ = Format::Text;           // guarded by mu_
  std::shared_ptr<Output> out_;            // guarded by mu_
  std::shared_ptr<Output> notice_;         // guarded by mu_
  std::string version_;                    // guarded by mu_
};

// The process-wide logger, alive from before main until the process ends.
Logger& Std();

}  // namespace vantrel::logger
