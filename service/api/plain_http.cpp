#include "service/api/plain_http.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "service/api/http_rules.h"
#include "service/errors/errors.h"

namespace api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(30);
// An idle connection older than this is closed instead of reused (libcurl's default).
constexpr auto kMaxIdleAge = std::chrono::seconds(118);
// Status lines and headers of one answer, 1xx answers included.
constexpr size_t kMaxHeadBytes = size_t{1} << 20;
// A chunk-size line with its extensions.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kReadChunk = 16384;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string ErrnoText(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
}

// True when the comma-separated list holds token (any letter case).
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The last item of a comma-separated list, without surrounding blanks.
std::string_view LastToken(std::string_view list) {
  size_t comma = list.rfind(',');
  std::string_view item = comma == std::string_view::npos ? list : list.substr(comma + 1);
  while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
  return item;
}

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : start_(Clock::now()), limited_(limit.count() > 0) {
    if (limited_) end_ = start_ + limit;
  }
  bool limited() const { return limited_; }
  Clock::time_point end() const { return limited_ ? end_ : Clock::time_point::max(); }
  long ElapsedMs() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }
  // Milliseconds left, rounded up; 0 once the time is up. Only for a limited deadline.
  long RemainingMs() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<long>(left) : 0;
  }

 private:
  Clock::time_point start_;
  Clock::time_point end_{};
  bool limited_;
};

std::string TimedOut(const Deadline& dl, size_t received) {
  return fmt::format("Operation timed out after {} milliseconds with {} bytes received", dl.ElapsedMs(), received);
}

// Sets the socket's send and receive time-outs; 0 means none. Kept on the connection so that
// a request with the usual limit makes no system call for it.
bool SetSocketTimeout(int fd, long* current_ms, long ms) {
  if (*current_ms == ms) return true;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return false;
  *current_ms = ms;
  return true;
}

std::string RequestHead(const HTTPRequest& req, const PlainURL& url, const Headers& headers) {
  std::string head;
  head.reserve(256);
  head.append(req.method).append(" ").append(url.target).append(" HTTP/1.1\r\n");
  if (FindHeaderFold(headers, "Host") == nullptr) head.append("Host: ").append(url.host_header).append("\r\n");
  if (FindHeaderFold(headers, "User-Agent") == nullptr) head.append("User-Agent: vantrel-api-client\r\n");
  const std::string* content_type = FindHeaderFold(headers, "Content-Type");
  if (FindHeaderFold(headers, "Accept") == nullptr && content_type != nullptr && IsJSONContentType(*content_type)) {
    head.append("Accept: ").append(*content_type).append("\r\n");
  }
  for (const auto& [name, value] : headers) {
    // The body's framing is this client's own: a caller's length or coding would contradict it.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    head.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (SendsBody(req)) {
    head.append("Content-Length: ").append(std::to_string(req.body != nullptr ? req.body->size() : 0)).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

errors::Error Connect(const PlainURL& url, const Deadline& dl, int* fd_out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return errors::New("Could not resolve host: " + url.host);
  }
  const Clock::time_point connect_end = std::min(dl.end(), Clock::now() + kConnectTimeout);
  bool timed_out = false;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0 && !timed_out; ai = ai->ai_next) {
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) continue;
    int rc = connect(s, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(connect_end - Clock::now()).count();
        if (left <= 0) {
          timed_out = true;
          break;
        }
        int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;  // the loop's own clock decides
        int soerr = 0;
        socklen_t len = sizeof soerr;
        rc = (n > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) ? 0 : -1;
        break;
      }
      if (timed_out) rc = -1;
    }
    if (rc == 0) {
      int flags = fcntl(s, F_GETFL);
      int one = 1;
      if (flags >= 0 && fcntl(s, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
          setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) {
        fd = s;
        break;
      }
    }
    close(s);
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    *fd_out = fd;
    return {};
  }
  if (timed_out) return errors::New(fmt::format("Connection timed out after {} milliseconds", dl.ElapsedMs()));
  return errors::New(fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server", url.host,
                                 url.port, dl.ElapsedMs()));
}

