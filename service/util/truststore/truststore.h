#pragma once

// The one rule for what every TLS connection of the service trusts (the gateway's gRPC channel,
// the platform's HTTPS, the OAuth token request): the certificates OpenSSL's variables name,
// SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR (a folder of PEM files), when either is set;
// otherwise the system's store. A CA installed by an operator in either place is trusted by
// every connection alike.

#include <functional>
#include <string>

#include "service/errors/error.h"

namespace vantrel::truststore {

// Debian's bundle of the system's trusted certificates.
inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct Store {
  std::string file;  // SSL_CERT_FILE; empty when unset
  std::string dir;   // SSL_CERT_DIR; empty when unset
  // False: the system's store.
  bool FromEnvironment() const { return !file.empty() || !dir.empty(); }
};

// The store the variables name; getenv gives a variable's value, empty when unset.
Store FromEnvironment(const std::function<std::string(const char*)>& getenv);
// The same from the process environment.
Store FromEnvironment();

// The PEM text of every certificate the store trusts, for TLS stacks that take their roots as
// text: the file and every regular file of the folder that holds a certificate; with neither
// set, the system bundle (empty text when the host has none: the stack's own roots then).
// Errors: a file or folder that is named but missing or unreadable, or holds no certificate.
errors::Result<std::string> PemRoots(const Store& store);

}  // namespace vantrel::truststore
