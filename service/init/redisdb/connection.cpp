/*
 * Drives one blocking hiredis socket. Dial connects, wraps the context in a Connection and sends
 * AUTH through the same RoundTrip that later serves callers. RoundTrip buffers the commands, then
 * reads the replies in order and copies each into a Reply. An error while setting the time-out,
 * writing or reading goes through Fail, which marks the connection broken for good, since late
 * replies could otherwise be taken for answers to later commands.
 */
#include "service/init/redisdb/connection.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "service/errors/errors.h"

namespace vantrel::redisdb {
namespace {

// Splits d into whole seconds and the rest: 2.5 s gives {2, 500000}. The 1 ms floor also catches a
// negative d, which Bound gives when the deadline has just passed.
timeval ToTimeval(Connection::Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1000) us = 1000;  // a zero time-out would mean "wait forever" to the socket
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The time the next wait may take: the fixed time-out, or less when ctx ends sooner.
Connection::Clock::duration Bound(const context::Context& ctx, Millis fixed) {
  Connection::Clock::duration d = fixed;
  if (ctx.HasDeadline()) d = std::min(d, ctx.Deadline() - Connection::Clock::now());
  return d;
}

// Copies by length, so strings with zero bytes inside survive, and keeps no pointer into r, which
// the caller frees right after.
Reply Copy(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      // The reader nests arrays at most a few levels deep, so this recursion is bounded.
      out.kind = Reply::Kind::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Copy(r->element[i]));
      break;
    default:
      out.kind = Reply::Kind::Nil;
  }
  return out;
}

// Protocol errors and lack of memory are left out: they do not count as network trouble.
bool Retryable(int err) { return err == REDIS_ERR_IO || err == REDIS_ERR_EOF; }

}  // namespace

Connection::Connection(redisContext* c, std::string addr, Millis ioTimeout)
    : c_(c), addr_(std::move(addr)), io_timeout_(ioTimeout) {}

Connection::~Connection() { redisFree(c_); }

Failure Connection::Dial(const context::Context& ctx, const Endpoint& at, const ConnOptions& opts,
                         std::unique_ptr<Connection>& out) {
  if (ctx.Done()) return {ContextError(ctx), false};
  redisContext* c = redisConnectWithTimeout(at.host.c_str(), at.port, ToTimeval(Bound(ctx, opts.connectTimeout)));
  if (c == nullptr) return {errors::Errorf("dial tcp {}: out of memory", at.Text()), false};
  if (c->err != 0) {
    auto err = errors::TransportError(fmt::format("dial tcp {}: {}", at.Text(), c->errstr));
    // No Connection owns c yet, so it is freed by hand; from the next step on the destructor does
    // it.
    redisFree(c);
    return {err, true};
  }
  std::unique_ptr<Connection> conn(new Connection(c, at.Text(), opts.ioTimeout));
  if (!opts.password.empty()) {
    std::vector<Reply> replies;
    Command auth{"AUTH", opts.password};
    if (auto f = conn->RoundTrip(ctx, &auth, 1, replies)) return f;
    // The server answered and refused the password, so this is not retryable.
    if (replies[0].IsError()) return {errors::New(replies[0].str), false};
  }
  conn->usedAt = Clock::now();
  out = std::move(conn);
  return {};
}

bool Connection::SetTimeout(Clock::duration d) {
  if (d == timeout_set_) return true;
  if (redisSetTimeout(c_, ToTimeval(d)) != REDIS_OK) return false;
  // Recorded only after the socket took the value, so a failed change is not mistaken for a
  // finished one.
  timeout_set_ = d;
  return true;
}

// Reads c_->err, so it must run before anything resets the context. An expired socket time-out
// shows up as the text of EAGAIN and is renamed to "i/o timeout"; it stays retryable, being an I/O
// error.
Failure Connection::Fail(const char* what) {
  broken_ = true;
  std::string text = what;
  if (c_->err == REDIS_ERR_IO && (text == std::strerror(EAGAIN) || text == std::strerror(EWOULDBLOCK))) {
    text = "i/o timeout";
  }
  // What a new connection may mend is the way to the server: a transport failure.
  const bool retryable = Retryable(c_->err);
  std::string message = fmt::format("redis {}: {}", addr_, text);
  return {retryable ? errors::TransportError(std::move(message)) : errors::New(std::move(message)), retryable};
}

Failure Connection::RoundTrip(const context::Context& ctx, const Command* cmds, size_t n,
                              std::vector<Reply>& replies) {
  replies.clear();
  if (broken_) return {errors::TransportError(fmt::format("redis {}: connection is broken", addr_)), true};
  if (ctx.Done()) return {ContextError(ctx), false};
  for (size_t i = 0; i < n; ++i) {
    // Checked for the whole batch before the first append. Nothing has been buffered yet, so the
    // connection stays usable after this error.
    if (cmds[i].empty()) return {errors::New("redis: empty command"), false};
  }
  // Only a deadline closer than the fixed time-out costs a change of the socket's time-out.
  auto wait = Bound(ctx, io_timeout_);
  if (wait != timeout_set_ && !SetTimeout(wait)) return Fail(c_->errstr);

  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  for (size_t i = 0; i < n; ++i) {
    const Command& cmd = cmds[i];
    argv.clear();
    argvlen.clear();
    for (const auto& word : cmd) {
      argv.push_back(word.data());
      argvlen.push_back(word.size());
    }
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), argvlen.data()) != REDIS_OK) {
      // Earlier commands of the batch may already sit in the output buffer, so the connection has
      // to be given up.
      return Fail(c_->errstr);
    }
  }
  replies.reserve(n);
  // Cancelling ctx shuts the socket down, which ends a blocked write or read at once; the
  // connection is then broken and is not reused.
  const int fd = c_->fd;
  const context::Context::Registration wake = ctx.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  for (size_t i = 0; i < n; ++i) {
    void* raw = nullptr;
    // The first call also flushes the buffered commands to the socket, so a write error surfaces
    // here too.
    if (redisGetReply(c_, &raw) != REDIS_OK || raw == nullptr) {
      replies.clear();
      // Fail comes before the check of ctx because it marks the connection broken. A cancelled ctx
      // then replaces the socket error with its own, not retryable.
      Failure f = Fail(c_->err != 0 ? c_->errstr : "no reply");
      if (ctx.Cancelled()) return {ContextError(ctx), false};
      return f;
    }
    auto* r = static_cast<redisReply*>(raw);
    replies.push_back(Copy(r));
    freeReplyObject(r);
  }
  usedAt = Clock::now();
  return {};
}

// An idle connection should have nothing to read. Waiting bytes would be taken for the next
// command's reply, and 0 means the peer closed; only "nothing yet" or an interrupted call counts
// as alive.
bool Connection::PeerGone() const {
  if (broken_) return true;
  char b;
  ssize_t got = recv(c_->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) return true;
  if (got == 0) return true;
  return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace vantrel::redisdb
