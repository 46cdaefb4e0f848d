// PlainHTTP against a loopback server that answers with scripted bytes, so that framings a
// ready-made server never produces (chunks with trailers, folded headers, answers cut short,
// connections closed under a kept-alive client) can be shown.

#include "service/api/plain_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/errors/errors.h"
#include "testing/net/connection_server.h"
#include "testing/net/loopback.h"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;

// Answers each request, on whatever connection it comes, with the next reply of the script.
class ScriptedServer {
 public:
  // The constructor is not explicit, so a braced list in a script turns into a reply: {ok} answers
  // and keeps the connection open, {ok, true} closes after the answer, and a third value delays
  // it.
  struct Reply {
    Reply(std::string b = {}, bool close = false, std::chrono::milliseconds d = 0ms)
        : bytes(std::move(b)), close_after(close), delay(d) {}
    std::string bytes;
    bool close_after = false;       // close the connection once the reply is written
    std::chrono::milliseconds delay{0};  // wait this long before answering
    std::string unsolicited;        // written 30 ms after the reply, unasked (an idle time-out's 408)
  };

  // Each accepted connection is handed to Serve, and all of them draw on the one list of replies.
  // A script therefore follows the order in which requests arrive, whichever connection carries
  // them.
  explicit ScriptedServer(std::vector<Reply> replies)
      : replies_(std::move(replies)), server_(16, [this](int fd) { Serve(fd); }) {
    if (!server_.ok()) ADD_FAILURE() << "cannot listen on loopback";
  }

  int port() const { return server_.port(); }
  std::string url(const std::string& target = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + target;
  }
  // Returns a copy made under the lock, because a serving thread may still append to the list
  // while the test looks at it.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t connections() { return server_.accepted(); }

 private:

