#include "service/init/redisdb/connection_pool.h"

#include <algorithm>

#include "service/errors/errors.h"

namespace vantrel::redisdb {
namespace {

PoolOptions WithMinimumSize(PoolOptions pool) {
  if (pool.size < 1) pool.size = 1;
  return pool;
}

}  // namespace

errors::Error ErrClosed() {
  static const errors::Error err = errors::New("redis: client is closed");
  return err;
}

ConnectionPool::ConnectionPool(Endpoint at, ConnOptions conn, PoolOptions pool)
    : at_(std::move(at)), conn_(std::move(conn)), pool_(WithMinimumSize(pool)) {}

ConnectionPool::~ConnectionPool() { Close(); }

int ConnectionPool::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

Failure ConnectionPool::Get(const context::Context& ctx, std::unique_ptr<Connection>& out) {
  // Every connection stayed busy for the whole wait: the server is slow to answer.
  static const errors::Error timeout = errors::TransportError("redis: connection pool timeout");
  const auto give_up = std::min(Connection::Clock::now() + pool_.waitTimeout, ctx.Deadline());
  // A waiter is woken when ctx is cancelled. Registered before the lock is taken: the
  // wake-up takes it, and runs at once when ctx is cancelled already.
  const context::Context::Registration wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    freed_.notify_all();
  });

  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return {ErrClosed(), false};
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      // The health check is a system call: keep it out of the lock. The connection still
      // counts as open meanwhile.
      lock.unlock();
      if (Connection::Clock::now() - conn->usedAt < pool_.idleTimeout && !conn->PeerGone()) {
        out = std::move(conn);
        return {};
      }
      conn.reset();
      lock.lock();
      --open_;
      if (closed_) return {ErrClosed(), false};
    }
    if (open_ < pool_.size) {
      ++open_;
      lock.unlock();
      std::unique_ptr<Connection> conn;
      Failure f = Connection::Dial(ctx, at_, conn_, conn);
      if (f) {
        lock.lock();
        --open_;
        if (waiters_ > 0) freed_.notify_one();
        return f;
      }
      out = std::move(conn);
      return {};
    }
    if (ctx.Done()) return {ContextError(ctx), false};
    if (Connection::Clock::now() >= give_up) return {timeout, false};
    ++waiters_;
    freed_.wait_until(lock, give_up);
    --waiters_;
  }
}

void ConnectionPool::Put(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  std::unique_lock lock(mu_);
  if (closed_ || conn->Broken()) {
    --open_;
    if (waiters_ > 0) freed_.notify_one();
    lock.unlock();
    return;  // conn closes here, outside the lock
  }
  idle_.push_back(std::move(conn));
  if (waiters_ > 0) freed_.notify_one();
}

int ConnectionPool::CloseIdle() {
  std::vector<std::unique_ptr<Connection>> stale;
  {
    std::lock_guard lock(mu_);
    auto now = Connection::Clock::now();
    auto fresh = std::stable_partition(idle_.begin(), idle_.end(),
                                       [&](const auto& c) { return now - c->usedAt >= pool_.idleTimeout; });
    // stable_partition put the stale ones first
    for (auto it = idle_.begin(); it != fresh; ++it) stale.push_back(std::move(*it));
    idle_.erase(idle_.begin(), fresh);
    open_ -= static_cast<int>(stale.size());
    if (!stale.empty() && waiters_ > 0) freed_.notify_all();
  }
  return static_cast<int>(stale.size());
}

errors::Error ConnectionPool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    freed_.notify_all();
  }
  return {};
}

}  // namespace vantrel::redisdb
