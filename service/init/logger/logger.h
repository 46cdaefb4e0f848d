#pragma once

#include <functional>

#include "service/config/config.h"
#include "service/errors/error.h"

namespace vantrel::logger {

// Cleanup releases what NewLogger opened: the log file, if one was opened.
using Cleanup = std::function<void()>;

// NewLogger applies the Log settings to the process-wide logger: the level (stored as is),
// the line format, and the output ("stderr", "stdout", or "file" with an OutputFile that is
// created with its missing directories and opened for appending). Output names are compared
// exactly; anything else leaves the output where it was. On an open failure the level and
// format stay applied and the error is returned.
errors::Result<Cleanup> NewLogger(const config::Log& c);

}  // namespace vantrel::logger