  // Reads one request (head and Content-Length body); false at the end of the connection.
  static bool ReadRequest(int fd, std::string* pending, std::string* request) {
    // TCP may deliver a request in pieces or join two together. The loop therefore looks at what
    // pending already holds before it receives more, and pending must live as long as the
    // connection.
    while (true) {
      size_t end = pending->find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        auto cl = pending->find("Content-Length: ");
        // The name, colon and space take 16 characters, so the number starts at cl + 16 and stoul
        // stops at the CR. The check against end ignores a match inside the body; a request
        // without the header counts as having no body.
        if (cl != std::string::npos && cl < end) length = std::stoul(pending->substr(cl + 16));
        // The 4 is the blank line's CR LF CR LF. With the head's last line ending at offset 100
        // and a body of 2 bytes, the request is complete once 106 bytes are there.
        if (pending->size() >= end + 4 + length) {
          *request = pending->substr(0, end + 4 + length);
          // Removes this request alone; bytes of a following one stay in pending for the next
          // call.
          pending->erase(0, end + 4 + length);
          return true;
        }
      }
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // An orderly close (0) and a receive error (-1) both end the connection, and a request
      // received only in part is dropped without being recorded.
      if (n <= 0) return false;
      pending->append(buf, static_cast<size_t>(n));
    }
  }

  void Serve(int fd) {
    std::string pending, request;
    while (ReadRequest(fd, &pending, &request)) {
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before a reply is picked, so a request that gets an empty reply, or that comes
        // after the script has run out, still counts in requests().
        requests_.push_back(request);
        // With no reply left the connection ends unanswered, so a client that sends more often
        // than the test planned sees a failure instead of waiting.
        if (next_ >= replies_.size()) break;
        reply = replies_[next_++];
      }
      // The wait happens after the lock is released. Held across the sleep, the lock would make
      // delayed replies queue up one after another, and the test with four requests in flight
      // needs them to overlap.
      std::this_thread::sleep_for(reply.delay);
      // MSG_NOSIGNAL turns a write to a connection the client has closed into an error; SIGPIPE
      // would end the whole test process. An empty reply sends 0 bytes, which is no error, so
      // control goes on to close_after.
      if (send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL) < 0) break;
      if (reply.close_after) break;
      if (!reply.unsolicited.empty()) {
        std::this_thread::sleep_for(30ms);
        if (send(fd, reply.unsolicited.data(), reply.unsolicited.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
  }

  std::vector<Reply> replies_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  size_t next_ = 0;                    // guarded by mu_
  vantrel::testing::net::ConnectionServer server_;  // last: its threads use the members above
};

// Parses the URL and runs one request through Do. The request holds pointers to the headers, body
// and context, which is enough because they outlive the call, the default empty headers included.
errors::Error Send(PlainHTTP& http, std::string_view method, const std::string& url, Response* resp,
                   const Headers& headers = {}, const std::string* body = nullptr,
                   std::chrono::milliseconds timeout = 5s, const context::Context* ctx = nullptr) {
  auto parsed = ParsePlainURL(url);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns an Error. The explicit return below keeps the empty optional from being
  // dereferenced.
  EXPECT_TRUE(parsed.has_value()) << url;
  if (!parsed) return errors::New("bad URL");
  HTTPRequest req{method, url, &headers, body, timeout, ctx};
  return http.Do(req, *parsed, resp);
}

// A listener whose accept queue is full: a new connection's SYN is dropped until the queue
// has room and the client sends it again, about a second later (a slow connect on loopback).
class FullBacklog {
 public:
  // Leaves one finished connection that nobody accepts. The kernel completes the handshake by
  // itself, so the blocking connect below returns although accept has not been called.
  FullBacklog() {
    const vantrel::testing::net::Listener listener = vantrel::testing::net::ListenLoopback(0);
    if (!listener.ok()) ADD_FAILURE() << "cannot listen on loopback";
    listen_fd_ = listener.fd;
    port_ = listener.port;
    // One waiting connection fills a queue of length 0.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "cannot fill the queue";
  }
  ~FullBacklog() {
    close(filler_);
    close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Lets a test accept the waiting connection and so make room for the client's next attempt.
  int listen_fd() const { return listen_fd_; }

 private:
  int listen_fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

TEST(PlainURL, Parts) {
  struct Case {
    std::string url;
    std::string host, port, hostHeader, target;
  } cases[] = {
      {"http://h", "h", "80", "h", "/"},
      {"HTTP://Core.Svc:8080/a/b?c=1#frag", "Core.Svc", "8080", "Core.Svc:8080", "/a/b?c=1"},
      {"http://h:80/x", "h", "80", "h", "/x"},
      {"http://h:0081/", "h", "81", "h:81", "/"},
      {"http://h?x=1", "h", "80", "h", "/?x=1"},
      {"http://[::1]:81/x", "::1", "81", "[::1]:81", "/x"},
      {"http://[::1]/", "::1", "80", "[::1]", "/"},
  };
  for (const auto& c : cases) {
    auto u = ParsePlainURL(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  // Each URL breaks a rule of the parser. Ports 0 and 65536 lie just outside the range at either
  // end, "a:1:2" has a second colon without brackets, and the last one holds a "%" in the host.
  for (const char* other : {"https://h/", "ftp://h/", "http://user:pw@h/", "http://:80/", "http:///x", "http://h:0/",
                            "http://h:65536/", "http://h:8a/", "http://[::1/", "http://[::1]x/", "http://a:1:2/",
                            "http://[fe80::1%25eth0]:80/"}) {
    EXPECT_FALSE(ParsePlainURL(other).has_value()) << other;
  }
}

TEST(PlainHTTP, AnswerFramings) {
  struct Case {
    std::string name;
    std::string method;
    ScriptedServer::Reply reply;
    int want_status;
    std::string want_body;
    // Only the headers listed are compared. An empty value means that the header must be missing,
    // which shows that X-Interim from the 100 answer does not leak into the final one.
    std::vector<std::pair<std::string, std::string>> want_headers;
    bool kept;  // the connection is kept for the next request
  } cases[] = {
      {"length, repeated and folded headers", "GET",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-A: 1\r\nx-a:  2 \r\nX-F: a\r\n  b\r\n"
        "Content-Length: 2\r\n\r\n{}"},
       200, "{}", {{"content-type", "application/json"}, {"x-a", "1, 2"}, {"x-f", "a b"}}, true},
      {"chunks with extensions and trailers", "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\n"
        "Trailer-A: x\r\n\r\n"},
       200, "Wikipedia", {}, true},
      {"bare LF line ends", "GET", {"HTTP/1.1 200 OK\nContent-Length: 3\n\nabc"}, 200, "abc", {}, true},
      {"no length: up to the close", "GET", {"HTTP/1.1 200 OK\r\n\r\nhello", true}, 200, "hello", {}, false},
      {"coding other than chunked: up to the close", "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz", true}, 200, "zz", {}, false},
      {"interim answers are skipped", "POST",
       {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
        "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
       201, "", {{"x-interim", ""}}, true},
      {"HEAD has no body whatever its length", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, 200, "", {},
       true},
      {"204 has no body", "DELETE", {"HTTP/1.1 204 No Content\r\n\r\n"}, 204, "", {}, true},
      {"equal repeated lengths", "GET", {"HTTP/1.1 404 Not Found\r\nContent-Length: 2, 2\r\n\r\nno"}, 404, "no", {},
       true},
      {"Connection: close", "GET", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"}, 200, "x",
       {}, false},
      {"HTTP/1.0 closes unless asked", "GET", {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"}, 200, "x", {}, false},
      {"HTTP/1.0 keep-alive", "GET",
       {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx"}, 200, "x", {}, true},
      {"bytes after the answer", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1"}, 200, "x", {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case, so that the idle count at the end can only come from
    // this case's one connection.
    ScriptedServer server({c.reply});
    PlainHTTP http(4, 1024);
    Response resp;
    auto err = Send(http, c.method, server.url(), &resp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.StatusCode, c.want_status);
    EXPECT_EQ(resp.Body, c.want_body);
    for (const auto& [name, value] : c.want_headers) {
      auto it = resp.Header.find(name);
      if (value.empty()) {
        EXPECT_EQ(it, resp.Header.end()) << name;
      } else {
        // Fatal, because the next line dereferences the iterator.
        ASSERT_NE(it, resp.Header.end()) << name;
        EXPECT_EQ(it->second, value) << name;
      }
    }
    // A connection can serve again only when the answer's end is known without a close and nothing
    // follows it. In "bytes after the answer" the length is 1, so "HTTP/1.1" is left over after
    // "x" and the connection must go.
    EXPECT_EQ(http.IdleConnections(), c.kept ? 1u : 0u);
  }
}

// An answer cut off by the connection's end is a transport failure; one that breaks the
// protocol or the size limit is the answer's own fault.
TEST(PlainHTTP, BrokenAnswersAreErrors) {
  struct Case {
    std::string name;
    ScriptedServer::Reply reply;
    // A part of the expected message, searched for within the full text.
    std::string want;
    bool transport;
  } cases[] = {
      {"empty reply", {"", true}, "Empty reply from server", true},
      {"not HTTP", {"SSH-2.0-OpenSSH\r\n\r\n", true}, "not an HTTP/1.x status line", false},
      {"status below 100", {"HTTP/1.1 099 Odd\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", true}, "not an HTTP/1.x status line",
       false},
      {"switching protocols", {"HTTP/1.1 101 Switching Protocols\r\n\r\n"}, "101 Switching Protocols", false},
      {"head cut short", {"HTTP/1.1 200 OK\r\nContent-Le", true}, "in the middle of the answer's headers", true},
      {"body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", true},
       "transfer closed with 3 bytes remaining to read", true},
      {"chunks cut short", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true},
       "transfer closed with outstanding read data remaining", true},
      {"bad length", {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", true}, "Invalid Content-Length", false},
      {"unequal lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\nx", true}, "Invalid Content-Length",
       false},
      {"bad chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true},
       "Illegal or missing hexadecimal sequence", false},
      {"chunk without its line end", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n", true},
       "Malformed encoding found in chunked-encoding", false},
      {"length over the limit", {"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n"}, "answer body larger than 16 bytes",
       false},
      {"chunks over the limit",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n123456789\r\n0\r\n\r\n"},
       "answer body larger than 16 bytes", false},
      {"close-delimited over the limit", {"HTTP/1.1 200 OK\r\n\r\n" + std::string(17, 'x'), true},
       "answer body larger than 16 bytes", false},
      {"headers over the limit",
       {"HTTP/1.1 200 OK\r\nX-Big: " + std::string((size_t{1} << 20) + 10, 'h') + "\r\n\r\n", true},
       "answer headers larger than 1048576 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.reply});
    // The limit of 16 is passed by one byte in each body case: a declared length of 17, chunks of
    // 8 and 9, and 17 bytes up to the close. The declared length comes with no body and no close,
    // so it must be refused from the header alone.
    PlainHTTP http(4, 16);
    Response resp;
    auto err = Send(http, "GET", server.url(), &resp);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_EQ(errors::IsTransport(err), c.transport);
    // After a failure the place in the byte stream is unknown or the stream has ended, so a later
    // request must not get this connection.
    EXPECT_EQ(http.IdleConnections(), 0u);
    EXPECT_EQ(server.connections(), 1u) << "a fresh connection is not tried again";
  }
}

TEST(PlainHTTP, RequestAsSent) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  ScriptedServer server({{ok}, {ok}, {ok}});
  PlainHTTP http(4, 1024);
  Response resp;
  const std::string body = "{}";
  // The caller's Content-Length of 999 must not reach the wire: the expected text has 2, the size
  // of the body. X-Empty checks that a header with an empty value is still sent, as "X-Empty:".
  Headers json_headers{{"Content-Type", "application/json"}, {"X-Empty", ""}, {"Content-Length", "999"},
                       {"Authorization", "Bearer t"}};
  ASSERT_FALSE(Send(http, "POST", server.url("/flow/flowTask?a=1#f"), &resp, json_headers, &body));
  ASSERT_FALSE(Send(http, "GET", server.url("/core/x"), &resp));
  // A PUT without a body still announces Content-Length: 0, unlike the GET before it, and the
  // caller's User-Agent replaces the client's own instead of being added to it.
  ASSERT_FALSE(Send(http, "PUT", server.url("/core/x"), &resp, {{"Accept", "text/plain"}, {"User-Agent", "other"}}));

  auto reqs = server.requests();
  // Fatal, since the comparisons below index the list.
  ASSERT_EQ(reqs.size(), 3u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // Compares the whole request byte by byte, order included: the caller's headers are expected in
  // alphabetical order though Content-Type was given first, and the fragment "#f" is gone from the
  // target.
  EXPECT_EQ(reqs[0], "POST /flow/flowTask?a=1 HTTP/1.1\r\n" + host +
                         "User-Agent: vantrel-api-client\r\nAccept: application/json\r\nAuthorization: Bearer t\r\n"
                         "Content-Type: application/json\r\nX-Empty:\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(reqs[1], "GET /core/x HTTP/1.1\r\n" + host + "User-Agent: vantrel-api-client\r\n\r\n");
  EXPECT_EQ(reqs[2], "PUT /core/x HTTP/1.1\r\n" + host +
                         "Accept: text/plain\r\nUser-Agent: other\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(server.connections(), 1u) << "one kept-alive connection for all three";
}

TEST(PlainHTTP, ConnectionClosedWhileIdleIsReplacedOnce) {
  // The first answer says nothing of closing, but the server closes right after it: the
  // client keeps the connection and finds it closed on the next request.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ScriptedServer server({{ok, true}, {ok}});
  PlainHTTP http(4, 1024);
  Response resp;
  ASSERT_FALSE(Send(http, "GET", server.url(), &resp));
  ASSERT_EQ(http.IdleConnections(), 1u);
  std::this_thread::sleep_for(100ms);  // lets the close arrive, and makes the connection one to check
  const std::string body = "{}";
  // A POST makes the check strict. It is not repeated once a kept connection has failed after
  // taking it, as the next test shows, so success here depends on the close being noticed in time.
  auto err = Send(http, "POST", server.url(), &resp, {}, &body);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.Body, "ok");
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.requests().size(), 2u) << "the request reached the server once";
}

// A kept connection that the server closes after reading a request, without answering it:
// only a request that changes nothing is sent once more; a save may have been stored.
TEST(PlainHTTP, OnlyGetAndHeadAreSentAgainAfterAKeptConnectionFailed) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* method;
    bool succeeds;
    // The opening GET and the request under test make 2; a repeat on a fresh connection makes 3.
    size_t requests;  // reaching the server
  } cases[] = {{"GET", true, 3}, {"HEAD", true, 3}, {"POST", false, 2}, {"PUT", false, 2},
               {"PATCH", false, 2}, {"DELETE", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The same head without the two body bytes: a HEAD answer ends at the blank line, so "ok"
    // would be left over as stray bytes.
    const std::string head_ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    const std::string& answer = std::string(c.method) == "HEAD" ? head_ok : ok;
    // The first reply leaves a kept connection, the second closes it without a byte after the
    // request was read, and the third is used only if the client sends again.
    ScriptedServer server({{ok}, {"", true}, {answer}});
    PlainHTTP http(4, 1024);
    Response resp;
    ASSERT_FALSE(Send(http, "GET", server.url(), &resp));
    ASSERT_EQ(http.IdleConnections(), 1u);
    const std::string body = "{}";
    auto err = Send(http, c.method, server.url(), &resp, {}, &body);
    EXPECT_EQ(!err, c.succeeds) << (err ? err.message() : "no error");
    if (err) {
      EXPECT_NE(err.message().find("Empty reply from server"), std::string::npos) << err.message();
    }
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

// Bytes that arrive on an idle connection (a proxy's 408 on its idle time-out) are never read
// as the answer to the next request: the connection is not reused.
TEST(PlainHTTP, IdleConnectionThatSpokeIsNotReused) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ScriptedServer::Reply first{ok};
  first.unsolicited = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n";
  // The second answer has its own body, so neither the 408 nor a repeat of the first answer could
  // pass for it.
  ScriptedServer server({first, {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok2"}});
  PlainHTTP http(4, 1024);
  Response resp;
  ASSERT_FALSE(Send(http, "GET", server.url(), &resp));
  // Longer than the 30 ms the server waits before it sends the unasked bytes, so they are there
  // before the next request starts.
  std::this_thread::sleep_for(100ms);  // the 408 arrives meanwhile
  auto err = Send(http, "GET", server.url(), &resp);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.Body, "ok2");
  EXPECT_EQ(server.connections(), 2u);
}

// The time limit runs from the request's start: a connect that took a second leaves only
// the rest of the limit for the answer.
TEST(PlainHTTP, OneTimeLimitCoversConnectAndAnswer) {
  // The connect takes about 1 s and the answer another 1.2 s, 2.2 s together against a limit of
  // 1.5 s. Each step alone would fit, so only a limit shared by both makes the request fail.
  FullBacklog listener;
  std::thread server([&] {
    // By now the client's first SYN has been dropped, so the connect has to wait for the repeated
    // one.
    std::this_thread::sleep_for(300ms);
    // The queue hands out the filler connection first; the client's own is the one the next accept
    // waits for.
    close(accept4(listener.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC));  // room for the client's next SYN
    int fd = accept4(listener.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    (void)!recv(fd, buf, sizeof buf, 0);
    std::this_thread::sleep_for(1200ms);  // within the limit when counted from the connect
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)!send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(200ms);
    close(fd);
  });
  PlainHTTP http(4, 1024);
  Response resp;
  const auto started = std::chrono::steady_clock::now();
  auto err = Send(http, "GET", listener.url(), &resp, {}, nullptr, 1500ms);
  // Taken before the join, which also waits for the server thread's remaining sleeps and would
  // spoil the measurement.
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the first fatal assertion: returning from the test with a joinable thread would
  // terminate the process.
  server.join();
  ASSERT_TRUE(err) << "answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  EXPECT_LT(took, 2000ms);
}

// Cancelling the request's context ends a wait for the answer and a connect at once.
TEST(PlainHTTP, CancelledContextEndsTheRequestAtOnce) {
  // Covers the wait for an answer, while the listener below covers the connect, since nothing ever
  // accepts from its queue.
  ScriptedServer slow({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 3s}});
  FullBacklog connecting;
  for (const std::string& url : {slow.url(), connecting.url()}) {
    SCOPED_TRACE(url);
    PlainHTTP http(4, 1024);
    const context::Context ctx = context::Context::Background().WithCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
    Response resp;
    const auto started = std::chrono::steady_clock::now();
    auto err = Send(http, "GET", url, &resp, {}, nullptr, 10s, &ctx);
    canceller.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "context canceled");
    // Cancelling comes at 200 ms. The bound lies well under the server's 3 s delay and the 10 s
    // limit, so neither of those can be what ended the request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    // The answer to the cancelled request may still arrive, and on a reused connection it would be
    // taken for the next request's.
    EXPECT_EQ(http.IdleConnections(), 0u);
  }
}

TEST(PlainHTTP, TimeLimitsAndRefusedConnections) {
  // No answer within the limit.
  ScriptedServer slow({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 1s}});
  PlainHTTP http(4, 1024);
  Response resp;
  auto started = std::chrono::steady_clock::now();
  // The server answers after 1 s, so a limit of 300 ms runs out before the first byte, which is
  // why the message must report 0 bytes.
  auto err = Send(http, "GET", slow.url(), &resp, {}, nullptr, 300ms);
  ASSERT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_NE(err.message().find("Operation timed out after"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("with 0 bytes received"), std::string::npos) << err.message();
  EXPECT_TRUE(errors::IsTransport(err));
  EXPECT_EQ(http.IdleConnections(), 0u);

  // Nobody listening.
  int port;
  {
    // Borrows a port that was free a moment ago: the server goes away at the end of the block, and
    // a connect to its port is then refused.
    ScriptedServer gone({});
    port = gone.port();
  }
  err = Send(http, "GET", "http://127.0.0.1:" + std::to_string(port) + "/", &resp);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Failed to connect to 127.0.0.1 port " + std::to_string(port)), std::string::npos)
      << err.message();
  EXPECT_NE(err.message().find("Couldn't connect to server"), std::string::npos) << err.message();
  EXPECT_TRUE(errors::IsTransport(err));
}

TEST(PlainHTTP, IdleConnectionsAreBounded) {
  // Answers that take a while keep four requests in flight at once: four connections, of
  // which two are kept afterwards.
  const ScriptedServer::Reply ok{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 300ms};
  ScriptedServer server({ok, ok, ok, ok});
  PlainHTTP http(2, 1024);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // One for each thread, as Do writes the answer into it; only the client is shared.
      Response resp;
      if (Send(http, "GET", server.url(), &resp)) ++failures;
    });
  }
  // All threads must be done before the counts are read, and before the locals they captured by
  // reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.connections(), 4u);
  // Four connections come free, but the client was built to keep at most 2.
  EXPECT_EQ(http.IdleConnections(), 2u);
}

}  // namespace
}  // namespace vantrel::api
