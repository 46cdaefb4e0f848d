/*
 * Decides which certificates are trusted and gives them as one PEM text. FromEnvironment reads the
 * two variables into a Store, and PemRoots then reads either the system bundle or the named file
 * followed by the folder's files. Contents are only searched for the PEM header, not parsed.
 */
#include "service/util/truststore/truststore.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "service/errors/errors.h"

namespace vantrel::truststore {

namespace {

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";

// An empty file counts as read and gives empty text, so callers look for the PEM header
// themselves.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return false;
  *out = text.str();
  return true;
}

}  // namespace

Store FromEnvironment(const std::function<std::string(const char*)>& getenv) {
  return Store{getenv("SSL_CERT_FILE"), getenv("SSL_CERT_DIR")};
}

Store FromEnvironment() {
  return FromEnvironment([](const char* name) {
    const char* value = std::getenv(name);
    // A std::string must not be built from a null pointer, so an unset variable becomes empty, the
    // same as one set to nothing.
    return value != nullptr ? std::string(value) : std::string();
  });
}

errors::Result<std::string> PemRoots(const Store& store) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!store.FromEnvironment()) {
    std::string pem;
    if (!fs::exists(kSystemBundle, ec) || !ReadFile(kSystemBundle, &pem)) return {std::string(), {}};
    return {std::move(pem), {}};
  }
  std::string pem;
  if (!store.file.empty()) {
    if (!fs::is_regular_file(store.file, ec)) {
      return {{}, errors::Prefix(fmt::format("expected to find CA certificate but no such file at '{}'", store.file),
                                 errors::New("file not found"))};
    }
    if (!ReadFile(store.file, &pem)) return {{}, errors::New(fmt::format("cannot read CA certificate '{}'", store.file))};
    if (pem.find(kBeginCertificate) == std::string::npos) {
      return {{}, errors::New(fmt::format("CA certificate '{}' holds no PEM certificate", store.file))};
    }
  }
  if (!store.dir.empty()) {
    if (!fs::is_directory(store.dir, ec)) {
      return {{}, errors::New(fmt::format("expected to find CA certificates but no such folder at '{}'", store.dir))};
    }
    // OpenSSL's folders hold hashed links beside the files they name: each certificate once.
    std::vector<fs::path> files;
    // With ec given, a folder that cannot be opened yields no entries instead of an exception.
    for (const auto& entry : fs::directory_iterator(store.dir, ec)) {
      std::error_code link;
      fs::path target = fs::weakly_canonical(entry.path(), link);
      if (!link && fs::is_regular_file(target, link)) files.push_back(target);
    }
    // unique drops only neighbours that are equal, so the paths must be sorted first. Sorting also
    // fixes the order of the output, which directory iteration leaves open.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    bool found = false;
    for (const auto& file : files) {
      std::string text;
      // Other files in the folder are passed over without an error.
      if (!ReadFile(file.string(), &text) || text.find(kBeginCertificate) == std::string::npos) continue;
      found = true;
      // Keeps one file's END line and the next file's BEGIN line from running together.
      if (!pem.empty() && pem.back() != '\n') pem += '\n';
      pem += text;
    }
    // When a file is named too, its certificates are already in pem, so a folder without any is
    // accepted.
    if (!found && store.file.empty()) {
      return {{}, errors::New(fmt::format("CA folder '{}' holds no PEM certificate", store.dir))};
    }
  }
  return {std::move(pem), {}};
}

}  // namespace vantrel::truststore
