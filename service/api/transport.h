#pragma once

// Transport sends HTTP requests on the calling thread. http:// URLs go over PlainHTTP's
// kept-alive connections when the environment names no proxy; everything else (https, a
// proxy, user info in the URL, or connections that are not to be reused) goes over libcurl
// with an easy handle taken from a bounded pool; a handle keeps its connections open, so
// requests to the same endpoint reuse them instead of leaving a socket in TIME_WAIT each.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/http_request.h"
#include "service/api/plain_http.h"
#include "service/api/response.h"
#include "service/errors/error.h"

namespace vantrel::api {

struct TransportOptions {
  // Keep connections open between requests. Off: a fresh connection per request, closed after it.
  bool reuseConnections = true;
  // Most idle easy handles (each with its open connections) kept for later requests, and
  // most idle plain connections.
  size_t maxIdleHandles = 16;
  // Answers longer than this are refused with an error instead of being read into memory.
  size_t maxBodyBytes = size_t{64} << 20;
};

class Transport {
 public:
  explicit Transport(TransportOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request (one attempt). resp receives whatever arrived; the error is set when
  // the request did not complete (connection, name resolution, time limit, size limit).
  // Headers are checked first: a bad one is refused before anything is sent.
  errors::Error Do(const HTTPRequest& req, Response* resp);

 private:
  // An easy handle (CURL*), kept as void* so that curl's header stays out of this one.
  using Handle = void*;
  Handle Acquire();
  void Release(Handle h);

  const TransportOptions opts_;
  PlainHTTP plain_;
  std::mutex mu_;
  std::vector<Handle> idle_;  // guarded by mu_
};

}  // namespace vantrel::api
