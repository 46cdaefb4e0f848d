/*
 * Keeps a table of open sockets by descriptor and shuts down those that are too many or too slow.
 * The server's calls to Opened, Answered and Closed update the table, while a sweeper thread
 * sleeps until the earliest deadline and ends what is overdue. Both sides work under mu_. An ended
 * entry stays in the table, no longer counted in held_, until Closed removes it.
 */
#include "internal/app/metrics/connection_gate.h"

#include <sys/socket.h>

#include <optional>

namespace vantrel::app::metrics {

ConnectionGate::ConnectionGate(Limits limits) : limits_(limits) {
  sweeper_ = std::thread([this] { SweepUntilStopped(); });
}

ConnectionGate::~ConnectionGate() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  sweeper_.join();
}

void ConnectionGate::Opened(int fd) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = conns_.try_emplace(fd);
  if (!inserted && !it->second.ended) --held_;  // a socket the server never reported closed
  it->second = Connection{Clock::now(), false};
  ++held_;
  if (held_ > limits_.maxConnections) {
    int oldest = -1;
    Clock::time_point oldestSince = Clock::time_point::max();
    for (const auto& [other, conn] : conns_) {
      if (other != fd && !conn.ended && conn.since < oldestSince) {
        oldest = other;
        oldestSince = conn.since;
      }
    }
    if (oldest >= 0) End(oldest, conns_[oldest]);
  }
  // The sweeper sleeps without end while nothing is held.
  wake_.notify_one();
}

void ConnectionGate::Answered(int fd) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(fd);
  // No wake-up is needed: the deadline only moves later, so the sweeper wakes at the old one,
  // finds nothing due and computes the next.
  if (it != conns_.end() && !it->second.ended) it->second.since = Clock::now();
}

void ConnectionGate::Closed(int fd) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  if (!it->second.ended) --held_;
  conns_.erase(it);
}

size_t ConnectionGate::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void ConnectionGate::End(int fd, Connection& conn) {
  ::shutdown(fd, SHUT_RDWR);
  conn.ended = true;
  --held_;
}

void ConnectionGate::SweepUntilStopped() {
  // The lock is given up only inside the waits, so a notification sent under mu_ cannot fall
  // between the scan and the sleep.
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;  // the earliest deadline still ahead
    for (auto& [fd, conn] : conns_) {
      if (conn.ended) continue;
      const Clock::time_point due = conn.since + limits_.deadline;
      if (due <= now) {
        End(fd, conn);
      } else if (!next || due < *next) {
        next = due;
      }
    }
    if (next) {
      wake_.wait_until(lock, *next);
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace vantrel::app::metrics
