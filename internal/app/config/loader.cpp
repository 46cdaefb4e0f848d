// Load: the file found, read, parsed, overlaid with the environment and decoded into Config.

#include "internal/app/config/loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/app/config/credential.h"
#include "service/util/json/record.h"
#include "service/util/strings/quote.h"
#include "service/util/strings/strings.h"

namespace vantrel::app::config {

Config C;

namespace {

namespace fs = std::filesystem;

// A configuration file holds a few dozen keys. The parsers build a node per value, so an
// oversized file would cost memory and time far beyond its size before failing anyway.
constexpr size_t kMaxConfigBytes = 1u << 20;

std::string ReadError(const std::string& path, int err) {
  return "open " + path + ": " + strings::ToLower(std::strerror(err));
}

// Reads at most kMaxConfigBytes; a longer file is refused without parsing any of it.
errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, errors::Error::Make(ReadError(path, errno))};
  std::string text;
  char buf[64 * 1024];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxConfigBytes) {
      return {{}, errors::Error::Make("read " + path + ": file larger than " + std::to_string(kMaxConfigBytes) +
                                      " bytes")};
    }
  }
  if (in.bad()) return {{}, errors::Error::Make("read " + path + ": input/output error")};
  return {std::move(text), {}};
}

std::string DateTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

LoadFailure Load(const std::vector<std::string>& paths, const LoadEnv& env, Config* out) {
  auto file_failure = [](errors::Error err) { return LoadFailure{FailureKind::kFile, std::move(err)}; };
  std::string cwd = env.cwd;
  if (cwd.empty()) {
    std::error_code ec;
    cwd = fs::current_path(ec).string();
  }
  std::string path, f;
  if (auto named = NamedExistingFile(paths, cwd)) {
    path = std::move(named->path);
    f = std::move(named->format);
  } else {
    auto loc = Locate(paths, cwd);
    if (loc.err) return file_failure(loc.err);
    auto found = FindConfigFile(loc.value);
    if (found.err) return file_failure(found.err);
    path = std::move(found.value);
    f = loc.value.format;
  }
  if (f != "json" && f != "yaml" && f != "yml" && f != "toml") {
    return file_failure(errors::Error::Make("Unsupported Config Type " + strings::Quote(f)));
  }
  auto text = ReadFile(path);
  if (text.err) return file_failure(text.err);
  auto doc = ParseDocument(text.value, f);
  if (doc.err) return file_failure(doc.err);
  ApplyEnvironment(doc.value, env);
  DropNulls(doc.value);

  Config decoded;
  json::DecodeState st;
  st.mode = json::DecodeMode::Lenient;
  if (auto err = json::Decode(doc.value, decoded, st, 0)) return {FailureKind::kDecode, err};
  // The Redis password credential wins over the file and the environment. It is the one
  // channel that reaches the service alone: systemd refuses REDIS.PASSWORD as a variable name,
  // so under the unit an environment value can only be inherited from elsewhere, and a
  // password left in the file is the one the credential was made to replace. An empty
  // credential (the unit's stand-in when no file is given) changes nothing, as an empty
  // variable does not.
  auto credential = ReadRedisPasswordCredential(env);
  if (credential.err) return file_failure(credential.err);
  if (credential.value && !credential.value->empty()) decoded.Redis.Password = std::move(*credential.value);
  *out = std::move(decoded);
  return {};
}

std::string FailureText(const LoadFailure& f) {
  std::string text;
  switch (f.kind) {
    case FailureKind::kNone: return {};
    case FailureKind::kFile: text = "Fatal error config file:  " + f.err.message(); break;
    case FailureKind::kDecode: text = "unable to decode into struct:  " + f.err.message(); break;
  }
  // One line, whatever the parser's text holds.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    LoadFailure failure = Load(paths, LoadEnv{}, &C);
    if (!failure) return;
    std::string line = DateTimePrefix() + FailureText(failure);
    if (line.back() != '\n') line += '\n';
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  });
}

}  // namespace vantrel::app::config
