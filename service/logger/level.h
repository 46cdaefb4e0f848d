#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::logger {

// Level numbers as the configuration writes them: a line is written when its level is
// less than or equal to the logger's level.
enum class Level : uint32_t {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6,
};

// The name a line carries for its level ("panic" ... "trace"; "unknown" outside 0..6).
std::string_view LevelName(Level level);

}  // namespace vantrel::logger
