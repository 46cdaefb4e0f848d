#pragma once

// An in-process stand-in for the platform's REST services on cpp-httplib, listening on a
// free loopback port. It records every request (method, raw target, path, query, headers,
// body, client port) and answers from programmable routes. Tests, the demo and the
// benchmarks share it.
//
// Threads: httplib's listener and worker threads run the routes and append to the record;
// tests call the public methods from any thread. Routes and records are guarded by mu_.
// The destructor stops the server and joins its thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/errors/error.h"

namespace httplib {
class Server;
}

namespace vantrel::testing::platform {

struct Request {
  std::string method;
  std::string target;     // the request target as sent, escapes kept
  std::string authority;  // host:port of an absolute-form target (a request sent to a proxy)
  std::string path;       // the target's path, escapes kept, without authority or query
  std::string rawQuery;  // the target's query text, without "?"
  std::multimap<std::string, std::string> params;  // the decoded query parameters
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  std::string remote;  // client address and port: one per client connection

  // The first value of a header, name matched without regard to letter case.
  bool HasHeader(const std::string& name) const;
  std::string Header(const std::string& name) const;
};

struct Answer {
  Answer(int status = 200, std::string body = "", std::string contentType = "application/json")
      : status(status), body(std::move(body)), contentType(std::move(contentType)) {}
  Answer WithHeader(std::string name, std::string value) const {
    Answer a = *this;
    a.headers.emplace(std::move(name), std::move(value));
    return a;
  }
  Answer WithDelay(std::chrono::milliseconds d) const {
    Answer a = *this;
    a.delay = d;
    return a;
  }

  int status;
  std::string body;
  std::string contentType;  // empty: no Content-Type header
  std::multimap<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};  // held back this long (cut short when the server stops)
};

using Handler = std::function<Answer(const Request&)>;

struct ServerOptions {
  size_t threads = 16;  // worker threads; one per open client connection
  bool recordRequests = true;  // off: only counted (long benchmark runs)
  // httplib gzips JSON and text answers for clients that send Accept-Encoding, at the cost of
  // a fresh compressor per answer. Off: answers go uncompressed, their JSON Content-Type then
  // carrying "; charset=utf-8" (which httplib leaves alone), so benchmarks compare workers
  // on equal answers.
  bool compress = true;
  // Every answer is held back at least this long after its handler ran (a route's own delay
  // comes on top): a platform whose services take their time, for benchmarks at a steady pace.
  std::chrono::milliseconds answerDelay{0};
};

class Server {
 public:
  // Binds 127.0.0.1 on a free port and starts serving.
  static errors::Result<std::unique_ptr<Server>> Start(ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string host() const;  // "127.0.0.1:<port>"

  // Answers method + path (escapes kept, as sent) with a fixed answer or a handler. Later
  // routes for the same method and path replace earlier ones.
  void Route(const std::string& method, const std::string& path, Answer answer);
  void Route(const std::string& method, const std::string& path, Handler handler);
  // Answers every request without a route; the default fallback is 404 with an empty body.
  void Fallback(Handler handler);

  std::vector<Request> Requests() const;
  // Requests seen (recorded or not) since the start or the last ClearRequests.
  size_t RequestCount() const;
  void ClearRequests();
  // Waits until at least n requests were recorded; false when the deadline passes first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Distinct client connections seen since the start or the last ClearRequests.
  size_t ConnectionCount() const;
  // Waits this long, or until the server stops. For handlers that hold an answer back.
  void Hold(std::chrono::milliseconds delay);

 private:
  Server() = default;
  Answer Serve(const Request& req);

  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool record_ = true;
  std::chrono::milliseconds answerDelay_{0};
  bool stopping_ = false;                                   // guarded by mu_
  size_t served_ = 0;                                       // guarded by mu_
  std::map<std::pair<std::string, std::string>, Handler> routes_;  // guarded by mu_
  Handler fallback_;                                        // guarded by mu_
  std::vector<Request> requests_;                           // guarded by mu_
  std::set<std::string> connections_;                       // guarded by mu_
};

}  // namespace vantrel::testing::platform
