// The rules every request keeps, whichever way it leaves: the own client for http://, libcurl
// for https://, through a proxy, and https tunnelled through a proxy. One table of cases runs
// over every path against one loopback fake that plays the server (or the proxy) itself.

#include "service/api/transport.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/net/connection_server.h"
#include "testing/net/loopback.h"
#include "testing/net/pki.h"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable (or unsets it, for nullopt) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

enum class Path { kOwnClient, kTls, kProxy, kTlsThroughProxy };

const char* PathName(Path p) {
  switch (p) {
    case Path::kOwnClient: return "own client, http";
    case Path::kTls: return "libcurl, https";
    case Path::kProxy: return "libcurl, http through a proxy";
    case Path::kTlsThroughProxy: return "libcurl, https through a proxy";
  }
  return "?";
}

// One connection's bytes, plain or TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  void StartTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) ERR_clear_error();
  }
  ssize_t Read(char* buf, size_t n) {
    if (ssl_ == nullptr) return recv(fd_, buf, n, 0);
    int got = SSL_read(ssl_, buf, static_cast<int>(n));
    if (got <= 0) ERR_clear_error();
    return got;
  }
  bool Write(const std::string& bytes) {
    if (ssl_ == nullptr) return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Plays the platform (or, for the proxy paths, the proxy in front of it). The first request on
// each connection is answered and the connection kept; every later one is read whole and the
// connection closed without a byte of answer, as a server that dies after taking a request
// (or closes an idle connection just as the request arrives) does. It counts each request by
// its method and target. A few targets meet a fault of their own at once: /close is closed
// without an answer, /hold is never answered, /big gets a 64-byte body, /garbage an answer
// that is not HTTP; a tunnel asked for to port 8 is refused with 502, as a proxy that cannot
// reach the platform refuses it.
class DroppingServer {
 public:
  DroppingServer(Path path, const vantrel::testing::net::TestPki& pki)
      : path_(path), ctx_(TlsContext(path, pki)), server_(64, [this](int fd) { Serve(fd); }) {
    if (!server_.ok()) ADD_FAILURE() << "cannot listen on loopback";
  }

  int port() const { return server_.port(); }
  // How often a request with this method and target arrived.
  int Received(const std::string& method, const std::string& target) {
    std::lock_guard<std::mutex> lock(mu_);
    return received_[method + " " + target];
  }

 private:
  struct FreeContext {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  using Context = std::unique_ptr<SSL_CTX, FreeContext>;

  // The server side of TLS for the paths that speak it; null for the others.
  static Context TlsContext(Path path, const vantrel::testing::net::TestPki& pki) {
    if (path == Path::kOwnClient || path == Path::kProxy) return nullptr;
    Context ctx(SSL_CTX_new(TLS_server_method()));
    if (SSL_CTX_use_certificate_file(ctx.get(), pki.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), pki.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "cannot load the test certificate";
    }
    return ctx;
  }

  // Reads one request (its head and a Content-Length body); false at the connection's end.
  static bool ReadRequest(Conn& conn, std::string* pending, std::string* head) {
    while (true) {
      size_t end = pending->find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        std::string lower = pending->substr(0, end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
          length = std::stoul(lower.substr(cl + 17));
        }
        if (pending->size() >= end + 4 + length) {
          *head = pending->substr(0, end);
          pending->erase(0, end + 4 + length);
          return true;
        }
      }
      char buf[4096];
      ssize_t n = conn.Read(buf, sizeof buf);
      if (n <= 0) return false;
      pending->append(buf, static_cast<size_t>(n));
    }
  }

  void Serve(int fd) {
    Conn conn(fd, nullptr);
    std::string pending, head;
    if (path_ == Path::kTls) conn.StartTls(ctx_.get());
    if (path_ == Path::kTlsThroughProxy) {
      // The tunnel: CONNECT answered, then TLS with the platform inside it.
      if (ReadRequest(conn, &pending, &head) && head.rfind("CONNECT 127.0.0.1:8 ", 0) == 0) {
        conn.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      if (head.rfind("CONNECT ", 0) == 0 && conn.Write("HTTP/1.1 200 Connection established\r\n\r\n")) {
        conn.StartTls(ctx_.get());
      } else {
        pending.clear();
      }
    }
    for (int n = 0; ReadRequest(conn, &pending, &head); ++n) {
      // "POST /x HTTP/1.1", or the absolute form a proxy is sent: "POST http://h:1/x HTTP/1.1".
      const std::string line = head.substr(0, head.find("\r\n"));
      const std::string method = line.substr(0, line.find(' '));
      std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
      if (auto scheme = target.find("://"); scheme != std::string::npos) target = target.substr(target.find('/', scheme + 3));
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++received_[method + " " + target];
      }
      if (n > 0 || target == "/close") break;  // taken, and the connection closed without an answer
      if (target == "/hold") {
        char buf[256];
        while (conn.Read(buf, sizeof buf) > 0) {
        }
        break;
      }
      if (target == "/big") {
        conn.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'x'));
        continue;
      }
      if (target == "/garbage") {
        conn.Write("SSH-2.0-OpenSSH\r\n\r\n");
        break;
      }
      const std::string body = method == "HEAD" ? "" : "ok";
      if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n" + body)) break;
    }
  }

  const Path path_;
  const Context ctx_;
  std::mutex mu_;
  std::map<std::string, int> received_;  // guarded by mu_
  vantrel::testing::net::ConnectionServer server_;  // last: its threads use the members above
};

