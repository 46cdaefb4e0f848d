#pragma once

// One reply of the Redis server, copied out of the protocol reader so that it outlives the
// connection it came from.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace vantrel::redisdb
