#pragma once

// One reply of the Redis server, copied out of the protocol reader so that it outlives the
// connection it came from.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"

namespace vantrel::redisdb {

struct Reply {
  enum class Kind { Nil, Status, Error, Integer, String, Array };

  Kind kind = Kind::Nil;
  std::string str;              // Status, Error and String
  int64_t integer = 0;          // Integer
  std::vector<Reply> elements;  // Array

  bool IsNil() const { return kind == Kind::Nil; }
  bool IsError() const { return kind == Kind::Error; }
};

// The lower-case name of a reply kind, for error texts ("integer", "array", ...).
std::string_view KindName(Reply::Kind kind);

// True for the error replies after which the same node may answer a little later
// (TRYAGAIN, CLUSTERDOWN, LOADING).
bool IsTransient(const Reply& reply);

// The error of an error reply, its text as the server wrote it. A transient one says the
// server cannot serve now, not that the command was wrong: a transport failure
// (errors::IsTransport), as an unreachable server is.
errors::Error ReplyError(const Reply& reply);

}  // namespace vantrel::redisdb
