/*
 * Turns the arguments of client operations into command words. ArgText gives each value its text
 * form, the list builders place name, key and words in order, and SetNXCommand builds on
 * SetCommand for the cases SETNX itself cannot express.
 */
#include "service/init/redisdb/args.h"

#include <charconv>
#include <type_traits>

namespace vantrel::redisdb {
namespace {

std::string DoubleText(double v) {
  char buf[400];  // the longest fixed-notation double is about 330 characters
  // Fixed notation without a precision gives the fewest digits that read back as the same double
  // and no exponent: 0.1 becomes "0.1" and 1e21 becomes a 1 with 21 zeros.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return std::to_string(v);
  return std::string(buf, res.ptr);
}

// Appends the expiry words of a positive expiration: whole seconds as EX, anything else as
// PX in milliseconds (at least 1, since PX 0 is refused by the server).
void AppendExpiry(Command& cmd, Duration expiration) {
  using std::chrono::duration_cast;
  // 2s leaves no remainder and becomes EX 2; 1500ms leaves 500ms and falls through to PX 1500.
  if (expiration % std::chrono::seconds(1) == Duration::zero()) {
    cmd.emplace_back("EX");
    cmd.push_back(std::to_string(duration_cast<std::chrono::seconds>(expiration).count()));
    return;
  }
  auto ms = duration_cast<std::chrono::milliseconds>(expiration).count();
  cmd.emplace_back("PX");
  // The cast to milliseconds drops the fraction, so 300us gives 0 and is raised to 1.
  cmd.push_back(std::to_string(ms < 1 ? 1 : ms));
}

}  // namespace

std::string ArgText(const Arg& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return {};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "1" : "0";
        } else if constexpr (std::is_same_v<T, double>) {
          return DoubleText(v);
        } else {
          return std::to_string(v);
        }
      },
      value);
}

Command ListCommand(std::string_view name, const std::vector<std::string>& words) {
  Command cmd;
  cmd.reserve(words.size() + 1);
  cmd.emplace_back(name);
  cmd.insert(cmd.end(), words.begin(), words.end());
  return cmd;
}

Command ListCommand(std::string_view name, const std::string& key, const std::vector<std::string>& words) {
  Command cmd;
  cmd.reserve(words.size() + 2);
  cmd.emplace_back(name);
  cmd.push_back(key);
  cmd.insert(cmd.end(), words.begin(), words.end());
  return cmd;
}

// The number of values is not checked here; an odd list goes out as it is and the server refuses
// it.
Command FieldValuesCommand(std::string_view name, const std::string& key, const std::vector<Arg>& values) {
  Command cmd;
  cmd.reserve(values.size() + 2);
  cmd.emplace_back(name);
  cmd.push_back(key);
  for (const auto& v : values) cmd.push_back(ArgText(v));
  return cmd;
}

Command SetCommand(const std::string& key, const Arg& value, Duration expiration) {
  Command cmd{"SET", key, ArgText(value)};
  // kKeepTTL is -1ns, so it never enters this branch. Other negative expirations match neither
  // test and add no words, which leaves a plain SET.
  if (expiration > Duration::zero()) {
    AppendExpiry(cmd, expiration);
  } else if (expiration == kKeepTTL) {
    cmd.emplace_back("KEEPTTL");
  }
  return cmd;
}

Command SetNXCommand(const std::string& key, const Arg& value, Duration expiration) {
  // SETNX takes no expiry, so only a zero expiration uses it. A negative one such as -2s goes
  // through SetCommand and becomes SET key value NX.
  if (expiration == Duration::zero()) return {"SETNX", key, ArgText(value)};
  Command cmd = SetCommand(key, value, expiration);
  cmd.emplace_back("NX");
  return cmd;
}

}  // namespace vantrel::redisdb