// The environment that sends requests down one path to the fake on port, and the URL of target.
struct PathSetup {
  PathSetup(Path path, int port, const vantrel::testing::net::TestPki& pki)
      : cert_file("SSL_CERT_FILE", path == Path::kTls || path == Path::kTlsThroughProxy ? std::optional(pki.caFile)
                                                                                          : std::nullopt),
        http_proxy("http_proxy", path == Path::kProxy ? std::optional(Proxy(port)) : std::nullopt),
        https_proxy("https_proxy", path == Path::kTlsThroughProxy ? std::optional(Proxy(port)) : std::nullopt),
        all_proxy("all_proxy", std::nullopt),
        all_proxy_upper("ALL_PROXY", std::nullopt),
        no_proxy("no_proxy", path == Path::kOwnClient || path == Path::kTls ? std::optional<std::string>("127.0.0.1")
                                                                            : std::nullopt),
        no_proxy_upper("NO_PROXY", std::nullopt) {
    // Through a proxy, the platform's own address is never dialled: only the proxy's is.
    const std::string authority = path == Path::kProxy || path == Path::kTlsThroughProxy
                                      ? "127.0.0.1:9"
                                      : "127.0.0.1:" + std::to_string(port);
    const bool tls = path == Path::kTls || path == Path::kTlsThroughProxy;
    base = std::string(tls ? "https://" : "http://") + authority;
  }
  static std::string Proxy(int port) { return "http://127.0.0.1:" + std::to_string(port); }

  ScopedEnv cert_file, http_proxy, https_proxy, all_proxy, all_proxy_upper, no_proxy, no_proxy_upper;
  std::string base;
};

errors::Error Send(Transport& transport, const std::string& method, const std::string& url, const std::string* body,
                   Response* resp, std::chrono::milliseconds timeout = 5s) {
  static const Headers kHeaders{{"Content-Type", "application/json"}};
  HTTPRequest req{method, url, &kHeaders, body, timeout, nullptr};
  return transport.Do(req, resp);
}

// A request that may change something reaches the server at most once: when the kept
// connection it went out on closes before any answer byte, it fails instead of going out
// again on a fresh connection. GET and HEAD may go out again, and then succeed.
TEST(TransportContract, ARequestThatChangesSomethingIsNeverSentTwice) {
  vantrel::testing::net::TestPki pki;
  ASSERT_TRUE(pki.ok());
  const std::string save = R"({"id":"42"})";
  const std::string empty;
  struct Case {
    const char* method;
    const std::string* body;
  } cases[] = {
      {"GET", nullptr},  {"HEAD", nullptr},   {"POST", &save},     {"PUT", &save},     {"PATCH", &save},
      {"DELETE", nullptr}, {"DELETE", &save}, {"POST", nullptr},   {"POST", &empty},
  };
  for (Path path : {Path::kOwnClient, Path::kTls, Path::kProxy, Path::kTlsThroughProxy}) {
    for (const Case& c : cases) {
      const std::string name = std::string(PathName(path)) + ": " + c.method + (c.body == nullptr ? "" : " with a body");
      SCOPED_TRACE(name);
      DroppingServer server(path, pki);
      PathSetup setup(path, server.port(), pki);
      Transport transport(TransportOptions{});
      Response resp;
      // The first request leaves a kept connection behind.
      auto warm = Send(transport, "GET", setup.base + "/warm", nullptr, &resp);
      ASSERT_FALSE(warm) << warm.message();
      ASSERT_EQ(server.Received("GET", "/warm"), 1);

      auto err = Send(transport, c.method, setup.base + "/x", c.body, &resp);
      const bool idempotent = std::string(c.method) == "GET" || std::string(c.method) == "HEAD";
      if (idempotent) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(server.Received(c.method, "/x"), 2) << "sent again on a fresh connection";
        continue;
      }
      EXPECT_EQ(server.Received(c.method, "/x"), 1);
      if (c.body != nullptr && !c.body->empty()) {
        // A save keeps its kept connection (no fresh connection and handshake per save), so it
        // met the closing one and fails with the cause named.
        ASSERT_TRUE(err);
        EXPECT_NE(err.message().find("Empty reply from server"), std::string::npos) << err.message();
      } else if (err) {
        EXPECT_NE(err.message().find("Empty reply from server"), std::string::npos) << err.message();
      }
    }
  }
}

