// Where the configuration file is: the file a path names, or the search by name and
// extension through the paths' directories.

#include "internal/app/config/locate.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "service/util/strings/quote.h"

namespace vantrel::app::config {

namespace {

namespace fs = std::filesystem;

// Extensions tried, in order, when looking for the configuration in a directory.
constexpr const char* kSearchExtensions[] = {"json", "toml",   "yaml",   "yml", "properties", "props",
                                             "prop", "hcl",    "dotenv", "env", "ini"};

// An absolute, lexically cleaned directory without a trailing "/" (except the root).
std::string AbsDir(const std::string& dir, const std::string& cwd) {
  // A relative dir is joined to cwd before cleaning, so different spellings end as one string,
  // which the duplicate check in Locate compares: under "/srv", both "conf/" and "./conf/" give
  // "/srv/conf". Symlinks are not resolved.
  fs::path p(dir);
  if (p.is_relative()) p = fs::path(cwd) / p;
  // Normalising keeps a final "/", which the loop below strips; it stops at one character so that
  // the root stays "/".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// stat follows symlinks, and whatever is not a directory passes, a device or FIFO included. A
// failed stat, for whatever reason, counts as no file.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// Name and format are overwritten separately, so they may come from different paths: "a/app.json"
// followed by "b/.env" gives name "app", format "env" and both directories.
errors::Result<Location> Locate(const std::vector<std::string>& paths, const std::string& cwd) {
  Location loc;
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = file.rfind('.');
    // A path ending in "/" has an empty file name and fails here too.
    if (dot == std::string::npos) {
      return {{}, errors::Error::Make("config file name " + strings::Quote(file) + " has no extension")};
    }
    const std::string base = file.substr(0, dot);
    const std::string ext = file.substr(dot + 1);
    if (!base.empty()) loc.name = base;
    if (!ext.empty()) loc.format = ext;
    // A path without "/" adds no directory, not even cwd.
    if (!dir.empty()) {
      std::string abs = AbsDir(dir, cwd);
      if (std::find(loc.dirs.begin(), loc.dirs.end(), abs) == loc.dirs.end()) loc.dirs.push_back(std::move(abs));
    }
  }
  return {std::move(loc), {}};
}

std::optional<NamedFile> NamedExistingFile(const std::vector<std::string>& paths, const std::string& cwd) {
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = file.rfind('.');
    // "app" and "app." are skipped rather than refused, while ".env" passes with the format "env".
    if (dot == std::string::npos || dot + 1 == file.size()) continue;
    fs::path p(path);
    if (p.is_relative()) p = fs::path(cwd) / p;
    if (!IsRegularFile(p.string())) continue;
    return NamedFile{p.lexically_normal().string(), file.substr(dot + 1)};
  }
  return std::nullopt;
}

errors::Result<std::string> FindConfigFile(const Location& loc) {
  for (const std::string& dir : loc.dirs) {
    // loc.format plays no part in the search: app.json is taken before app.yaml in the same
    // directory, whichever extension the paths gave.
    for (const char* ext : kSearchExtensions) {
      std::string candidate = (fs::path(dir) / (loc.name + "." + ext)).string();
      if (IsRegularFile(candidate)) return {std::move(candidate), {}};
    }
    std::string bare = (fs::path(dir) / loc.name).string();
    if (IsRegularFile(bare)) return {std::move(bare), {}};
  }
  std::string dirs = "[";
  for (size_t i = 0; i < loc.dirs.size(); ++i) {
    if (i > 0) dirs += ' ';
    dirs += loc.dirs[i];
  }
  dirs += ']';
  return {{}, errors::Error::Make("Config File " + strings::Quote(loc.name) + " Not Found in " + strings::Quote(dirs))};
}

}  // namespace vantrel::app::config
