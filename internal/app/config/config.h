#pragma once

// The service's configuration record and the process-wide instance C.
//
// C is filled once by MustLoad at start-up, on the main thread, before any other thread of
// the service exists; afterwards it is only read, without locks.

#include <string>
#include <tuple>
#include <vector>

#include "service/api/config.h"
#include "service/config/config.h"
#include "service/util/json/record.h"

namespace vantrel::app::config {

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  std::string FlowTypeName;
  vantrel::config::Log Log;
  vantrel::config::Zeebe Zeebe;
  vantrel::config::Redis Redis;
  api::Config API;

  // True exactly when RunMode is "debug" (letter case counts, nothing around it).
  bool IsDebugMode() const { return RunMode == "debug"; }

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("RunMode", &Config::RunMode), json::Field("PrintConfig", &Config::PrintConfig),
                           json::Field("FlowTypeName", &Config::FlowTypeName), json::Field("Log", &Config::Log),
                           json::Field("Zeebe", &Config::Zeebe), json::Field("Redis", &Config::Redis),
                           json::Field("API", &Config::API));
  }
};

// The process-wide configuration: empty until MustLoad fills it.
extern Config C;

// MustLoad loads the configuration into C from the first path that names a file (start-up
// passes exactly one). Only the first call in a process does anything. A configuration that
// cannot be found, read, parsed or decoded ends the process with status 1 after one line on
// standard error.
void MustLoad(const std::vector<std::string>& paths);

// PrintWithJSON writes C to standard output as indented JSON when PrintConfig is set, with
// the Redis password masked.
void PrintWithJSON();

}  // namespace vantrel::app::config
