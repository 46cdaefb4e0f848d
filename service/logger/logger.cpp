/*
 * Formats entries and writes them to one output, reporting a failed write on a second one. A
 * single mutex covers the format, version and output, and Write holds it from formatting to
 * output, so lines of one Logger do not interleave and a changed setting applies from the next
 * line.
 */
#include "service/logger/logger.h"

namespace vantrel::logger {

Logger::Logger() : Logger(Output::Stderr(), Output::Stderr()) {}

Logger::Logger(std::shared_ptr<Output> out, std::shared_ptr<Output> notice, timex::WallNow clock)
    : clock_(timex::OrSystemClock(std::move(clock))),
      out_(std::move(out)),
      notice_(std::move(notice)) {}

void Logger::SetFormatter(std::string_view name) {
  std::lock_guard lock(mu_);
  format_ = name == "json" ? Format::JSON : Format::Text;
}

void Logger::SetOutput(std::shared_ptr<Output> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::CloseOutput(const std::shared_ptr<Output>& out) {
  std::lock_guard lock(mu_);
  // Closing under the lock waits for a Write in progress to finish.
  out->Close();
}

void Logger::SetVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

std::string Logger::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

void Logger::Write(Level level, std::string_view msg, const Fields* fields) {
  if (!Enabled(level)) return;
  // The clock is read before locking, so lines from competing threads can appear slightly out of
  // time order.
  Line line{clock_(), level, msg, fields};
  std::lock_guard lock(mu_);
  const std::string text = FormatLine(format_, line);
  if (auto err = out_->Write(text)) {
    (void)notice_->Write("Failed to write to log, " + err.message() + "\n");
  }
}

Logger& Std() {
  // Never destroyed: threads that outlive main's return may still write.
  static Logger* const instance = new Logger();
  return *instance;
}

}  // namespace vantrel::logger
