/*
 * Puts an httplib server behind a small route table. An httplib worker thread turns each request
 * into a Request with Record, hands it to Server::Serve, and copies the returned Answer into
 * httplib's response. The route table, the request record and the counters share mu_, while cv_
 * wakes both the callers waiting for requests and the answers being held back. Start returns only
 * once the listener runs, and the destructor ends held answers before it joins the listener
 * thread.
 */
#include "testing/platform/server.h"

// Room for a worker's many handlers connecting at once: httplib listens with a backlog of 5,
// and connections beyond it wait out a SYN retransmission, a second each.
#define CPPHTTPLIB_LISTEN_BACKLOG 512
#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace vantrel::testing::platform {

namespace {

// The size check comes first because this form of std::equal would read past a shorter b. The
// casts matter because std::tolower is undefined for negative char values.
bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Request Record(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.target = in.target;
  std::string rest = in.target;
  // A proxy receives the absolute form "http://host:port/path?query".
  if (size_t scheme = rest.find("://"); scheme != std::string::npos && rest[0] != '/') {
    size_t slash = rest.find('/', scheme + 3);
    r.authority = rest.substr(scheme + 3, slash == std::string::npos ? std::string::npos : slash - scheme - 3);
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  size_t q = rest.find('?');
  r.path = rest.substr(0, q);
  if (q != std::string::npos) r.rawQuery = rest.substr(q + 1);
  for (const auto& p : in.params) r.params.emplace(p.first, p.second);
  for (const auto& h : in.headers) r.headers.emplace(h.first, h.second);
  r.body = in.body;
  // Serve uses this string as the identity of a client connection.
  r.remote = in.remote_addr + ":" + std::to_string(in.remote_port);
  return r;
}

}  // namespace

bool Request::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

// An absent header and an empty one both give "", and HasHeader tells them apart.
std::string Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

errors::Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts) {
  std::unique_ptr<Server> s(new Server());
  s->http_ = std::make_unique<httplib::Server>();
  // A pool of zero threads would accept connections and never serve them.
  const size_t threads = std::max<size_t>(opts.threads, 1);
  s->http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // httplib closes a connection after this many requests, so a low limit would make clients
  // reconnect and raise ConnectionCount.
  s->http_->set_keep_alive_max_count(1'000'000'000);
  // httplib writes an answer's head and body separately: without this, Nagle holds the body
  // back until the client's delayed ACK, 40 ms for every request on a kept-alive connection.
  // Accepted sockets inherit the option from the listening one.
  s->http_->set_tcp_nodelay(true);
  s->record_ = opts.recordRequests;
  s->answerDelay_ = opts.answerDelay;
  // The handlers keep this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // because the Server object itself doesn't move.
  Server* self = s.get();
  const bool compress = opts.compress;
  auto serve = [self, compress](const httplib::Request& in, httplib::Response& out) {
    Answer a = self->Serve(Record(in));
    if (!compress && a.contentType == "application/json") a.contentType = "application/json; charset=utf-8";
    out.status = a.status;
    for (const auto& [k, v] : a.headers) out.set_header(k, v);
    // set_content would add a Content-Type header, so an answer without one sets the body
    // directly.
    if (!a.contentType.empty()) out.set_content(a.body, a.contentType.c_str());
    else out.body = a.body;
  };
  // Requests without a body are answered before routing, which keeps the target exactly as
  // sent (a proxy's absolute form included). The pre-routing handler runs before the body is
  // read, so requests with a body go through ordinary handlers for every path.
  s->http_->set_pre_routing_handler([serve](const httplib::Request& in, httplib::Response& out) {
    if (in.has_header("Content-Length") && in.get_header_value("Content-Length") != "0") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (in.has_header("Transfer-Encoding")) return httplib::Server::HandlerResponse::Unhandled;
    serve(in, out);
    return httplib::Server::HandlerResponse::Handled;
  });
  s->http_->Post(".*", serve);
  s->http_->Put(".*", serve);
  s->http_->Patch(".*", serve);
  s->http_->Delete(".*", serve);
  s->http_->Options(".*", serve);
  s->port_ = s->http_->bind_to_any_port("127.0.0.1");
  if (s->port_ <= 0) return {nullptr, errors::Error::Make("platform: cannot bind a loopback port")};
  s->thread_ = std::thread([self] { self->http_->listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // httplib's stop() acts only on a running server. Without this wait, a Server destroyed right
  // after Start could join a listener that was never told to end.
  while (!s->http_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return {nullptr, errors::Error::Make("platform: server did not start")};
    }
    std::this_thread::yield();
  }
  return {std::move(s), {}};
}

Server::~Server() {
  {
    // stopping_ must be set before the join: a worker sleeping in Hold would otherwise keep the
    // listener thread from finishing until its delay ran out.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Server::host() const { return "127.0.0.1:" + std::to_string(port_); }

void Server::Route(const std::string& method, const std::string& path, Answer answer) {
  Route(method, path, [answer = std::move(answer)](const Request&) { return answer; });
}

void Server::Route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[{method, path}] = std::move(handler);
}

void Server::Fallback(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(handler);
}

Answer Server::Serve(const Request& req) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the handler runs, so WaitForRequests can return while the answer is still
    // being made or held back.
    ++served_;
    if (record_) requests_.push_back(req);
    connections_.insert(req.remote);
    auto it = routes_.find({req.method, req.path});
    // The handler is copied out and called without mu_, so it may itself call Route, Requests or
    // Hold, which lock the same non-recursive mutex. Replacing a route leaves a call in progress
    // untouched.
    if (it != routes_.end()) handler = it->second;
    else handler = fallback_;
  }
  cv_.notify_all();
  Answer a;
  if (handler) a = handler(req);
  else a = Answer{404, "", "text/plain"};
  // A route delay of 30 ms and an answerDelay_ of 20 ms hold the answer for 50 ms.
  if (const auto d = a.delay + answerDelay_; d.count() > 0) Hold(d);
  return a;
}

void Server::Hold(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mu_);
  // Serve notifies cv_ on each request too. The predicate sends such wakeups back to sleep for the
  // rest of the delay.
  cv_.wait_for(lock, delay, [this] { return stopping_; });
}

std::vector<Request> Server::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t Server::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return served_;
}

void Server::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
  // A kept-alive connection counts again with its next request after this.
  connections_.clear();
  served_ = 0;
}

bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Compares served_ and not the size of requests_, so it also works with recording switched off.
  return cv_.wait_for(lock, timeout, [&] { return served_ >= n; });
}

size_t Server::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_.size();
}

}  // namespace vantrel::testing::platform
