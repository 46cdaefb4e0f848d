#pragma once

// The service logger: WithContext entries carrying version/trace_id/user_id/tag/stack,
// and the plain package-level Debugf and Errorf, all on the process-wide Logger.
//
//   logger::WithContext(ctx).Infof("接收到信号[%s]", name);
//   logger::Errorf("redis close error: %s", err.message());

#include <fmt/printf.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "service/logger/context.h"
#include "service/logger/format.h"
#include "service/logger/level.h"
#include "service/logger/logger.h"
#include "service/util/context/context.h"

namespace vantrel::logger {

// Sprintf formats printf-style (%s, %d, %v is not supported). A format that does not fit its
// arguments gives the format text followed by the formatting error instead of throwing.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  try {
    return fmt::sprintf(format, args...);
  } catch (const std::exception& e) {
    return std::string(format) + " %!(" + e.what() + ")";
  }
}

// Entry is one line's worth of fields bound to a logger; make it, write once, drop it.
class Entry {
 public:
  Entry(Logger& logger, Fields fields) : logger_(&logger), fields_(std::move(fields)) {}

  const Fields& fields() const { return fields_; }

  template <class... Args>
  void Logf(Level level, std::string_view format, const Args&... args) const {
    if (!logger_->Enabled(level)) return;
    logger_->Write(level, Sprintf(format, args...), &fields_);
  }
  template <class... Args>
  void Tracef(std::string_view f, const Args&... a) const { Logf(Level::Trace, f, a...); }
  template <class... Args>
  void Debugf(std::string_view f, const Args&... a) const { Logf(Level::Debug, f, a...); }
  template <class... Args>
  void Infof(std::string_view f, const Args&... a) const { Logf(Level::Info, f, a...); }
  template <class... Args>
  void Warnf(std::string_view f, const Args&... a) const { Logf(Level::Warning, f, a...); }
  template <class... Args>
  void Errorf(std::string_view f, const Args&... a) const { Logf(Level::Error, f, a...); }

 private:
  Logger* logger_;
  Fields fields_;
};

// The fields of a line written for ctx: version always, then trace_id, user_id and tag
// when not empty, and stack when the context carries an error.
Fields ContextFields(const context::Context& ctx, std::string version);

// An entry of the process-wide logger with the fields of ctx (the background context
// when none is given).
Entry WithContext(const context::Context& ctx);
Entry WithContext();

// The version every WithContext line carries; empty until set.
void SetVersion(std::string version);
// "json" installs JSON lines, anything else text lines, on the process-wide logger.
void SetFormatter(std::string_view format);

// One line without fields at level debug, warning or error on the process-wide logger.
template <class... Args>
void Debugf(std::string_view format, const Args&... args) {
  if (!Std().Enabled(Level::Debug)) return;
  Std().Write(Level::Debug, Sprintf(format, args...));
}
template <class... Args>
void Warnf(std::string_view format, const Args&... args) {
  if (!Std().Enabled(Level::Warning)) return;
  Std().Write(Level::Warning, Sprintf(format, args...));
}
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  if (!Std().Enabled(Level::Error)) return;
  Std().Write(Level::Error, Sprintf(format, args...));
}

}  // namespace vantrel::logger
