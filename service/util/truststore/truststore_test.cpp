/*
 * Checks how a Store is filled from the variables and what PemRoots makes of it, using generated
 * CA files and a folder laid out like OpenSSL's. The cases share one table in which an empty
 * expected text stands for an error. The system bundle is tested apart, because its content
 * depends on the host.
 */
#include "service/util/truststore/truststore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "testing/net/pki.h"

namespace vantrel::truststore {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(TrustStore, FromTheVariablesOrTheSystem) {
  std::map<std::string, std::string> env{{"SSL_CERT_FILE", "/f.pem"}};
  // Holds env by reference, so each new assignment to env below changes what the same function
  // returns.
  auto get = [&](const char* name) { return env.count(name) ? env[name] : std::string(); };
  EXPECT_EQ(FromEnvironment(get).file, "/f.pem");
  EXPECT_TRUE(FromEnvironment(get).FromEnvironment());
  env = {{"SSL_CERT_DIR", "/d"}};
  EXPECT_EQ(FromEnvironment(get).dir, "/d");
  EXPECT_TRUE(FromEnvironment(get).FromEnvironment());
  // A variable that is set but empty counts as unset and leads to the system's store.
  env = {{"SSL_CERT_FILE", ""}};
  EXPECT_FALSE(FromEnvironment(get).FromEnvironment());
}

TEST(TrustStore, PemRootsOfFilesAndFolders) {
  namespace fs = std::filesystem;
  vantrel::testing::net::TestPki pki;
  ASSERT_TRUE(pki.ok());
  const std::string ca = Read(pki.caFile), other = Read(pki.otherCaFile);
  // A folder as OpenSSL keeps one: the certificate and a hashed link to it, and a file that is
  // no certificate.
  const fs::path dir = pki.File("certs");
  fs::create_directories(dir);
  fs::copy_file(pki.otherCaFile, dir / "other.pem");
  fs::create_symlink(dir / "other.pem", dir / "1a2b3c4d.0");
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // PemRoots reads it. The file serves twice: skipped within the folder, and an error when named
  // as the bundle.
  std::ofstream(dir / "README") << "not a certificate\n";
  const fs::path empty = pki.File("empty");
  fs::create_directories(empty);

  struct Case {
    const char* name;
    Store store;
    // The text ca + other fits only when ca ends in a newline, since PemRoots would otherwise put
    // one between them.
    std::string want;  // the PEM text; empty: an error
  } cases[] = {
      {"file", {pki.caFile, ""}, ca},
      {"folder, the linked certificate once", {"", dir.string()}, other},
      {"file and folder", {pki.caFile, dir.string()}, ca + other},
      {"missing file", {pki.File("none.pem"), ""}, ""},
      {"file without a certificate", {(dir / "README").string(), ""}, ""},
      {"missing folder", {"", pki.File("none")}, ""},
      {"folder without a certificate", {"", empty.string()}, ""},
  };
  for (const auto& c : cases) {
    auto got = PemRoots(c.store);
    if (c.want.empty()) {
      EXPECT_TRUE(got.err) << c.name;
      continue;
    }
    ASSERT_FALSE(got.err) << c.name << ": " << got.err.message();
    EXPECT_EQ(got.value, c.want) << c.name;
  }
  // Neither variable: the system's bundle, which knows no test CA.
  auto system = PemRoots(Store{});
  ASSERT_FALSE(system.err) << system.err.message();
  EXPECT_EQ(system.value.find(ca), std::string::npos);
  // A host without the bundle gives empty text and no error, so the header is expected only where
  // the bundle exists.
  if (fs::exists(kSystemBundle)) {
    EXPECT_NE(system.value.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::truststore
