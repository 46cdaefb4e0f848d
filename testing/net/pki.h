#pragma once

// A certificate authority and a server certificate for 127.0.0.1 and localhost, made with
// openssl in a temporary folder for TLS tests, and a second CA that signed nothing.

#include <string>

#include "testing/process/process.h"

namespace vantrel::testing::net {

class TestPki {
  testing::process::TempDir dir_;  // first: the file names below are made from it

 public:
  TestPki();

  bool ok() const { return ok_; }  // false when openssl could not make the files
  std::string File(const std::string& name) const { return dir_.path() + "/" + name; }

  const std::string caFile;       // the CA that signed the server certificate (PEM)
  const std::string otherCaFile;  // an unrelated CA (PEM)
  const std::string certFile;     // the server certificate (PEM)
  const std::string keyFile;      // its private key (PEM)

 private:
  bool ok_ = false;
};

}  // namespace vantrel::testing::net
