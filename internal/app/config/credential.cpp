// The Redis password read from the credentials directory systemd gives the service.

#include "internal/app/config/credential.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/util/strings/strings.h"

namespace vantrel::app::config {

namespace {

// A password, not a document: a file this large is the wrong file.
constexpr size_t kMaxCredentialBytes = 64 * 1024;

errors::Error CredentialError(const std::string& op, const std::string& path, const std::string& why) {
  return errors::Error::Make(std::string("credential ") + kRedisPasswordCredential + ": " + op + " " + path + ": " +
                             why);
}

errors::Error CredentialError(const std::string& op, const std::string& path, int err) {
  return CredentialError(op, path, strings::ToLower(std::strerror(err)));
}

}  // namespace

errors::Result<std::optional<std::string>> ReadRedisPasswordCredential(const LoadEnv& env) {
  std::optional<std::string> dir = LookupVariable(env, "CREDENTIALS_DIRECTORY");
  if (!dir || dir->empty()) return {std::nullopt, {}};
  const std::string path = *dir + "/" + kRedisPasswordCredential;
  // Not opened with O_NOFOLLOW: systemd may hand a credential over as a symbolic link. Opened
  // without blocking, since a FIFO in its place would otherwise hold the start in open(2),
  // deaf to SIGTERM and with nothing logged; what is opened must then be a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    struct stat link {};
    if (err == ENOENT && ::lstat(path.c_str(), &link) == 0) {
      // A link to nothing is a credential that was meant to be there: never fall back.
      return {{}, CredentialError("open", path, "no such file or directory (a dangling symbolic link)")};
    }
    if (err == ENOENT) return {std::nullopt, {}};
    return {{}, CredentialError("open", path, err)};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return {{}, CredentialError("stat", path, err)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {{}, CredentialError("open", path, "not a regular file")};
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
  // One line end, as an editor on either system leaves it: a password never ends in CR, and
  // a kept CR would only show as Redis's WRONGPASS.
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
    text.resize(text.size() - 2);
  } else if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return {std::move(text), {}};
}

}  // namespace vantrel::app::config
