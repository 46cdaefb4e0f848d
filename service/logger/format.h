#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/logger/level.h"

namespace vantrel::logger {

// One structured field of a line. Values are texts: callers render anything else first.
struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

// Line is one log entry as the formatters see it.
struct Line {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string_view msg;
  const Fields* fields = nullptr;  // may be null
};

enum class Format { Text, JSON };

// The local date and time in RFC 3339 form to the second, with the zone offset ("Z" for UTC).
std::string FormatTime(std::chrono::system_clock::time_point t);

// key=value pairs: time, level, msg (left out when empty), then the fields sorted by key.
// Values made only of ASCII letters, digits and - . / @ ^ _ + are bare; others are quoted.
void AppendText(std::string& out, const Line& line);

// One JSON object with all members (time, level, msg and the fields) sorted by name;
// <, > and & inside strings written as Unicode escapes.
void AppendJSON(std::string& out, const Line& line);

// The line in the given format, ending in a line end.
std::string FormatLine(Format format, const Line& line);

}  // namespace vantrel::logger
