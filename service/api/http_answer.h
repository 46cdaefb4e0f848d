#pragma once

// One HTTP/1.1 answer read from a connected, blocking socket within its request's time
// limit: the status line and headers (1xx answers skipped), then the body by Content-Length,
// chunked transfer coding or up to the close of the connection. Error texts are libcurl's
// for the same failures.

#include <cstddef>
#include <string>
#include <string_view>

#include "service/api/deadline.h"
#include "service/api/response.h"
#include "service/errors/error.h"

namespace vantrel::api::wire {

// Bytes asked of the socket per read.
inline constexpr size_t kReadChunk = 16384;

struct Answer {
  errors::Error err;
  bool reusable = false;          // read whole, and the connection may carry another request
  bool nothingReceived = false;  // the connection ended before the answer's first byte
  bool timedOut = false;
};

// Reads the answer to one request into resp. buffer is the connection's receive storage,
// kept between requests; *timeoutMs is the socket's current time-out (SetSocketTimeout).
// The body may be at most maxBody bytes; a HEAD request's answer has none.
Answer ReadAnswer(int fd, long* timeoutMs, std::string* buffer, const Deadline& dl, bool headRequest,
                  size_t maxBody, Response* resp);

}  // namespace vantrel::api::wire
