#include "service/api/transport.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "service/api/deadline.h"
#include "service/api/http_rules.h"
#include "service/errors/errors.h"
#include "service/util/strings/strings.h"
#include "service/util/truststore/truststore.h"

namespace vantrel::api {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
// The TLS handshake of an https request, within its connect and whole-request limits.
constexpr curl_off_t kHandshakeTimeoutUs = 10'000'000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// The state the callbacks of one transfer write into.
struct Transfer {
  Response* resp;
  size_t maxBody;
  CURL* curl = nullptr;
  const context::Context* ctx = nullptr;
  bool too_large = false;
  bool cancelled = false;
  bool handshake_too_long = false;
  int socketErrno = 0;  // why the last socket() failed; curl itself does not keep it
};

// Called by curl while it waits, at least once a second: ends a transfer whose context was
// cancelled, and a TLS handshake that has run longer than its own limit.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx != nullptr && t->ctx->Cancelled()) {
    t->cancelled = true;
    return 1;
  }
  curl_off_t connected = 0, handshaken = 0, total = 0;
  curl_easy_getinfo(t->curl, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(t->curl, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  curl_easy_getinfo(t->curl, CURLINFO_TOTAL_TIME_T, &total);
  char* scheme = nullptr;
  curl_easy_getinfo(t->curl, CURLINFO_SCHEME, &scheme);
  const bool tls = scheme != nullptr && (std::string_view(scheme) == "HTTPS" || std::string_view(scheme) == "https");
  if (tls && connected > 0 && handshaken == 0 && total - connected > kHandshakeTimeoutUs) {
    t->handshake_too_long = true;
    return 1;
  }
  return 0;
}

// Opens curl's sockets as curl would, keeping the reason when there is none to be had (no
// descriptor left): curl reports only "Couldn't connect to server" then.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  curl_socket_t s = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (s == CURL_SOCKET_BAD) t->socketErrno = errno;
  return s;
}

// A request body handed to curl piece by piece. curl cannot rewind it: when a kept connection
// dies after the whole request went out and before any answer byte came, curl would otherwise
// send the request again on a fresh connection ("Connection died, retrying a fresh connect").
// Without a way back to the body's start it fails the transfer instead (CURLE_SEND_FAIL_REWIND),
// so a save that the server may have stored is never stored twice.
struct Upload {
  const char* data;
  size_t left;
};

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, u->left);
  std::memcpy(buffer, u->data, n);
  u->data += n;
  u->left -= n;
  return n;
}

int RefuseSeek(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

// True for the codes of a transfer that failed on the way: the name, the connection, the
// tunnel or the TLS handshake could not be made, the time ran out, or the exchange was cut
// off. Not for answers that broke the protocol, refused certificates, or our own limits.
bool TransportCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->resp->Body.size() + n > t->maxBody) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->resp->Body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 1xx answers): only the last answer's headers count.
    t->resp->Header.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name;
  for (char c : line.substr(0, colon)) name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string value = strings::TrimSpace(line.substr(colon + 1));
  auto [it, inserted] = t->resp->Header.emplace(name, value);
  if (!inserted) it->second.append(", ").append(value);
  return n;
}

// The header lines curl sends: the map's entries, plus the lines that keep curl from adding
// its own Accept, Expect and form Content-Type. Accept follows a JSON Content-Type.
errors::Error BuildHeaderLines(const Headers& headers, HeaderList* lines) {
  bool ok = true;
  for (const auto& [name, value] : headers) {
    if (IsFramingHeader(name)) continue;
    // "Name;" is curl's way of sending a header with an empty value.
    ok = ok && lines->Add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (FindHeaderFold(headers, "Content-Type") == nullptr) ok = ok && lines->Add("Content-Type:");
  if (FindHeaderFold(headers, "Accept") == nullptr) {
    const std::string* accept = ImpliedAccept(headers);
    ok = ok && lines->Add(accept != nullptr ? "Accept: " + *accept : std::string("Accept:"));
  }
  ok = ok && lines->Add("Expect:");
  if (!ok) return errors::New("api: out of memory building request headers");
  return {};
}

}  // namespace

Transport::Transport(TransportOptions opts)
    : opts_(opts), plain_(opts.maxIdleHandles, opts.maxBodyBytes) {}

Transport::~Transport() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Handle h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
  idle_.clear();
}

