#pragma once

// How the operations of Client become command words: values as text, field and value pairs,
// and the expiration rules of Set and SetNX.

#include <string>
#include <string_view>
#include <vector>

#include "service/init/redisdb/client.h"

namespace vantrel::redisdb {

// A command as its words; each word is sent binary-safe.
using Command = std::vector<std::string>;

// The text form of a value: texts unchanged, numbers in decimal (doubles in their shortest
// round-trip form), booleans as 1 and 0, absent as an empty text.
std::string ArgText(const Arg& value);

// <name> followed by the words (DEL k1 k2, HDEL key f1 f2 with the key in front).
Command ListCommand(std::string_view name, const std::vector<std::string>& words);
Command ListCommand(std::string_view name, const std::string& key, const std::vector<std::string>& words);
// HSET or HMSET key field value ...
Command FieldValuesCommand(std::string_view name, const std::string& key, const std::vector<Arg>& values);
// SET key value [EX s | PX ms | KEEPTTL].
Command SetCommand(const std::string& key, const Arg& value, Duration expiration);
// SETNX key value, or SET key value [EX s | PX ms | KEEPTTL] NX.
Command SetNXCommand(const std::string& key, const Arg& value, Duration expiration);

}  // namespace vantrel::redisdb
