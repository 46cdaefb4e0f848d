#include "internal/app/metrics/connection_gate.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace vantrel::app::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected pair of sockets: the gate holds `server`, the test watches `client`, whose
// reads end (0 bytes) once the gate shut the server's side down.
struct Pair {
  int server = -1;
  int client = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      server = fds[0];
      client = fds[1];
    }
  }
  ~Pair() {
    ::close(server);
    ::close(client);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // The client reads the end of the stream within timeout.
  bool Ended(std::chrono::milliseconds timeout) const {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char byte;
    return ::recv(client, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

// At the cap, each newcomer ends the connection that has waited longest for its answer; one
// that was just answered counts as young again.
TEST(ConnectionGate, ANewcomerBeyondTheCapEndsTheOldest) {
  ConnectionGate gate({3, 60s});
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < 5; ++i) pairs.push_back(std::make_unique<Pair>());
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(pairs[i]->server, 0);
    gate.Opened(pairs[i]->server);
    std::this_thread::sleep_for(2ms);  // distinct ages
  }
  EXPECT_EQ(gate.Held(), 3u);
  gate.Answered(pairs[0]->server);  // the oldest was answered: pairs[1] is now the oldest

  gate.Opened(pairs[3]->server);
  EXPECT_EQ(gate.Held(), 3u);
  EXPECT_TRUE(pairs[1]->Ended(1s));
  for (int i : {0, 2, 3}) EXPECT_FALSE(pairs[i]->Ended(0ms)) << i;

  gate.Opened(pairs[4]->server);
  EXPECT_TRUE(pairs[2]->Ended(1s));
  for (int i : {0, 3, 4}) EXPECT_FALSE(pairs[i]->Ended(0ms)) << i;

  // The server releases what was ended and what closed by itself.
  gate.Closed(pairs[1]->server);
  gate.Closed(pairs[2]->server);
  EXPECT_EQ(gate.Held(), 3u);
  gate.Closed(pairs[0]->server);
  EXPECT_EQ(gate.Held(), 2u);
}

// A request gets one deadline from its connection's start, which nothing but an answer moves.
TEST(ConnectionGate, EndsConnectionsPastTheirDeadline) {
  constexpr auto kDeadline = 600ms;
  ConnectionGate gate({64, kDeadline});
  Pair answered, silent;
  const auto opened = Clock::now();
  gate.Opened(answered.server);
  gate.Opened(silent.server);

  std::this_thread::sleep_for(kDeadline / 2);
  const auto answeredAt = Clock::now();
  gate.Answered(answered.server);

  ASSERT_TRUE(silent.Ended(5s));
  EXPECT_GE(Clock::now() - opened, kDeadline);
  // The answered one has its own deadline, not yet reached.
  if (Clock::now() < answeredAt + kDeadline) {
    EXPECT_FALSE(answered.Ended(0ms));
  }
  ASSERT_TRUE(answered.Ended(5s));
  EXPECT_GE(Clock::now() - answeredAt, kDeadline);
  EXPECT_EQ(gate.Held(), 0u);
}

}  // namespace
}  // namespace vantrel::app::metrics
