// Configuration loading. The input is the format ("json", "yaml", "yml" or "toml") on the
// first line, then the file's text. The text is written to a file in a private temporary
// directory and loaded the way the service loads its configuration, without the process
// environment. A load that succeeds must print.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/config/loader.h"

namespace {

// A private directory, removed when the fuzzer exits.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = (std::filesystem::temp_directory_path() / "vantrel-config-fuzz-XXXXXX").string();
    if (mkdtemp(path_.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& Dir() {
  static const ScratchDir dir;
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string format(input.substr(0, nl));
  if (format != "json" && format != "yaml" && format != "yml" && format != "toml") return 0;
  std::string_view text = input.substr(nl + 1);

  // Earlier runs may have left files of other formats; the loader picks by the given name.
  const std::string path = Dir() + "/config." + format;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) std::abort();
  }

  vantrel::app::config::LoadEnv env;
  env.lookup = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  env.cwd = Dir();
  vantrel::app::config::Config cfg;
  vantrel::app::config::LoadFailure failure = vantrel::app::config::Load({path}, env, &cfg);
  if (failure) {
    (void)vantrel::app::config::FailureText(failure);
    return 0;
  }
  auto printed = vantrel::app::config::PrintedJSON(cfg);
  if (printed.err) {
    std::fprintf(stderr, "a loaded configuration does not print: %s\n", printed.err.message().c_str());
    std::abort();
  }
  return 0;
}
