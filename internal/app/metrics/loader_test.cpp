// The program's side of the metrics module: finding it, refusing what is not the module of
// its own build, and using the real module through the interface alone.

#include "internal/app/metrics/loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "testing/process/process.h"
#include "testing/prometheus/prometheus_server.h"
#include "testing/redis/redis_server.h"

namespace vantrel::app::metrics {
namespace {

using namespace std::chrono_literals;
using testing::prometheus::SampleValue;

// The C library's own file: a shared object that loads but has no entry function.
std::string SharedObjectWithoutEntry() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&::dlopen), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

TEST(ModulePaths, BesideTheProgramFirstAndThePackagesFolderLast) {
  const auto paths = ModulePaths();
  ASSERT_GE(paths.size(), 2u);
  const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(paths.front(), (self / kModuleFile).string());
  EXPECT_EQ(paths.back(), std::string(VANTREL_MODULE_PACKAGED_DIR) + "/" + kModuleFile);
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t j = i + 1; j < paths.size(); ++j) EXPECT_NE(paths[i], paths[j]);
  }
}

// What is not the module of this build is refused with a line that names the file and the
// reason; nothing is made.
TEST(LoadModule, RefusesWhatIsNotTheModule) {
  testing::process::TempDir dir;
  const std::string missingA = dir.path() + "/a/" + kModuleFile;
  const std::string missingB = dir.path() + "/b/" + kModuleFile;
  const std::string garbage = dir.Write("garbage/vantrel-metrics.so", std::string(256, 'x'));
  const std::string libc = SharedObjectWithoutEntry();
  ASSERT_FALSE(libc.empty());

  struct Row {
    std::string name;
    std::vector<std::string> paths;
    std::vector<std::string> want;  // parts of the error
  } rows[] = {
      {"none exists",
       {missingA, missingB},
       {"VANTREL_METRICS_ADDRESS needs the module vantrel-metrics.so, found nowhere: ",
        missingA + ": cannot open shared object file: No such file or directory; " + missingB +
            ": cannot open shared object file: No such file or directory"}},
      {"not a shared object", {garbage}, {"metrics: cannot load " + garbage + ": ", "ELF"}},
      // A file that is there is the one meant: a broken one is not passed over.
      {"a broken file before the module", {garbage, VANTREL_TEST_MODULE}, {"metrics: cannot load " + garbage}},
      {"no entry function", {libc}, {"metrics: " + libc + " is not a metrics module: ", "vantrel_metrics_module"}},
      {"another interface version",
       {missingA, VANTREL_TEST_STALE_MODULE},
       {"metrics: " + std::string(VANTREL_TEST_STALE_MODULE) + " was built for module interface " +
            std::to_string(kModuleInterface + 1) + ", this program needs " + std::to_string(kModuleInterface),
        "install the module of the same build as the program"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto loaded = LoadModule(r.paths, {"v0.0.0"});
    ASSERT_TRUE(loaded.err);
    EXPECT_EQ(loaded.value, nullptr);
    for (const auto& part : r.want) EXPECT_NE(loaded.err.message().find(part), std::string::npos) << loaded.err.message();
  }
}

// Probes whose answers the test sets.
struct Probed {
  std::atomic<bool> connected{false};
  std::atomic<bool> redisUp{true};
  std::atomic<int64_t> boundMs{-1};

  Probes Make() {
    Probes p;
    p.gatewayConnected = [this] { return connected.load(); };
    p.redisPing = [this](std::chrono::milliseconds bound) {
      boundMs = bound.count();
      return redisUp.load() ? errors::Error() : errors::New("connection refused");
    };
    return p;
  }
};

// The real module, found past a missing path, counts what the hooks tell it and serves its
// page and probes on the address given; the stop ends the listener.
TEST(LoadModule, TheRealModuleServesThroughTheInterface) {
  testing::process::TempDir dir;
  auto loaded = LoadModule({dir.path() + "/" + kModuleFile, VANTREL_TEST_MODULE}, {"v9.8.7"});
  ASSERT_FALSE(loaded.err) << loaded.err.message();
  std::shared_ptr<Module> module = loaded.value;
  EXPECT_EQ(module->Port(), 0);

  ServerOptions options;
  options.address = {"127.0.0.1", testing::redis::FreePort()};
  options.redisBound = 750ms;
  Probed probed;
  ASSERT_FALSE(module->Serve(options, probed.Make()));
  EXPECT_EQ(module->Port(), options.address.port);
  auto again = module->Serve(options, probed.Make());
  EXPECT_TRUE(again) << "a second Serve must be refused";

  module->ClientObserver()->RequestDone("POST", "flow/flowTask", 200, 0.02);
  module->ClientObserver()->TokenLookup(true);
  module->JobObserver()->JobStarted();
  module->JobObserver()->JobDone(flow::Outcome::kHandled, flow::Step::kSaved, 0.1);
  module->JobObserver()->JobStarted();
  module->JobObserver()->JobDone(flow::Outcome::kFailed, flow::Step::kConvert, 0.1);
  const zeebe::WorkerHooks hooks = module->WorkerHooks();
  ASSERT_TRUE(hooks.activation && hooks.expired);
  hooks.activation(0, 3);
  hooks.expired();
  module->JobsLeft(2);

  httplib::Client client("127.0.0.1", module->Port());
  client.set_read_timeout(5);
  auto page = client.Get("/metrics");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  struct Series {
    const char* name;
    double value;
  } series[] = {
      {"vantrel_jobs_activated_total", 3},
      {"vantrel_jobs_saved_total", 1},
      {R"(vantrel_jobs_failed_total{reason="convert"})", 1},
      {"vantrel_jobs_left_total", 3},  // one expired in the queue, two dropped by a stop
      {"vantrel_jobs_in_flight", 0},
      {R"(vantrel_platform_requests_total{code="200",operation="POST flow/flowTask"})", 1},
      {R"(vantrel_token_cache_total{result="hit"})", 1},
      {R"(vantrel_activation_requests_total{result="ok"})", 1},
      {R"(vantrel_build_info{version="v9.8.7"})", 1},
  };
  for (const auto& s : series) EXPECT_EQ(SampleValue(page->body, s.name), s.value) << s.name << "\n" << page->body;

  // The activation that ended well counts as the gateway's answer; Redis is asked through
  // the program's probe with the configured bound.
  auto ready = client.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  EXPECT_EQ(probed.boundMs.load(), 750);
  probed.redisUp = false;
  ready = client.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, R"({"gateway":"up","redis":"down"})");

  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  module->WorkerStopped();
  health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);

  module->Stop();
  module->Stop();
  client.set_connection_timeout(1);
  EXPECT_FALSE(client.Get("/healthz")) << "the listener must be gone after Stop";
}

}  // namespace
}  // namespace vantrel::app::metrics
