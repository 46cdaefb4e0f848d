#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "service/util/json/record.h"

namespace vantrel::api {

// The API client's settings (the API section of the configuration).
struct Config {
  std::string Schema;  // empty becomes "http" in NewClient
  std::string Host;    // when set, every call goes to this host and port
  int64_t Timeout = 0;  // seconds; 0 becomes 60 in NewClient
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Schema", &Config::Schema), json::Field("Host", &Config::Host),
                           json::Field("Timeout", &Config::Timeout));
  }
};

}  // namespace vantrel::api
