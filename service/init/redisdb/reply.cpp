#include "service/init/redisdb/reply.h"

namespace vantrel::redisdb {

std::string_view KindName(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::Nil:
      return "nil";
    case Reply::Kind::Status:
      return "status";
    case Reply::Kind::Error:
      return "error";
    case Reply::Kind::Integer:
      return "integer";
    case Reply::Kind::String:
      return "string";
    case Reply::Kind::Array:
      return "array";
  }
  return "unknown";
}

}  // namespace vantrel::redisdb