// A failure on the way (nobody listening, no answer in time, the connection closed before the
// answer, a proxy that cannot reach the platform) is a transport failure on every path; an
// answer that is too large or not HTTP is the answer's own fault.
TEST(TransportContract, TransportFailuresAreMarkedOnEveryPath) {
  vantrel::testing::net::TestPki pki;
  ASSERT_TRUE(pki.ok());
  struct Case {
    const char* name;
    std::string target;
    bool transport;
    bool refused = false;                 // the platform, or the proxy, is dialled on port 9, where nobody listens
    std::optional<Path> only = {};        // the one path that has this fault
    std::string authority = {};           // for the platform in place of the path's own
  } cases[] = {
      {"nobody listening", "/x", true, true},
      {"no answer in time", "/hold", true},
      {"closed before the answer", "/close", true},
      {"the proxy cannot reach the platform", "/x", true, false, Path::kTlsThroughProxy, "127.0.0.1:8"},
      {"answer over the size limit", "/big", false},
      {"answer that is not HTTP", "/garbage", false},
  };
  for (Path path : {Path::kOwnClient, Path::kTls, Path::kProxy, Path::kTlsThroughProxy}) {
    for (const Case& c : cases) {
      if (c.only && *c.only != path) continue;
      SCOPED_TRACE(std::string(PathName(path)) + ": " + c.name);
      DroppingServer server(path, pki);
      PathSetup setup(path, c.refused ? 9 : server.port(), pki);
      std::string base = setup.base;
      if (!c.authority.empty()) base = base.substr(0, base.find("://") + 3) + c.authority;
      TransportOptions opts;
      opts.maxBodyBytes = 16;
      Transport transport(opts);
      Response resp;
      auto err = Send(transport, "GET", base + c.target, nullptr, &resp, 500ms);
      ASSERT_TRUE(err);
      EXPECT_EQ(errors::IsTransport(err), c.transport) << err.message();
    }
  }
}

// The platform's HTTPS trusts what the gateway's channel trusts: SSL_CERT_FILE or SSL_CERT_DIR
// when set, else the system's store.
TEST(TransportContract, HttpsTrustsTheServicesOneStore) {
  vantrel::testing::net::TestPki pki;
  ASSERT_TRUE(pki.ok());
  // A folder as OpenSSL reads one: certificates under their subject hash.
  const std::string dir = pki.File("certs");
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && cp '" + pki.caFile + "' '" + dir +
                         "/' && openssl rehash '" + dir + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  struct Case {
    const char* name;
    std::optional<std::string> file, dir;
    bool trusted;
  } cases[] = {
      {"system store", std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE", pki.caFile, std::nullopt, true},
      {"SSL_CERT_FILE of another CA", pki.otherCaFile, std::nullopt, false},
      {"SSL_CERT_DIR", std::nullopt, dir, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DroppingServer server(Path::kTls, pki);
    ScopedEnv file("SSL_CERT_FILE", c.file), folder("SSL_CERT_DIR", c.dir), no_proxy("no_proxy", "127.0.0.1");
    Transport transport(TransportOptions{});
    Response resp;
    auto err = Send(transport, "GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/x", nullptr, &resp);
    EXPECT_EQ(!err, c.trusted) << (err ? err.message() : "trusted");
    if (err) {
      EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
    }
  }
}

// With every descriptor taken, a request fails with the cause named, on both ways out.
TEST(TransportContract, AFailedConnectNamesItsCause) {
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "libcurl" : "own client");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // In a child, so that the descriptors it uses up are nobody else's.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(out[0]);
      // Port 9 refuses; a proxy there sends the request down libcurl's way.
      ScopedEnv http_proxy("http_proxy", proxy ? std::optional<std::string>("http://127.0.0.1:9") : std::nullopt);
      ScopedEnv no_proxy("no_proxy", std::nullopt);
      Transport transport(TransportOptions{});
      Response resp;
      // Refused while descriptors are left (and libcurl is loaded by it).
      auto refused = Send(transport, "GET", "http://127.0.0.1:9/", nullptr, &resp);
      rlimit few{64, 64};
      (void)getrlimit(RLIMIT_NOFILE, &few);
      few.rlim_cur = 64;
      (void)setrlimit(RLIMIT_NOFILE, &few);
      while (dup(out[1]) >= 0) {
      }
      auto err = Send(transport, "GET", "http://127.0.0.1:9/", nullptr, &resp);
      const std::string text = (refused ? refused.message() : "no error") + "\n" + (err ? err.message() : "no error");
      ssize_t written = write(out[1], text.data(), text.size());
      _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string refused = text.substr(0, text.find('\n'));
    const std::string exhausted = text.substr(text.find('\n') + 1);
    EXPECT_NE(refused.find("(Connection refused)"), std::string::npos) << refused;
    EXPECT_NE(exhausted.find("(Too many open files)"), std::string::npos) << exhausted;
  }
}

}  // namespace
}  // namespace vantrel::api
