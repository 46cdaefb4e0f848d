/*
 * Finds the metrics library on disk, opens it and has its entry function make the Module.
 * ModulePaths gives the candidates in order and LoadModule walks them, going on to the next only
 * when a file is absent. The dynamic loader keeps its last error as state that reading clears, so
 * each failure is read once, straight after the call that caused it.
 */
#include "internal/app/metrics/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "service/errors/errors.h"

namespace vantrel::app::metrics {

namespace {

// dlerror's text, without the path it often starts with (the message names the path itself).
std::string LoaderError(const std::string& path) {
  const char* why = dlerror();
  std::string text = why != nullptr ? why : "unknown error";
  const std::string prefix = path + ": ";
  // "/x/m.so: invalid ELF header" becomes "invalid ELF header" for the path "/x/m.so".
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  return text;
}

}  // namespace

std::vector<std::string> ModulePaths() {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  auto add = [&paths](const fs::path& p) {
    // Cleaning makes equal places compare equal: "/usr/bin/../lib/m.so" and "/usr/lib/m.so" are
    // listed once, at the earlier position.
    const std::string s = p.lexically_normal().string();
    for (const auto& known : paths) {
      if (known == s) return;
    }
    paths.push_back(s);
  };
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, only the packaged folder is left to try.
  if (!ec) {
    const fs::path bin = self.parent_path();
    add(bin / kModuleFile);
    add(bin / VANTREL_MODULE_FROM_BINDIR / kModuleFile);
  }
  add(fs::path(VANTREL_MODULE_PACKAGED_DIR) / kModuleFile);
  return paths;
}

errors::Result<std::shared_ptr<Module>> LoadModule(const std::vector<std::string>& paths, const ModuleArgs& args) {
  std::string tried;
  for (const auto& path : paths) {
    // Kept open for the life of the process once its registry is made.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const std::string why = LoaderError(path);
      // A file that is there but does not load is the module meant: its reason is the answer.
      if (::access(path.c_str(), F_OK) == 0) return {nullptr, errors::New("metrics: cannot load " + path + ": " + why)};
      tried += (tried.empty() ? "" : "; ") + path + ": " + why;
      continue;
    }
    // Clears any older error, so that the text read after a failed dlsym belongs to that lookup.
    dlerror();
    auto entry = reinterpret_cast<ModuleEntry>(dlsym(handle, kModuleEntry));
    if (entry == nullptr) {
      const std::string why = LoaderError(path);
      dlclose(handle);
      return {nullptr, errors::New("metrics: " + path + " is not a metrics module: " + why)};
    }
    Module* made = nullptr;
    const int built = entry(kModuleInterface, &args, &made);
    // The entry function returns the interface version it was built for. This is checked before
    // made is touched, since another version's Module may be laid out differently.
    if (built != kModuleInterface) {
      dlclose(handle);
      return {nullptr, errors::New("metrics: " + path + " was built for module interface " + std::to_string(built) +
                                   ", this program needs " + std::to_string(kModuleInterface) +
                                   ": install the module of the same build as the program")};
    }
    if (made == nullptr) return {nullptr, errors::New("metrics: " + path + " could not make its registry")};
    // The handle is deliberately dropped without dlclose: the object's code lives in the library,
    // which must stay mapped.
    return {std::shared_ptr<Module>(made), {}};
  }
  return {nullptr, errors::New("metrics: VANTREL_METRICS_ADDRESS needs the module " + std::string(kModuleFile) +
                               ", found nowhere: " + tried)};
}

}  // namespace vantrel::app::metrics
