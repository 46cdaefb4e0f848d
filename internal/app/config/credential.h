#pragma once

// The Redis password from a systemd credential: the unit loads /etc/vantrel/redis-password
// as the credential "redis-password", and systemd names the directory that holds it in
// CREDENTIALS_DIRECTORY. A credential never appears on a command line or in the environment.

#include <optional>
#include <string>

#include "internal/app/config/environment.h"
#include "service/errors/error.h"

namespace vantrel::app::config {

inline constexpr const char* kRedisPasswordCredential = "redis-password";

// The credential's content with one trailing line end ("\n" or "\r\n") removed (files written
// by echo or an editor end with one). nullopt when CREDENTIALS_DIRECTORY is unset or empty, or
// when the directory holds no such file. A file that exists but cannot be read, anything but a
// regular file (a FIFO, a directory, a device) and a symbolic link to nothing are errors, never
// a silent fallback to another password; the error names the path, never the content.
errors::Result<std::optional<std::string>> ReadRedisPasswordCredential(const LoadEnv& env);

}  // namespace vantrel::app::config
