// The Redis password read from the credentials directory systemd gives the service.

#include "internal/app/config/credential.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/util/strings/strings.h"

namespace vantrel::app::config {

namespace {

// A password, not a document: a file this large is the wrong file.
constexpr size_t kMaxCredentialBytes = 64 * 1024;

errors::Error CredentialError(const std::string& op, const std::string& path, int err) {
  return errors::Error::Make(std::string("credential ") + kRedisPasswordCredential + ": " + op + " " + path + ": " +
                             strings::ToLower(std::strerror(err)));
}

}  // namespace

errors::Result<std::optional<std::string>> ReadRedisPasswordCredential(const LoadEnv& env) {
  std::optional<std::string> dir = LookupVariable(env, "CREDENTIALS_DIRECTORY");
  if (!dir || dir->empty()) return {std::nullopt, {}};
  const std::string path = *dir + "/" + kRedisPasswordCredential;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {std::nullopt, {}};
    return {{}, CredentialError("open", path, errno)};
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return {{}, CredentialError("read", path, err)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxCredentialBytes) {
      ::close(fd);
      return {{}, errors::Error::Make(std::string("credential ") + kRedisPasswordCredential + ": read " + path +
                                      ": file larger than " + std::to_string(kMaxCredentialBytes) + " bytes")};
    }
  }
  ::close(fd);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return {std::move(text), {}};
}

}  // namespace vantrel::app::config
