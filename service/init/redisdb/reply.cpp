/*
 * Names reply kinds and converts error replies into errors, so that callers can tell a server that
 * is temporarily unable to answer from a refused command.
 */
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

bool IsTransient(const Reply& reply) {
  // Compares the leading code only: "LOADING" followed by details matches. A text shorter than the
  // prefix compares unequal without reading past its end.
  auto startsWith = [&](std::string_view prefix) { return reply.str.compare(0, prefix.size(), prefix) == 0; };
  return reply.IsError() && (startsWith("TRYAGAIN") || startsWith("CLUSTERDOWN") || startsWith("LOADING"));
}

errors::Error ReplyError(const Reply& reply) {
  return errors::Error::Make(reply.str, IsTransient(reply) ? errors::Kind::kTransport : errors::Kind::kPlain);
}

}  // namespace vantrel::redisdb
