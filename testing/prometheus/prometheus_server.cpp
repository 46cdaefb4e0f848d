#include "testing/prometheus/prometheus_server.h"
#include "testing/process/process.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/redis/redis_server.h"

namespace vantrel::testing::prometheus {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kStopDeadline = std::chrono::seconds(10);

bool Ready(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(1);
  cli.set_read_timeout(2);
  auto res = cli.Get("/-/ready");
  return res && res->status == 200;
}

}  // namespace

std::string Binary() {
  const char* env = std::getenv("PROMETHEUS");
  return env != nullptr && *env != '\0' ? env : "prometheus";
}

std::string ToolBinary() {
  const char* env = std::getenv("PROMTOOL");
  return env != nullptr && *env != '\0' ? env : "promtool";
}

Prometheus::Prometheus(const std::string& target) {
  dir_ = process::MakeTempDir("vantrel-prometheus");
  if (dir_.empty()) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  const std::string config_path = dir_ + "/prometheus.yml";
  {
    std::ofstream f(config_path);
    f << "global:\n"
      << "  scrape_interval: 1s\n"
      << "  scrape_timeout: 1s\n"
      << "  evaluation_interval: 1s\n"
      << "scrape_configs:\n"
      << "  - job_name: vantrel\n"
      << "    static_configs:\n"
      << "      - targets: ['" << target << "']\n";
    if (!f) {
      error_ = "cannot write " + config_path;
      return;
    }
  }
  // A port found free may be taken before Prometheus binds it: then it exits at once, and
  // another port is tried.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    error_.clear();
    port_ = redis::FreePort();
    pid_ = process::SpawnServer({Binary(), "--config.file=" + config_path, "--storage.tsdb.path=" + dir_ + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
                                "", dir_ + "/output.log");
    if (pid_ < 0) {
      error_ = std::string("cannot start ") + Binary() + ": " + std::strerror(errno);
      return;
    }
    switch (process::WaitUntilServing(&pid_, [this] { return Ready(port_); }, kStartDeadline, kPoll)) {
      case process::ServerStart::kServing:
        return;
      case process::ServerStart::kExited:
        error_ = "prometheus exited at start: " + process::Tail(Log(), 2000);
        if (Log().find("address already in use") == std::string::npos) return;
        break;
      case process::ServerStart::kTimedOut:
        Stop();
        error_ = "prometheus was not ready in time: " + process::Tail(Log(), 2000);
        return;
    }
  }
}

Prometheus::~Prometheus() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Prometheus::Log() const { return process::ReadFile(dir_ + "/output.log"); }

std::optional<double> Prometheus::Query(const std::string& query, std::string* why) const {
  auto fail = [why](std::string text) -> std::optional<double> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(2);
  cli.set_read_timeout(5);
  auto res = cli.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
  if (!res) return fail("no answer: " + httplib::to_string(res.error()));
  if (res->status != 200) return fail("status " + std::to_string(res->status) + ": " + res->body);
  const nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not JSON: " + res->body);
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return fail("no data: " + res->body);
  const auto result = data->find("result");
  if (result == data->end() || !result->is_array()) return fail("no result: " + res->body);
  if (result->empty()) return fail("empty result");
  const nlohmann::json& first = (*result)[0];
  const auto value = first.find("value");
  // A sample is [<unix time>, "<value>"].
  if (value == first.end() || !value->is_array() || value->size() != 2 || !(*value)[1].is_string()) {
    return fail("no sample: " + res->body);
  }
  const std::string text = (*value)[1].get<std::string>();
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return fail("not a number: " + text);
  return number;
}

std::optional<double> Prometheus::WaitForValue(const std::string& query, double want,
                                               std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::optional<double> last;
  while (true) {
    if (auto v = Query(query)) last = v;
    if (last && *last == want) return last;
    if (Clock::now() >= deadline) return last;
    std::this_thread::sleep_for(kPoll * 4);
  }
}

bool Prometheus::Stop() { return process::StopServer(&pid_, kStopDeadline, kPoll); }

CheckResult CheckMetrics(const std::string& page) {
  CheckResult result;
  const std::string dir = process::MakeTempDir("vantrel-promtool");
  if (dir.empty()) {
    result.output = std::string("mkdtemp: ") + std::strerror(errno);
    return result;
  }
  const std::string in_path = dir + "/page.txt";
  const std::string out_path = dir + "/output.txt";
  {
    std::ofstream f(in_path);
    f << page;
  }
  const pid_t pid = process::SpawnServer({ToolBinary(), "check", "metrics"}, in_path, out_path);
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  result.output = process::ReadFile(out_path);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}

double SampleValue(const std::string& page, const std::string& series) {
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace vantrel::testing::prometheus
