// One HTTP answer read from whatever bytes a server might send before closing the
// connection. The first byte chooses the request ("H": HEAD, anything else: GET); the rest is
// what arrives on the socket. Any bytes: the reader ends with an answer or an error, and an
// answer it accepts has a status from 200 to 999 (1xx are interim) and a body within the limit.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/api/http_answer.h"

namespace {

constexpr size_t kMaxBody = 4096;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool head = data[0] == 'H';
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
  // The whole answer fits in the socket's buffer (inputs are at most 64 KiB), so it can be
  // written before the reader starts; the shutdown is the server closing the connection.
  const char* p = reinterpret_cast<const char*>(data) + 1;
  size_t left = size - 1;
  while (left > 0) {
    ssize_t n = write(fds[0], p, left);
    if (n <= 0) Fail("write");
    p += n;
    left -= static_cast<size_t>(n);
  }
  shutdown(fds[0], SHUT_WR);

  vantrel::api::Response resp;
  std::string buffer;
  long timeoutMs = 0;
  const vantrel::api::wire::Deadline dl(std::chrono::milliseconds(2000));
  const vantrel::api::wire::Answer answer = vantrel::api::wire::ReadAnswer(fds[1], &timeoutMs, &buffer, dl, head, kMaxBody, &resp);
  if (!answer.err) {
    if (resp.StatusCode < 200 || resp.StatusCode > 999) Fail("accepted an answer with an impossible status");
    if (resp.Body.size() > kMaxBody) Fail("accepted a body over the limit");
    if (head && !resp.Body.empty()) Fail("a HEAD answer has a body");
  } else if (answer.err.message().empty()) {
    Fail("an error without a text");
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
