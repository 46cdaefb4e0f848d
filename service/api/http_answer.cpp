#include "service/api/http_answer.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "service/api/http_rules.h"
#include "service/errors/errors.h"
#include "service/util/strings/strings.h"

namespace vantrel::api::wire {

namespace {

// Status lines and headers of one answer, 1xx answers included.
constexpr size_t kMaxHeadBytes = size_t{1} << 20;
// A chunk-size line with its extensions.
constexpr size_t kMaxChunkLine = 4096;
// HTTP's optional white space around list items and values.
constexpr std::string_view kBlanks = " \t";

// True when the comma-separated list holds token (any letter case).
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (strings::EqualFold(strings::Trim(list.substr(0, comma), kBlanks), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The last item of a comma-separated list, without surrounding blanks.
std::string_view LastToken(std::string_view list) {
  size_t comma = list.rfind(',');
  return strings::Trim(comma == std::string_view::npos ? list : list.substr(comma + 1), kBlanks);
}

// Reads the answer from the socket into a buffer that the parser consumes from pos.
class Reader {
 public:
  enum class Got { kData, kClosed, kFailed };

  // buffer is only storage: its size is grown as needed and never shrunk here, so that no
  // read pays for clearing bytes the socket is about to overwrite; len_ counts what is held.
  Reader(int fd, long* timeoutMs, std::string* buffer, const Deadline& dl)
      : fd_(fd), timeout_ms_(timeoutMs), buf_(*buffer), dl_(dl) {}

  // Receives what the socket holds, waiting for it within the deadline. kFailed sets error().
  Got Fill() {
    if (pos_ == len_) {
      pos_ = len_ = 0;
    } else if (pos_ >= kReadChunk) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() < len_ + kReadChunk) buf_.resize(len_ + kReadChunk);
    ssize_t n;
    int err = 0;
    for (;;) {
      if (dl_.limited() && !BoundSocketTimeout(fd_, timeout_ms_, dl_)) return Fail(TimedOut(dl_, received_), true);
      n = recv(fd_, buf_.data() + len_, kReadChunk, 0);
      if (n >= 0) break;
      err = errno;
      if (err == EINTR) continue;
      // The socket's time-out may be a little shorter than the time left (see
      // BoundSocketTimeout): only the deadline says the time is up.
      if ((err == EAGAIN || err == EWOULDBLOCK) && dl_.limited() && dl_.RemainingMs() > 0) continue;
      break;
    }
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
  bool timedOut() const { return timed_out_; }

 private:
  Got Fail(std::string text, bool timedOut) {
    error_ = std::move(text);
    timed_out_ = timedOut;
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
  AnswerParser(Reader& r, bool headRequest, size_t maxBody, Response* resp)
      : r_(r), headRequest_(headRequest), maxBody_(maxBody), resp_(resp) {}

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
  bool nothingReceived() const { return r_.received() == 0; }

 private:
  // Waits for more bytes; the error says what ended the answer early.
  errors::Error More(std::string_view closed_text) {
    switch (r_.Fill()) {
      case Reader::Got::kData:
        return {};
      case Reader::Got::kClosed:
        return errors::TransportError(r_.received() == 0 ? std::string("Empty reply from server")
                                                         : std::string(closed_text));
      case Reader::Got::kFailed:
        break;
    }
    return errors::TransportError(r_.error());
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
    constexpr std::string_view kClosed = "Connection closed in the middle of the answer's headers";
    std::string line;
    if (auto err = HeadLine(kClosed, &line)) return err;
    // "HTTP/1.x SSS reason"
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || (line[7] != '0' && line[7] != '1') ||
        line[8] != ' ' || !std::isdigit(static_cast<unsigned char>(line[9])) ||
        !std::isdigit(static_cast<unsigned char>(line[10])) || !std::isdigit(static_cast<unsigned char>(line[11])) ||
        (line.size() > 12 && line[12] != ' ')) {
      return errors::New("Unsupported answer: not an HTTP/1.x status line");
    }
    http10_ = line[7] == '0';
    resp_->StatusCode = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (resp_->StatusCode < 100) return errors::New("Unsupported answer: not an HTTP/1.x status line");
    resp_->Header.clear();
    std::string* last = nullptr;
    while (true) {
      if (auto err = HeadLine(kClosed, &line)) return err;
      if (line.empty()) return {};
      if ((line[0] == ' ' || line[0] == '\t') && last != nullptr) {
        // A folded line continues the header before it.
        last->append(" ").append(strings::TrimSpace(line));
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = strings::ToLower(c);
      std::string value = strings::TrimSpace(std::string_view(line).substr(colon + 1));
      // try_emplace leaves value alone when the name is there already.
      auto [it, inserted] = resp_->Header.try_emplace(std::move(name), std::move(value));
      if (!inserted) it->second.append(", ").append(value);
      last = &it->second;
    }
  }

  // A line of the head or of the trailer: all of them together may take kMaxHeadBytes.
  errors::Error HeadLine(std::string_view closed, std::string* line) {
    static const std::string too_long = fmt::format("answer headers larger than {} bytes", kMaxHeadBytes);
    if (head_bytes_ >= kMaxHeadBytes) return errors::New(too_long);
    if (auto err = Line(kMaxHeadBytes - head_bytes_, too_long, closed, line)) return err;
    head_bytes_ += line->size() + 1;
    return {};
  }

  // An answer has a handful of headers: a walk over them costs less than the text a map
  // lookup would build from name.
  const std::string* Header(std::string_view name) const {
    for (const auto& [k, v] : resp_->Header) {
      if (k == name) return &v;
    }
    return nullptr;
  }

  errors::Error TooLarge() const { return errors::New(fmt::format("answer body larger than {} bytes", maxBody_)); }

  errors::Error ReadBody() {
    const std::string* connection = Header("connection");
    keep_alive_ = http10_ ? (connection != nullptr && HasToken(*connection, "keep-alive"))
                          : (connection == nullptr || !HasToken(*connection, "close"));
    const int status = resp_->StatusCode;
    if (headRequest_ || status == 204 || status == 304) return {};
    if (const std::string* coding = Header("transfer-encoding")) {
      if (strings::EqualFold(LastToken(*coding), "chunked")) return ReadChunked();
      keep_alive_ = false;
      return ReadUntilClose();
    }
    if (const std::string* length = Header("content-length")) {
      // Repeated headers arrive joined; equal repeats are allowed, as libcurl allows them.
      const std::string_view all = *length;
      const std::string_view first = all.substr(0, all.find(','));
      uint64_t n = 0;
      std::string_view digits = strings::Trim(first, kBlanks);
      if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return errors::New("Invalid Content-Length: value in the answer");
      }
      for (char c : digits) n = n * 10 + static_cast<uint64_t>(c - '0');
      for (std::string_view rest = all; !rest.empty();) {
        size_t comma = rest.find(',');
        if (strings::Trim(rest.substr(0, comma), kBlanks) != digits) {
          return errors::New("Invalid Content-Length: value in the answer");
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (n > maxBody_) return TooLarge();
      return ReadExactly(static_cast<size_t>(n));
    }
    keep_alive_ = false;
    return ReadUntilClose();
  }

  // Appends n bytes of the body.
  // Appends n bytes of the body. closed_text is what a close before them says; empty for
  // libcurl's text for a Content-Length body, which counts the bytes still missing.
  errors::Error TakeBody(size_t n, std::string_view closed_text) {
    while (n > 0) {
      std::string_view avail = r_.Available();
      if (avail.empty()) {
        const std::string missing =
            closed_text.empty() ? fmt::format("transfer closed with {} bytes remaining to read", n) : std::string();
        if (auto err = More(closed_text.empty() ? missing : closed_text)) return err;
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
    return TakeBody(n, {});
  }

  errors::Error ReadChunked() {
    constexpr std::string_view kClosed = "transfer closed with outstanding read data remaining";
    constexpr std::string_view kBadSize = "Illegal or missing hexadecimal sequence in chunked-encoding";
    std::string line;
    while (true) {
      if (auto err = Line(kMaxChunkLine, kBadSize, kClosed, &line)) return err;
      std::string_view size_text = strings::Trim(std::string_view(line).substr(0, line.find(';')), kBlanks);
      if (size_text.empty() || size_text.size() > 15 ||
          size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return errors::New(std::string(kBadSize));
      }
      const uint64_t size = std::strtoull(std::string(size_text).c_str(), nullptr, 16);
      if (size == 0) break;
      if (size > maxBody_ - resp_->Body.size()) return TooLarge();
      if (auto err = TakeBody(static_cast<size_t>(size), kClosed)) return err;
      if (auto err = Line(kMaxChunkLine, kBadSize, kClosed, &line)) return err;
      if (!line.empty()) return errors::New("Malformed encoding found in chunked-encoding");
    }
    // Trailer fields, up to the empty line: read and dropped.
    while (true) {
      if (auto err = HeadLine(kClosed, &line)) return err;
      if (line.empty()) return {};
    }
  }

  errors::Error ReadUntilClose() {
    while (true) {
      std::string_view avail = r_.Available();
      if (avail.size() > maxBody_ - resp_->Body.size()) return TooLarge();
      resp_->Body.append(avail);
      r_.Consume(avail.size());
      switch (r_.Fill()) {
        case Reader::Got::kData:
          continue;
        case Reader::Got::kClosed:
          return {};
        case Reader::Got::kFailed:
          return errors::TransportError(r_.error());
      }
    }
  }

  Reader& r_;
  const bool headRequest_;
  const size_t maxBody_;
  Response* resp_;
  bool http10_ = false;
  bool keep_alive_ = false;
  size_t head_bytes_ = 0;
};

}  // namespace

Answer ReadAnswer(int fd, long* timeoutMs, std::string* buffer, const Deadline& dl, bool headRequest,
                  size_t maxBody, Response* resp) {
  Reader reader(fd, timeoutMs, buffer, dl);
  AnswerParser parser(reader, headRequest, maxBody, resp);
  Answer out;
  out.err = parser.Read();
  // Anything left over after the answer would be read as the next request's answer.
  out.reusable = !out.err && parser.keep_alive() && reader.Available().empty();
  out.nothingReceived = parser.nothingReceived();
  out.timedOut = reader.timedOut();
  return out;
}

}  // namespace vantrel::api::wire
