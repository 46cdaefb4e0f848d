#pragma once

// Finding the configuration file from the paths given on the command line.

#include <optional>
#include <string>
#include <vector>

#include "service/errors/error.h"

namespace vantrel::app::config {

// Where the configuration is looked for, from the given paths.
struct Location {
  std::string name = "config";       // configuration name (base name of the last path that had one)
  std::string format = "env";        // from the last non-empty extension
  std::vector<std::string> dirs;     // absolute, cleaned, each once, in the order given
};

// Splits the paths into name, format and directories. A file name without "." is an error.
errors::Result<Location> Locate(const std::vector<std::string>& paths, const std::string& cwd);

// A file that one of the paths names exactly, in the given order: it exists and is not a
// directory (a relative path is taken from cwd), and its name has an extension, which gives
// the format. Such a file is read as it is; only without one is the configuration searched
// for by name (Locate, FindConfigFile), so a file beside it with another extension, or a
// path without a directory, does not change which file is read.
struct NamedFile {
  std::string path;    // absolute, cleaned
  std::string format;  // the extension, as written
};
std::optional<NamedFile> NamedExistingFile(const std::vector<std::string>& paths, const std::string& cwd);

// Finds the file: each directory in order, the name with each known extension in order, then
// the bare name. Not found: Config File "<name>" Not Found in "[<dir> <dir>]".
errors::Result<std::string> FindConfigFile(const Location& loc);

}  // namespace vantrel::app::config