Transport::Handle Transport::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      Handle h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  // Here and not at construction: libcurl is loaded by its first call (service/util/curlload),
  // and a worker whose calls all go the plain way never needs it.
  GlobalInit();
  return curl_easy_init();
}

void Transport::Release(Handle h) {
  if (opts_.reuseConnections) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < opts_.maxIdleHandles) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

errors::Error Transport::Do(const HTTPRequest& req, Response* resp) {
  *resp = Response{};
  static const Headers kNoHeaders;
  const Headers& headers = req.headers != nullptr ? *req.headers : kNoHeaders;
  if (auto err = CheckHeaders(headers)) return err;
  for (unsigned char c : req.url) {
    if (c <= 0x20 || c == 0x7F) return errors::New("api: refused a URL holding a space or control character");
  }
  if (req.ctx != nullptr && req.ctx->Done()) return errors::New(fmt::format("{} {}: {}", req.method, req.url, req.ctx->ErrText()));
  if (opts_.reuseConnections && !ProxyInEnvironment()) {
    if (auto url = ParsePlainURL(req.url)) {
      auto err = plain_.Do(req, *url, resp);
      if (!err) return {};
      // The reason keeps what it says of itself (a transport failure or not).
      return errors::Prefix(fmt::format("{} {}", req.method, req.url), err);
    }
  }
  HeaderList lines;
  if (auto err = BuildHeaderLines(headers, &lines)) return err;

  CURL* curl = static_cast<CURL*>(Acquire());
  if (curl == nullptr) return errors::New("api: cannot create an HTTP handle");
  // Options are set afresh for every request; the handle keeps only its open connections.
  curl_easy_reset(curl);

  Transfer transfer{resp, opts_.maxBodyBytes, curl, req.ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string method(req.method);
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Paths are escaped by the caller; curl must not resolve dot segments on its own.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // kUserAgent views a literal, so its data ends with a NUL as curl needs.
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent.data());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.list);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  // Name resolution, connecting and the TLS handshake; the whole-request limit below covers them too.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  if (req.timeout.count() > 0) {
    auto ms = std::min<std::chrono::milliseconds::rep>(req.timeout.count(), std::numeric_limits<long>::max());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (!opts_.reuseConnections) {
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }

  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  Upload upload{nullptr, 0};
  if (SendsBody(req)) {
    // Without data, POST, PUT and PATCH still say Content-Length: 0. CURLOPT_POST with the
    // method named above sends any method with this body.
    if (req.body != nullptr) upload = Upload{req.body->data(), req.body->size()};
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.left));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, RefuseSeek);
  }
  // A request that may change something and has no body byte to rewind would still be sent
  // again after a kept connection died under it: it gets a connection of its own, which curl
  // never retries. Saves carry a body and keep their connections.
  if (!Idempotent(req) && upload.left == 0) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  // One trust store for every TLS connection of the service: SSL_CERT_FILE and SSL_CERT_DIR
  // when either is set, else the system's.
  const truststore::Store trust = truststore::FromEnvironment();
  if (trust.FromEnvironment()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str());
  }

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  long osErrno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  resp->StatusCode = static_cast<int>(status);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  Release(curl);

  if (code == CURLE_OK) return {};
  bool transport = false;
  std::string reason;
  if (transfer.too_large) {
    reason = fmt::format("answer body larger than {} bytes", opts_.maxBodyBytes);
  } else if (transfer.cancelled) {
    reason = req.ctx->ErrText();
  } else if (transfer.handshake_too_long) {
    reason = fmt::format("SSL connection timeout after {} milliseconds", kHandshakeTimeoutUs / 1000);
    transport = true;
  } else if (code == CURLE_SEND_FAIL_REWIND) {
    // The connection closed under the request before an answer came (see Upload).
    reason = "Empty reply from server";
    transport = true;
  } else {
    transport = TransportCode(code);
    reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    // "Couldn't connect to server" alone hides why: no descriptor left, no route, refused.
    // A failed socket() leaves curl's own errno as the last transfer left it.
    const int cause = transfer.socketErrno != 0 ? transfer.socketErrno : static_cast<int>(osErrno);
    if (code == CURLE_COULDNT_CONNECT && cause != 0) reason += " (" + wire::ErrnoText(cause) + ")";
  }
  return errors::Error::Make(fmt::format("{} {}: {}", method, req.url, reason),
                             transport ? errors::Kind::kTransport : errors::Kind::kPlain);
}

}  // namespace vantrel::api
