#pragma once

// The pieces behind MustLoad, apart so that they can be driven without ending the process.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/config/config.h"
#include "service/errors/error.h"
#include "service/util/json/value.h"

namespace appconfig {

// Which of the two fatal lines a load failure gets.
enum class FailureKind {
  kNone,
  kFile,    // not found, unsupported format, unreadable, unparsable: "Fatal error config file: "
  kDecode,  // a value that does not fit its field: "unable to decode into struct: "
};

struct LoadFailure {
  FailureKind kind = FailureKind::kNone;
  errors::Error err;
  explicit operator bool() const { return kind != FailureKind::kNone; }
};

// What the loader reads from its surroundings.
struct LoadEnv {
  // Environment lookup; nullopt when the variable is not set. The process environment when empty.
  std::function<std::optional<std::string>(const std::string& name)> lookup;
  // Base of relative directories; the current working directory when empty.
  std::string cwd;
};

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

// Parses text in format ("json", "yaml", "yml", "toml") into an object with lower-case keys.
// An empty document gives an empty object; other formats are unsupported.
errors::Result<json::Value> ParseDocument(std::string_view text, std::string_view format);

// Replaces every leaf of doc (a value that is not an object, keyed by its dotted path) with the
// environment variable named by that path in upper case, when that variable is set and not empty.
void ApplyEnvironment(const json::Value& doc, const LoadEnv& env);

// Load runs the whole load into out.
LoadFailure Load(const std::vector<std::string>& paths, const LoadEnv& env, Config* out);

// The line a failure writes (without the date and time prefix).
std::string FailureText(const LoadFailure& f);

// The text PrintWithJSON writes: c as JSON with one-space indent, the Redis password masked.
errors::Result<std::string> PrintedJSON(const Config& c);

// Writes s the way the not-found text quotes its values: in double quotes, with escapes.
std::string Quote(std::string_view s);

}  // namespace appconfig
