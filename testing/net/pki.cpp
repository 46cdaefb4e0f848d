#include "testing/net/pki.h"

#include <cstdlib>

namespace vantrel::testing::net {

TestPki::TestPki()
    : caFile(File("ca.pem")), otherCaFile(File("other.pem")), certFile(File("server.pem")), keyFile(File("server.key")) {
  const std::string cmd =
      "cd '" + dir_.path() + "' && " +
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=vantrel-test-ca && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj /CN=localhost && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key "
      "-out other.pem -days 2 -subj /CN=vantrel-test-other-ca";
  // The parentheses make the redirection cover the whole chain; && stops it at the first failure,
  // so 0 means that every step succeeded.
  ok_ = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace vantrel::testing::net