// What became of one request on one connection.
struct Outcome {
  errors::Error err;
  bool reusable = false;  // the answer was read whole and the connection may carry another
  bool stale = false;     // the connection was found closed before any byte of the answer came
};

// Reads the answer from the socket into a buffer that the parser consumes from pos.
class Reader {
 public:
  enum class Got { kData, kClosed, kFailed };

  // buffer is only storage: its size is grown as needed and never shrunk here, so that no
  // read pays for clearing bytes the socket is about to overwrite; len_ counts what is held.
  Reader(int fd, long* timeout_ms, std::string* buffer, const Deadline& dl)
      : fd_(fd), timeout_ms_(timeout_ms), buf_(*buffer), dl_(dl) {}

  // Receives what the socket holds, waiting for it within the deadline. kFailed sets error().
  Got Fill() {
    if (pos_ == len_) {
      pos_ = len_ = 0;
    } else if (pos_ >= kReadChunk) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    // The first read of a request waits up to the whole limit; later ones only for what is left.
    if (dl_.limited() && received_ > 0) {
      long left = dl_.RemainingMs();
      if (left == 0 || !SetSocketTimeout(fd_, timeout_ms_, left)) return Fail(TimedOut(dl_, received_), true);
    }
    if (buf_.size() < len_ + kReadChunk) buf_.resize(len_ + kReadChunk);
    ssize_t n;
    do {
      n = recv(fd_, buf_.data() + len_, kReadChunk, 0);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    if (n > 0) {
      len_ += static_cast<size_t>(n);
      received_ += static_cast<size_t>(n);
      return Got::kData;
    }
    if (n == 0) return Got::kClosed;
    if (err == EAGAIN || err == EWOULDBLOCK) return Fail(TimedOut(dl_, received_), true);
    return Fail("Recv failure: " + ErrnoText(err), false);
  }

  std::string_view Available() const { return std::string_view(buf_.data() + pos_, len_ - pos_); }
  void Consume(size_t n) { pos_ += n; }
  size_t received() const { return received_; }
  const std::string& error() const { return error_; }
  bool timed_out() const { return timed_out_; }

 private:
  Got Fail(std::string text, bool timed_out) {
    error_ = std::move(text);
    timed_out_ = timed_out;
    return Got::kFailed;
  }

  int fd_;
  long* timeout_ms_;
  std::string& buf_;
  const Deadline& dl_;
  size_t len_ = 0;
  size_t pos_ = 0;
  size_t received_ = 0;
  std::string error_;
  bool timed_out_ = false;
};

// Parses one answer from a Reader.
class AnswerParser {
 public:
  AnswerParser(Reader& r, bool head_request, size_t max_body, Response* resp)
      : r_(r), head_request_(head_request), max_body_(max_body), resp_(resp) {}

  // Reads the whole answer. On success keep_alive() tells whether the connection may be reused.
  errors::Error Read() {
    while (true) {
      if (auto err = ReadHead()) return err;
      if (resp_->StatusCode == 101) return errors::New("Unsupported answer: 101 Switching Protocols");
      // Other 1xx answers are interim: the final one follows.
      if (resp_->StatusCode >= 200) break;
    }
    return ReadBody();
  }

  bool keep_alive() const { return keep_alive_; }
  // True when the connection ended before the first byte of the answer arrived.
  bool nothing_received() const { return r_.received() == 0; }

 private:
  // Waits for more bytes; the error says what ended the answer early.
  errors::Error More(std::string_view closed_text) {
    switch (r_.Fill()) {
      case Reader::Got::kData:
        return {};
      case Reader::Got::kClosed:
        return errors::New(r_.received() == 0 ? std::string("Empty reply from server") : std::string(closed_text));
      case Reader::Got::kFailed:
        break;
    }
    return errors::New(r_.error());
  }

