// The fixture itself: Prometheus scrapes a page it is pointed at and answers queries for it,
// and promtool tells a sound exposition from a broken one.

#include "testing/prometheus/prometheus_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "testing/process/server_process.h"

namespace vantrel::testing::prometheus {
namespace {

using namespace std::chrono_literals;

TEST(PrometheusFixture, ScrapesTheTargetAndAnswersQueries) {
  httplib::Server page;
  // Atomic because the page is served on httplib's threads while the test changes the value.
  std::atomic<int> value{42};
  page.Get("/metrics", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("# HELP demo_value A value.\n# TYPE demo_value gauge\ndemo_value " +
                        std::to_string(value.load()) + "\n",
                    "text/plain; version=0.0.4");
  });
  const int port = process::FreePort();
  ASSERT_TRUE(page.bind_to_port("127.0.0.1", port));
  // listen_after_bind blocks until stop() is called, so it needs a thread of its own. The port is
  // already bound by then, and a port that was taken fails the test before the thread exists.
  std::thread serving([&] { page.listen_after_bind(); });
  while (!page.is_running()) std::this_thread::sleep_for(1ms);

  {
    // The inner block ends Prometheus before the page is stopped, so the target is there for as
    // long as it is scraped.
    Prometheus prom("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(prom.ok()) << prom.error();
    // 20 s leaves room for many one-second scrapes; the wait returns as soon as the value matches.
    EXPECT_EQ(prom.WaitForValue("demo_value", 42, 20s), 42) << prom.Log();
    value = 7;  // the next scrape brings the new value
    EXPECT_EQ(prom.WaitForValue("demo_value", 7, 20s), 7) << prom.Log();
    std::string why;
    // Two failures that Query must tell apart: a valid query without a series, and a malformed one
    // that the server refuses with status 400.
    EXPECT_FALSE(prom.Query("no_such_metric", &why));
    EXPECT_EQ(why, "empty result");
    EXPECT_FALSE(prom.Query("demo_value{", &why));
    EXPECT_NE(why.find("status 400"), std::string::npos) << why;
  }
  // Stopping makes listen_after_bind return; without it join would wait forever.
  page.stop();
  serving.join();
}

TEST(PrometheusFixture, PromtoolChecksAPage) {
  struct Row {
    const char* name;
    std::string page;
    bool clean;  // exit status 0 and nothing printed
  } rows[] = {
      {"sound", "# HELP a_total As.\n# TYPE a_total counter\na_total{k=\"v\"} 1\n", true},
      {"syntax error", "# HELP a_total As.\n# TYPE a_total counter\na_total{k=\"v\" 1\n", false},
      {"counter without _total", "# HELP a As.\n# TYPE a counter\na 1\n", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const CheckResult check = CheckMetrics(r.page);
    // -1 means there is no verdict on the page, so the checks below would mean nothing.
    ASSERT_NE(check.status, -1) << check.output;
    if (r.clean) {
      EXPECT_EQ(check.status, 0) << check.output;
      EXPECT_EQ(check.output, "");
    } else {
      // Either a non-zero status or some printed text counts as a finding, so the row does not
      // depend on which of the two promtool uses.
      EXPECT_TRUE(check.status != 0 || !check.output.empty()) << "promtool found nothing wrong";
    }
  }
}

}  // namespace
}  // namespace vantrel::testing::prometheus
