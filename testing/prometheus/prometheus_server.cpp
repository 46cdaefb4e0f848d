/*
 * Runs a real Prometheus against one target and reads values back from it. The constructor writes
 * the configuration, starts the server through ServerProcess on a free port and waits for its
 * ready endpoint; a failure stays in server_, where ok() and error() find it. Query turns one HTTP
 * answer into a number or a reason, and WaitForValue repeats it until a scrape has brought the
 * wanted value. CheckMetrics and SampleValue need no server: they work on the text of a metrics
 * page.
 */
#include "testing/prometheus/prometheus_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace vantrel::testing::prometheus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kPoll = 50ms;
constexpr process::ServerProcess::Timing kTiming{30s, 10s, kPoll};

// A refused connection counts as not ready, which is normal while the server is starting. The
// timeouts, in seconds, keep one probe from using up the start time.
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
  // A variable that is set but empty counts as unset.
  return env != nullptr && *env != '\0' ? env : "prometheus";
}

std::string ToolBinary() {
  const char* env = std::getenv("PROMTOOL");
  return env != nullptr && *env != '\0' ? env : "promtool";
}

Prometheus::Prometheus(const std::string& target) : server_("prometheus", kTiming) {
  if (!server_.ok()) return;
  const std::string config_path = server_.dir() + "/prometheus.yml";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the server starts and reads it. Prometheus rejects a scrape timeout longer than the
  // interval, so change the two together.
  std::ofstream(config_path) << "global:\n"
                             << "  scrape_interval: 1s\n"
                             << "  scrape_timeout: 1s\n"
                             << "  evaluation_interval: 1s\n"
                             << "scrape_configs:\n"
                             << "  - job_name: vantrel\n"
                             << "    static_configs:\n"
                             << "      - targets: ['" << target << "']\n";
  // The result can be dropped because a failed start leaves its text in server_.error().
  server_.StartOnFreePort(
      [&](int port) -> std::vector<std::string> {
        return {Binary(), "--config.file=" + config_path, "--storage.tsdb.path=" + server_.dir() + "/data",
                "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"};
      },
      [this] { return Ready(server_.port()); });
}

std::optional<double> Prometheus::Query(const std::string& query, std::string* why) const {
  auto fail = [why](std::string text) -> std::optional<double> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  httplib::Client cli("127.0.0.1", port());
  cli.set_connection_timeout(2);
  cli.set_read_timeout(5);
  // Passing the query as a parameter lets httplib encode it, so braces and quotes in PromQL need
  // no care from the caller.
  auto res = cli.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
  if (!res) return fail("no answer: " + httplib::to_string(res.error()));
  if (res->status != 200) return fail("status " + std::to_string(res->status) + ": " + res->body);
  // With exceptions turned off, a bad body gives a discarded value, which the next line tests.
  const nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not JSON: " + res->body);
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return fail("no data: " + res->body);
  const auto result = data->find("result");
  if (result == data->end() || !result->is_array()) return fail("no result: " + res->body);
  // A valid query with no matching series ends here, for example before the first scrape.
  if (result->empty()) return fail("empty result");
  const nlohmann::json& first = (*result)[0];
  // A scalar query such as "1" has a result of the form [time, "1"]. Its first element is a
  // number, on which find gives end(), so the query is reported as having no sample.
  const auto value = first.find("value");
  // A sample is [<unix time>, "<value>"].
  if (value == first.end() || !value->is_array() || value->size() != 2 || !(*value)[1].is_string()) {
    return fail("no sample: " + res->body);
  }
  const std::string text = (*value)[1].get<std::string>();
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "1.5x" stops at the x and fails, while "NaN" and "+Inf" are
  // accepted by strtod.
  if (end == text.c_str() || *end != '\0') return fail("not a number: " + text);
  return number;
}

std::optional<double> Prometheus::WaitForValue(const std::string& query, double want,
                                               std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::optional<double> last;
  while (true) {
    // A failed query keeps the earlier value. The result may therefore differ from want after a
    // time-out, and the caller has to compare it.
    if (auto v = Query(query)) last = v;
    if (last && *last == want) return last;
    if (Clock::now() >= deadline) return last;
    // This is 200 ms, several looks for each one-second scrape.
    std::this_thread::sleep_for(kPoll * 4);
  }
}


CheckResult CheckMetrics(const std::string& page) {
  const process::CommandRun run = process::RunCommand({ToolBinary(), "check", "metrics"}, page, 60s);
  return {run.status, run.output};
}

double SampleValue(const std::string& page, const std::string& series) {
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    // The space after the name makes the match exact: "a_total" matches "a_total 5" but neither
    // "a_total_x 5" nor "a_total{k="v"} 5".
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      // stod stops at the first character that is not part of the number, so a timestamp after the
      // value is ignored.
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace vantrel::testing::prometheus