  // The next line (up to LF, a CR before it dropped) of at most limit bytes.
  errors::Error Line(size_t limit, std::string_view too_long, std::string_view closed_text, std::string* line) {
    size_t scanned = 0;
    while (true) {
      std::string_view avail = r_.Available();
      size_t lf = avail.find('\n', scanned);
      if (lf != std::string_view::npos) {
        std::string_view text = avail.substr(0, lf);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        line->assign(text);
        r_.Consume(lf + 1);
        return {};
      }
      if (avail.size() > limit) return errors::New(std::string(too_long));
      scanned = avail.size();
      if (auto err = More(closed_text)) return err;
    }
  }

  errors::Error ReadHead() {
    const std::string too_long = fmt::format("answer headers larger than {} bytes", kMaxHeadBytes);
    constexpr std::string_view kClosed = "Connection closed in the middle of the answer's headers";
    std::string line;
    if (auto err = HeadLine(too_long, kClosed, &line)) return err;
    // "HTTP/1.x SSS reason"
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || (line[7] != '0' && line[7] != '1') ||
        line[8] != ' ' || !std::isdigit(static_cast<unsigned char>(line[9])) ||
        !std::isdigit(static_cast<unsigned char>(line[10])) || !std::isdigit(static_cast<unsigned char>(line[11])) ||
        (line.size() > 12 && line[12] != ' ')) {
      return errors::New("Unsupported answer: not an HTTP/1.x status line");
    }
    http10_ = line[7] == '0';
    resp_->StatusCode = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    resp_->Header.clear();
    std::string* last = nullptr;
    while (true) {
      if (auto err = HeadLine(too_long, kClosed, &line)) return err;
      if (line.empty()) return {};
      if ((line[0] == ' ' || line[0] == '\t') && last != nullptr) {
        // A folded line continues the header before it.
        last->append(" ").append(TrimSpace(line));
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = Lower(c);
      std::string value = TrimSpace(std::string_view(line).substr(colon + 1));
      auto [it, inserted] = resp_->Header.emplace(std::move(name), value);
      if (!inserted) it->second.append(", ").append(value);
      last = &it->second;
    }
  }

  errors::Error HeadLine(const std::string& too_long, std::string_view closed, std::string* line) {
    if (head_bytes_ >= kMaxHeadBytes) return errors::New(too_long);
    if (auto err = Line(kMaxHeadBytes - head_bytes_, too_long, closed, line)) return err;
    head_bytes_ += line->size() + 1;
    return {};
  }

  const std::string* Header(const char* name) const {
    auto it = resp_->Header.find(name);
    return it == resp_->Header.end() ? nullptr : &it->second;
  }

  errors::Error TooLarge() const { return errors::New(fmt::format("answer body larger than {} bytes", max_body_)); }

  errors::Error ReadBody() {
    const std::string* connection = Header("connection");
    keep_alive_ = http10_ ? (connection != nullptr && HasToken(*connection, "keep-alive"))
                          : (connection == nullptr || !HasToken(*connection, "close"));
    const int status = resp_->StatusCode;
    if (head_request_ || status == 204 || status == 304) return {};
    if (const std::string* coding = Header("transfer-encoding")) {
      if (EqualFold(LastToken(*coding), "chunked")) return ReadChunked();
      keep_alive_ = false;
      return ReadUntilClose();
    }
    if (const std::string* length = Header("content-length")) {
      // Repeated headers arrive joined; equal repeats are allowed, as libcurl allows them.
      std::string_view first = length->substr(0, length->find(','));
      uint64_t n = 0;
      std::string_view digits = TrimBlanks(first);
      if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return errors::New("Invalid Content-Length: value in the answer");
      }
      for (char c : digits) n = n * 10 + static_cast<uint64_t>(c - '0');
      for (std::string_view rest = *length; !rest.empty();) {
        size_t comma = rest.find(',');
        if (TrimBlanks(rest.substr(0, comma)) != digits) return errors::New("Invalid Content-Length: value in the answer");
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (n > max_body_) return TooLarge();
      return ReadExactly(static_cast<size_t>(n));
    }
    keep_alive_ = false;
    return ReadUntilClose();
  }

