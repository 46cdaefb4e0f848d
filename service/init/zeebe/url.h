#pragma once

#include <string>

#include "service/errors/error.h"

namespace zeebe {

// Accepts an absolute http or https URL with a host.
errors::Error CheckTokenUrl(const std::string& url);

}  // namespace zeebe
