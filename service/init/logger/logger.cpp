#include "service/init/logger/logger.h"

#include <filesystem>
#include <system_error>

#include "service/logger/entry.h"
#include "service/logger/logger.h"

namespace vantrel::logger {

errors::Result<Cleanup> NewLogger(const config::Log& c) {
  logger::Logger& std_logger = logger::Std();
  // Negative or oversized levels wrap like an unsigned 32-bit store and let every line through.
  std_logger.SetLevel(static_cast<uint32_t>(c.Level));
  std_logger.SetFormatter(c.Format);

  Cleanup cleanup = [] {};
  if (c.Output == "file") {
    if (c.OutputFile.empty()) return {cleanup, {}};
    const std::filesystem::path dir = std::filesystem::path(c.OutputFile).parent_path();
    if (!dir.empty()) {
      // Mode 0777 before the umask. A failure here shows up in the open below.
      std::error_code ignored;
      std::filesystem::create_directories(dir, ignored);
    }
    auto file = logger::Output::OpenAppend(c.OutputFile);
    if (file.err) return {{}, file.err};
    std_logger.SetOutput(file.value);
    cleanup = [file = file.value] { logger::Std().CloseOutput(file); };
  } else if (c.Output == "stderr") {
    std_logger.SetOutput(logger::Output::Stderr());
  } else if (c.Output == "stdout") {
    std_logger.SetOutput(logger::Output::Stdout());
  }
  return {cleanup, {}};
}

}  // namespace vantrel::logger