  static std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  // Appends n bytes of the body.
  errors::Error TakeBody(size_t n, std::string_view closed_text) {
    while (n > 0) {
      std::string_view avail = r_.Available();
      if (avail.empty()) {
        if (auto err = More(closed_text)) return err;
        continue;
      }
      size_t take = std::min(n, avail.size());
      resp_->Body.append(avail.substr(0, take));
      r_.Consume(take);
      n -= take;
    }
    return {};
  }

  errors::Error ReadExactly(size_t n) {
    // A length the server states is not trusted with memory before the bytes come.
    resp_->Body.reserve(std::min(n, kMaxHeadBytes));
    while (n > 0) {
      std::string_view avail = r_.Available();
      if (avail.empty()) {
        if (auto err = More(fmt::format("transfer closed with {} bytes remaining to read", n))) return err;
        continue;
      }
      size_t take = std::min(n, avail.size());
      resp_->Body.append(avail.substr(0, take));
      r_.Consume(take);
      n -= take;
    }
    return {};
  }

  errors::Error ReadChunked() {
    constexpr std::string_view kClosed = "transfer closed with outstanding read data remaining";
    constexpr std::string_view kBadSize = "Illegal or missing hexadecimal sequence in chunked-encoding";
    std::string line;
    while (true) {
      if (auto err = Line(kMaxChunkLine, kBadSize, kClosed, &line)) return err;
      std::string_view size_text = TrimBlanks(std::string_view(line).substr(0, line.find(';')));
      if (size_text.empty() || size_text.size() > 15 ||
          size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return errors::New(std::string(kBadSize));
      }
      const uint64_t size = std::strtoull(std::string(size_text).c_str(), nullptr, 16);
      if (size == 0) break;
      if (size > max_body_ - resp_->Body.size()) return TooLarge();
      if (auto err = TakeBody(static_cast<size_t>(size), kClosed)) return err;
      if (auto err = Line(kMaxChunkLine, kBadSize, kClosed, &line)) return err;
      if (!line.empty()) return errors::New("Malformed encoding found in chunked-encoding");
    }
    // Trailer fields, up to the empty line: read and dropped.
    while (true) {
      if (auto err = HeadLine(fmt::format("answer headers larger than {} bytes", kMaxHeadBytes), kClosed, &line)) {
        return err;
      }
      if (line.empty()) return {};
    }
  }

  errors::Error ReadUntilClose() {
    while (true) {
      std::string_view avail = r_.Available();
      if (avail.size() > max_body_ - resp_->Body.size()) return TooLarge();
      resp_->Body.append(avail);
      r_.Consume(avail.size());
      switch (r_.Fill()) {
        case Reader::Got::kData:
          continue;
        case Reader::Got::kClosed:
          return {};
        case Reader::Got::kFailed:
          return errors::New(r_.error());
      }
    }
  }

  Reader& r_;
  const bool head_request_;
  const size_t max_body_;
  Response* resp_;
  bool http10_ = false;
  bool keep_alive_ = false;
  size_t head_bytes_ = 0;
};

// Sends all of the iovecs, picking up after partial writes.
errors::Error SendAll(int fd, std::array<iovec, 2> iov, int count, long* timeout_ms, const Deadline& dl,
                      bool* broken) {
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = static_cast<size_t>(count);
  while (msg.msg_iovlen > 0) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return errors::New(TimedOut(dl, 0));
      *broken = err == EPIPE || err == ECONNRESET;
      return errors::New("Send failure: " + ErrnoText(err));
    }
    size_t left = static_cast<size_t>(n);
    while (msg.msg_iovlen > 0 && left >= msg.msg_iov[0].iov_len) {
      left -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + left;
      msg.msg_iov[0].iov_len -= left;
      // A partial write waited on a full socket buffer: only the time left may be waited now.
      if (dl.limited()) {
        long left_ms = dl.RemainingMs();
        if (left_ms == 0 || !SetSocketTimeout(fd, timeout_ms, left_ms)) return errors::New(TimedOut(dl, 0));
      }
    }
  }
  return {};
}

}  // namespace

