#pragma once

// PlainHTTP speaks HTTP/1.1 over plain TCP and keeps connections open between requests.
// A request costs one sendmsg and, for an answer that arrives in one piece, one blocking
// recv: libcurl spends four more polls per request on readiness and liveness checks, which
// on a virtual machine cost more than the request itself. The transport sends http:// URLs
// through it when the environment names no proxy; https, proxies and user info in a URL stay
// with libcurl.
//
// What goes on the wire matches what the libcurl path sends: Host, "User-Agent:
// vantrel-api-client", the caller's headers, Accept following a JSON Content-Type, and
// Content-Length for a body; no Expect, no default Accept or Content-Type. Answers are read
// with Content-Length, chunked transfer coding or up to the close of the connection; 1xx
// answers are skipped. Error texts are libcurl's for the same failures.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/http_request.h"
#include "service/api/response.h"
#include "service/errors/error.h"

namespace vantrel::api {

// The parts of an http:// URL that a request needs.
struct PlainURL {
  std::string host;         // name or address, IPv6 without brackets
  std::string port;         // decimal, "80" when the URL names none
  std::string hostHeader;  // the Host header's value: host (bracketed for IPv6), ":port" unless 80
  std::string target;       // path and query, "/" when the URL has no path; the fragment dropped
};

// Splits an http:// URL (scheme in any letter case). Empty for another scheme, user info
// before the host, an empty host or one holding "%", or a port that is not a number from 1
// to 65535.
std::optional<PlainURL> ParsePlainURL(std::string_view url);

// True when the process environment names a proxy that libcurl would consider for an
// http:// URL (http_proxy, all_proxy or ALL_PROXY, not empty).
bool ProxyInEnvironment();

class PlainHTTP {
 public:
  PlainHTTP(size_t maxIdleConnections, size_t maxBodyBytes);
  ~PlainHTTP();
  PlainHTTP(const PlainHTTP&) = delete;
  PlainHTTP& operator=(const PlainHTTP&) = delete;

  // Sends req to url and reads the answer into resp. The error's text is the reason alone
  // (the transport adds the method and URL). A kept-alive connection that turns out to be
  // closed by the server before any byte of the answer arrived is replaced by a fresh one
  // once, as libcurl does; nothing else is tried again.
  errors::Error Do(const HTTPRequest& req, const PlainURL& url, Response* resp);

  // Connections currently kept open for later requests.
  size_t IdleConnections();

 private:
  struct Connection {
    int fd = -1;
    std::string key;  // the Host value, which names host and port
    std::chrono::steady_clock::time_point idleSince;
    long timeoutMs = 0;  // the send and receive time-out set on the socket; 0: none
    // Receive buffer, kept with the connection: a fresh one per request costs a large
    // allocation, which makes the allocator sweep its free lists each time.
    std::string buffer;
  };

  bool TakeIdle(const std::string& key, Connection* conn);
  void PutIdle(Connection conn);

  const size_t maxIdle_;
  const size_t maxBody_;
  std::mutex mu_;
  std::vector<Connection> idle_;  // guarded by mu_; most recently used last
};

}  // namespace vantrel::api
