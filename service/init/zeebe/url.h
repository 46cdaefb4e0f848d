#pragma once

#include <string>

#include "service/errors/error.h"

namespace vantrel::zeebe {

// Accepts an absolute http or https URL with a host.
errors::Error CheckTokenUrl(const std::string& url);

}  // namespace vantrel::zeebe
