#pragma once

// Node addresses: "host:port" as the configuration and the Cluster's redirects write them.

#include <string>
#include <string_view>

#include "service/errors/error.h"

namespace vantrel::redisdb {

struct Endpoint {
  std::string host;
  int port = 0;
  // "host:port", with an IPv6 host in brackets.
  std::string Text() const;
};

// Parses "host:port" (or "[v6]:port"). An empty address is the local machine on port 6379,
// and an empty host the local machine.
errors::Result<Endpoint> ParseAddr(std::string_view addr);

}  // namespace vantrel::redisdb
