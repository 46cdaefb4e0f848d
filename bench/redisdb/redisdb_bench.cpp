// HGET round trips per second through the Redis connector against a redis-server on
// loopback, on one connection and with 4 threads, beside redis-benchmark's figures for the
// same command on the same server in the same run (1 and 4 clients).
//
//   redisdb_bench [--seconds N]

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service/init/redisdb/redisdb.h"
#include "testing/redis/redis_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Result of one measured run. main stores a 32-byte value in a private server, warms the client
// up, then for 1 and 4 threads runs Ours followed by Anchor, which takes its request count from
// the rate just measured.
struct Rate {
  double per_second = 0;
  // Failed calls are also counted in per_second.
  uint64_t failures = 0;
};

// HGETs from `threads` threads for `seconds`.
Rate Ours(vantrel::redisdb::Client& client, int threads, double seconds) {
  std::atomic<uint64_t> calls{0}, failures{0};
  const auto ctx = vantrel::context::Context::Background();
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      uint64_t n = 0, bad = 0;
      // Checked only between calls, so a call under way at the deadline still finishes and counts;
      // the rate therefore divides by the time measured after the joins, not by seconds.
      while (Clock::now() < deadline) {
        auto r = client.HGet(ctx, "bench", "field");
        // 32 is the length of the value main stores, so a missing or wrong value is a failure too.
        if (r.err || r.value.size() != 32) ++bad;
        ++n;
      }
      // Added once per thread, which keeps the shared counters out of the timed loop.
      calls += n;
      failures += bad;
    });
  }
  for (auto& w : workers) w.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(calls) / took, failures};
}

// redis-benchmark's requests per second for HGET with `clients` connections, or 0.
double Anchor(int port, int clients, int requests) {
  int out[2];
  if (::pipe(out) != 0) return 0;
  // Named strings, because argv keeps pointers into them until the exec.
  const std::string p = std::to_string(port), c = std::to_string(clients), n = std::to_string(requests);
  std::vector<const char*> argv{"redis-benchmark", "-h", "127.0.0.1", "-p", p.c_str(), "-c", c.c_str(), "-n",
                                n.c_str(), "--csv", "HGET", "bench", "field", nullptr};
  // The child writes into the pipe; if the exec fails it exits with 127 and no output, which ends
  // as a rate of 0. The parent must close its own write end, or the read loop would never see end
  // of file.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
  ::close(out[0]);
  int status = 0;
  // Waits only after reading to the end, since a child blocked on a full pipe would never exit.
  if (pid > 0) ::waitpid(pid, &status, 0);
  // The result line: "HGET bench field","<rps>",...
  auto at = text.find("\"HGET bench field\",\"");
  if (at == std::string::npos) return 0;
  // atof stops at the closing quote, so "98039.22" gives 98039.22.
  return std::atof(text.c_str() + at + std::strlen("\"HGET bench field\",\""));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  vantrel::testing::redis::RedisServer server;
  if (!server.ok()) {
    std::fprintf(stderr, "redis-server: %s\n", server.error().c_str());
    return 1;
  }
  vantrel::config::Redis cfg;
  cfg.Addrs = std::vector<std::string>{server.addr()};
  // Matches the larger thread count below.
  cfg.PoolSize = 4;
  auto db = vantrel::redisdb::NewRedisDB(cfg);
  if (db.err) {
    std::fprintf(stderr, "NewRedisDB: %s\n", db.err.message().c_str());
    db.cleanup();
    return 1;
  }
  db.client->HSet(vantrel::context::Context::Background(), "bench", std::vector<vantrel::redisdb::Arg>{std::string("field"),
                                                                                     std::string(32, 'v')});
  Ours(*db.client, 1, 0.5);  // warm-up

  std::printf("%-34s %14s %14s %8s\n", "HGET round trips", "ours/s", "anchor/s", "ratio");
  int status = 0;
  for (int threads : {1, 4}) {
    Rate ours = Ours(*db.client, threads, seconds);
    // At 50,000 calls a second for 3 seconds this asks for 151,000 requests, so both sides run for
    // a similar time; the extra 1000 keeps the count above zero.
    double anchor = Anchor(server.port(), threads, static_cast<int>(ours.per_second * seconds) + 1000);
    std::string name = threads == 1 ? "1 thread, 1 connection" : "4 threads, pool of 4";
    std::printf("%-34s %14.0f %14.0f %8.2f\n", name.c_str(), ours.per_second, anchor,
                anchor > 0 ? ours.per_second / anchor : 0.0);
    // Only failed calls change the exit status; a missing anchor just prints a ratio of 0.
    if (ours.failures > 0) {
      std::fprintf(stderr, "%llu failed calls\n", static_cast<unsigned long long>(ours.failures));
      status = 1;
    }
  }
  db.cleanup();
  return status;
}
