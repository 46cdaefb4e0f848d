#pragma once

// The configuration as PrintWithJSON shows it.

#include <string>

#include "internal/app/config/config.h"
#include "service/errors/error.h"

namespace vantrel::app::config {

// The text PrintWithJSON writes: c as JSON with one-space indent, the Redis password masked.
errors::Result<std::string> PrintedJSON(const Config& c);

}  // namespace vantrel::app::config
