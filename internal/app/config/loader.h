#pragma once

// The pieces behind MustLoad, apart so that they can be driven without ending the process:
// locate.h finds the file, document.h turns it into a value, environment.h overlays the
// environment, credential.h reads the Redis password systemd hands over, print.h shows the
// result. Load runs them in that order.

#include <string>
#include <vector>

#include "internal/app/config/config.h"
#include "internal/app/config/credential.h"
#include "internal/app/config/document.h"
#include "internal/app/config/environment.h"
#include "internal/app/config/locate.h"
#include "internal/app/config/print.h"
#include "service/errors/error.h"

namespace vantrel::app::config {

// Which of the two fatal lines a load failure gets.
enum class FailureKind {
  kNone,
  kFile,    // not found, unsupported format, unreadable, unparsable: "Fatal error config file: "
  kDecode,  // a value that does not fit its field: "unable to decode into struct: "
};

struct LoadFailure {
  FailureKind kind = FailureKind::kNone;
  errors::Error err;
  explicit operator bool() const { return kind != FailureKind::kNone; }
};

// Load runs the whole load into out.
LoadFailure Load(const std::vector<std::string>& paths, const LoadEnv& env, Config* out);

// The line a failure writes (without the date and time prefix).
std::string FailureText(const LoadFailure& f);

}  // namespace vantrel::app::config
