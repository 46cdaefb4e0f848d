#include "internal/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "internal/app/config/config.h"
#include "internal/app/signals.h"
#include "service/logger/entry.h"

namespace vantrel::app {

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

errors::Result<std::unique_ptr<Service>> Init(const context::Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const Option& opt : opts) opt(o);

  app::config::MustLoad({o.ConfigFile});
  app::config::PrintWithJSON();

  // Written before the configured logging applies: always text, on standard error.
  logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", app::config::C.RunMode, o.Version,
                                 static_cast<int>(::getpid()));

  return Service::Start(ctx, o.Version);
}

std::chrono::milliseconds StopTimeout(const context::Context& ctx) {
  const char* text = std::getenv("VANTREL_STOP_TIMEOUT");
  if (text == nullptr || *text == '\0') return kDefaultStopTimeout;
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
    logger::WithContext(ctx).Warnf("VANTREL_STOP_TIMEOUT=%s is not a number of seconds from 0 to 86400; using %d",
                                   text, static_cast<long long>(kDefaultStopTimeout.count() / 1000));
    return kDefaultStopTimeout;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

namespace {

using Clock = std::chrono::steady_clock;

// What closing Redis, the Zeebe client and the log file, and the exit's last second, may
// take of the stop's time.
constexpr auto kClosingReserve = std::chrono::seconds(3);
// Of that, what the closing itself may take: the metrics endpoint's stop waits for a probe in
// hand (at most its Redis bound, a second), then Redis and the Zeebe client close. Handlers
// that do not end after being cut short are not waited for into it.
constexpr auto kReleaseReserve = std::chrono::seconds(2);

// Takes the service apart after the first stop signal, within bound from `begun`: the jobs
// in hand may finish until the reserve for closing is reached, or until a second stop
// signal; then they are cut short and left to the engine.
void Stop(const context::Context& ctx, SignalQueue& queue, std::unique_ptr<Service> service, Clock::time_point begun,
          std::chrono::milliseconds bound) {
  const Clock::time_point cutAt = begun + std::max<Clock::duration>(bound - kClosingReserve, Clock::duration(0));
  std::promise<void> closed;
  std::future<void> workerClosed = closed.get_future();
  std::thread closer([&] {
    service->CloseWorker();
    closed.set_value();
    queue.Wake();
  });

  while (true) {
    const int sig = queue.WaitUntil(cutAt);
    if (sig == 0) break;  // the worker closed, or the time for the jobs in hand is up
    logger::WithContext(ctx).Infof("接收到信号[%s]", SignalName(sig));
    if (sig != SIGHUP) break;  // a second stop signal ends the wait at once
  }

  if (workerClosed.wait_for(Clock::duration(0)) != std::future_status::ready) {
    service->CutShort();
    // Cancelled calls end at once. A handler that does not (busy computing) is not waited
    // for past the bound: the process ends without it, and the engine hands its job out again.
    const Clock::time_point last = begun + std::max<Clock::duration>(bound - kReleaseReserve, Clock::duration(0));
    if (workerClosed.wait_until(std::max(last, Clock::now() + std::chrono::milliseconds(500))) !=
        std::future_status::ready) {
      logger::WithContext(ctx).Errorf("stop: jobs still running %d ms after the stop began; exiting without them",
                                      static_cast<long long>(
                                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun)
                                              .count()));
      std::_Exit(0);
    }
  }
  closer.join();
  if (const size_t left = service->JobsLeft(); left > 0) {
    logger::WithContext(ctx).Warnf("stop: %d jobs left to the engine (not started, or cut short by the stop)",
                                   static_cast<long long>(left));
  }
  // The metrics endpoint, Redis, the Zeebe client, then the log file.
  service.reset();
}

}  // namespace

errors::Error Run(const context::Context& ctx, const std::vector<Option>& opts) {
  // Registered before start-up, so a signal that arrives meanwhile waits in the queue. A
  // waiting hang-up gives its place to a stop signal.
  auto queue = SignalQueue::Open({SIGHUP, SIGINT, SIGTERM, SIGQUIT}, {SIGHUP});
  if (queue.err) return queue.err;

  auto service = Init(ctx, opts);
  if (service.err) return service.err;

  while (true) {
    const int sig = queue.value->Wait();
    logger::WithContext(ctx).Infof("接收到信号[%s]", SignalName(sig));
    if (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) break;
    // SIGHUP: nothing is reloaded; keep waiting.
  }
  const Clock::time_point begun = Clock::now();
  const std::chrono::milliseconds bound = StopTimeout(ctx);
  Stop(ctx, *queue.value, std::move(service.value), begun, bound);

  logger::WithContext(ctx).Infof("服务退出");
  // The exit's last second, cut to what the bound leaves when the closing took its reserve.
  std::this_thread::sleep_until(std::min(Clock::now() + std::chrono::seconds(1), begun + bound));
  std::exit(0);
}

}  // namespace vantrel::app
