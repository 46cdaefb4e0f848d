// The metrics module's side of module.h: the registry and its server behind the Module
// interface, and the entry function the program looks up. Built as vantrel-metrics.so.

#include "internal/app/metrics/module.h"

#include <exception>
#include <type_traits>
#include <mutex>
#include <utility>

#include "internal/app/metrics/metrics.h"
#include "internal/app/metrics/server.h"
#include "service/errors/errors.h"

namespace vantrel::app::metrics {
namespace {

class ModuleImpl final : public Module {
 public:
  explicit ModuleImpl(const std::string& version) : metrics_(std::make_shared<Metrics>(version)) {}
  ~ModuleImpl() override { Stop(); }

  std::shared_ptr<api::ClientObserver> ClientObserver() override { return metrics_; }
  std::shared_ptr<bll::JobObserver> JobObserver() override { return metrics_; }
  zeebe::WorkerHooks WorkerHooks() override { return metrics_->WorkerHooks(); }
  void JobsLeft(size_t n) override { metrics_->JobsLeft(n); }

  errors::Error Serve(const ServerOptions& options, Probes probes) override {
    std::lock_guard lock(mu_);
    if (server_) return errors::New("metrics: the endpoint is served already");
    try {
      auto started = Server::Start(options, metrics_, std::move(probes));
      if (started.err) return started.err;
      server_ = std::move(started.value);
      return {};
    } catch (const std::exception& e) {
      return errors::New(std::string("metrics: cannot start the endpoint: ") + e.what());
    }
  }

  int Port() const override {
    std::lock_guard lock(mu_);
    return server_ ? server_->port() : 0;
  }

  void WorkerStopped() override {
    std::lock_guard lock(mu_);
    if (server_) server_->WorkerStopped();
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    if (server_) server_->Stop();
  }

 private:
  const std::shared_ptr<Metrics> metrics_;
  mutable std::mutex mu_;
  std::unique_ptr<Server> server_;  // guarded by mu_; set once by Serve
};

}  // namespace
}  // namespace vantrel::app::metrics

extern "C" __attribute__((visibility("default"))) int vantrel_metrics_module(
    int wanted, const vantrel::app::metrics::ModuleArgs* args, vantrel::app::metrics::Module** out) {
  using vantrel::app::metrics::kModuleInterface;
  if (wanted != kModuleInterface || args == nullptr || out == nullptr) return kModuleInterface;
  try {
    *out = new vantrel::app::metrics::ModuleImpl(args->version);
  } catch (...) {
    *out = nullptr;
  }
  return kModuleInterface;
}

// The entry's type as the program sees it, checked where it is defined.
static_assert(std::is_same_v<decltype(&vantrel_metrics_module), vantrel::app::metrics::ModuleEntry>);
