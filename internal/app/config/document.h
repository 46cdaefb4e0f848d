#pragma once

// Configuration documents to dynamic values.

#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/value.h"

namespace vantrel::app::config {

// Parses text in format ("json", "yaml", "yml", "toml") into an object with lower-case keys.
// An empty document gives an empty object; other formats are unsupported.
errors::Result<json::Value> ParseDocument(std::string_view text, std::string_view format);

}  // namespace vantrel::app::config
