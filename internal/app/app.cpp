#include "internal/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/app/config/config.h"
#include "internal/app/services.h"
#include "internal/app/signals.h"
#include "service/init/logger/logger.h"
#include "service/logger/entry.h"

namespace app {

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

errors::Result<std::function<void()>> Init(const context::Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const Option& opt : opts) opt(o);

  appconfig::MustLoad({o.ConfigFile});
  appconfig::PrintWithJSON();

  // Written before the configured logging applies: always text, on standard error.
  logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", appconfig::C.RunMode, o.Version,
                                 static_cast<int>(::getpid()));

  auto logger_cleanup = initlogger::NewLogger(appconfig::C.Log);
  if (logger_cleanup.err) return {{}, logger_cleanup.err};

  // On failure the log file stays open until the process ends.
  auto services_cleanup = InitServices(ctx);
  if (services_cleanup.err) return {{}, services_cleanup.err};

  std::function<void()> chain = [services = services_cleanup.value, log = logger_cleanup.value] {
    if (services) services();
    if (log) log();
  };
  return {std::move(chain), {}};
}

errors::Error Run(const context::Context& ctx, const std::vector<Option>& opts) {
  // Registered before start-up, so a signal that arrives meanwhile waits in the queue.
  auto queue = SignalQueue::Open({SIGHUP, SIGINT, SIGTERM, SIGQUIT});
  if (queue.err) return queue.err;

  auto cleanup = Init(ctx, opts);
  if (cleanup.err) return cleanup.err;

  while (true) {
    const int sig = queue.value->Wait();
    logger::WithContext(ctx).Infof("接收到信号[%s]", SignalName(sig));
    if (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) break;
    // SIGHUP: nothing is reloaded; keep waiting.
  }

  cleanup.value();
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::exit(0);
}

}  // namespace app