std::optional<PlainURL> ParsePlainURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !EqualFold(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    bracketed = true;
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  unsigned long number = 80;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    number = std::strtoul(std::string(port).c_str(), nullptr, 10);
    if (number == 0 || number > 65535) return std::nullopt;
  }

  PlainURL out;
  out.host.assign(host);
  out.port = std::to_string(number);
  out.host_header = bracketed ? "[" + out.host + "]" : out.host;
  if (number != 80) out.host_header += ":" + out.port;
  std::string_view target = tail.substr(0, tail.find('#'));
  if (target.empty() || target.front() != '/') out.target = "/";
  out.target.append(target);
  return out;
}

bool ProxyInEnvironment() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

PlainHTTP::PlainHTTP(size_t max_idle_connections, size_t max_body_bytes)
    : max_idle_(max_idle_connections), max_body_(max_body_bytes) {}

PlainHTTP::~PlainHTTP() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Connection& c : idle_) close(c.fd);
}

size_t PlainHTTP::IdleConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

bool PlainHTTP::TakeIdle(const std::string& key, Connection* conn) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i].key != key) continue;
    Connection found = std::move(idle_[i]);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    if (now - found.idle_since > kMaxIdleAge) {
      close(found.fd);
      continue;
    }
    *conn = std::move(found);
    return true;
  }
  return false;
}

void PlainHTTP::PutIdle(Connection conn) {
  conn.idle_since = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  if (max_idle_ == 0) {
    close(conn.fd);
    return;
  }
  if (idle_.size() >= max_idle_) {
    close(idle_.front().fd);
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(conn));
}

errors::Error PlainHTTP::Do(const HTTPRequest& req, const PlainURL& url, Response* resp) {
  static const Headers kNoHeaders;
  const Deadline dl(req.timeout);
  const std::string head = RequestHead(req, url, req.headers != nullptr ? *req.headers : kNoHeaders);
  const std::string key = url.host + " " + url.port;
  const long timeout_ms = dl.limited() ? static_cast<long>(req.timeout.count()) : 0;

  for (int attempt = 0;; ++attempt) {
    Connection conn;
    const bool reused = attempt == 0 && TakeIdle(key, &conn);
    if (!reused) {
      conn.key = key;
      if (auto err = Connect(url, dl, &conn.fd)) return err;
    }
    *resp = Response{};
    Outcome out;
    bool broken = false;
    if (!SetSocketTimeout(conn.fd, &conn.timeout_ms, timeout_ms)) {
      out.err = errors::New("Failed to set the socket's time-out: " + ErrnoText(errno));
    } else {
      std::array<iovec, 2> iov{};
      iov[0] = {const_cast<char*>(head.data()), head.size()};
      int count = 1;
      if (req.body != nullptr && !req.body->empty()) {
        iov[1] = {const_cast<char*>(req.body->data()), req.body->size()};
        count = 2;
      }
      out.err = SendAll(conn.fd, iov, count, &conn.timeout_ms, dl, &broken);
      out.stale = broken;
      if (!out.err) {
        Reader reader(conn.fd, &conn.timeout_ms, &conn.buffer, dl);
        AnswerParser parser(reader, req.method == "HEAD", max_body_, resp);
        out.err = parser.Read();
        // Anything left over after the answer would be read as the next request's answer.
        out.reusable = !out.err && parser.keep_alive() && reader.Available().empty();
        out.stale = out.err && parser.nothing_received() && !reader.timed_out();
      }
      // Large headers may have grown the buffer; an idle connection does not keep that.
      if (conn.buffer.capacity() > 4 * kReadChunk) std::string().swap(conn.buffer);
    }
    if (!out.err) {
      if (out.reusable) PutIdle(std::move(conn));
      else close(conn.fd);
      return {};
    }
    close(conn.fd);
    if (!reused || !out.stale) return out.err;
    // The server had closed the kept-alive connection: once more on a fresh one.
  }
}

}  // namespace api
