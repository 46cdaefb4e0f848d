#pragma once

// For tests: the process-wide logger's lines, written to a file in a temporary folder for as
// long as a capture lives.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "service/logger/level.h"
#include "service/logger/logger.h"
#include "service/logger/output.h"

namespace vantrel::logger::testing {

// Captures the lines at level and below (trace by default, so debug renderings run too).
// The end of the capture sends the logger back to standard error at the level it had.
class LogCapture {
 public:
  explicit LogCapture(uint32_t level = static_cast<uint32_t>(Level::Trace)) : level_(Std().GetLevel()) {
    std::string folder = (std::filesystem::temp_directory_path() / "vantrel-log-XXXXXX").string();
    if (::mkdtemp(folder.data()) != nullptr) {
      dir_ = folder;
      path_ = dir_ + "/log.txt";
      if (auto out = Output::OpenAppend(path_); !out.err) Std().SetOutput(out.value);
    }
    Std().SetLevel(level);
  }
  ~LogCapture() {
    Std().SetOutput(Output::Stderr());
    Std().SetLevel(level_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // What was written so far; empty when no file could be made.
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  uint32_t level_;
  std::string dir_;
  std::string path_;
};

}  // namespace vantrel::logger::testing
