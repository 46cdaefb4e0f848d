/*
 * Checks the exact output of the formatters with GoogleTest. Each test that formats a time first
 * creates a ZoneGuard, because the expected strings depend on the local zone, and they share the
 * instant kTime. TZ belongs to the whole process, so these tests must not run beside threads that
 * use local time.
 */
#include "service/logger/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>


namespace vantrel::logger {
namespace {

// Sets TZ for one test and puts the previous zone back afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied because the setenv below may invalidate the pointer from getenv.
    // had_ tells an unset TZ from an empty one, so the destructor knows whether to restore or
    // unset it.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so tzset has to follow each change of the
    // variable.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// 2024-03-05T06:07:08Z
const auto kTime = std::chrono::system_clock::from_time_t(1709618828);

TEST(Format, TimeIsRFC3339WithTheLocalOffset) {
  struct Row {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings count hours west of UTC as positive, so the signs look reversed: CST-8 is
  // eight hours ahead and turns 06:07:08 into 14:07:08+08:00, while EST5 gives 01:07:08-05:00. The
  // last row covers an offset with minutes.
  const Row rows[] = {
      {"UTC", "2024-03-05T06:07:08Z"},
      {"CST-8", "2024-03-05T14:07:08+08:00"},
      {"EST5", "2024-03-05T01:07:08-05:00"},
      {"IST-5:30", "2024-03-05T11:37:08+05:30"},
  };
  for (const auto& row : rows) {
    // Being inside the loop, the guard restores the zone before the next row sets its own.
    ZoneGuard zone(row.tz);
    EXPECT_EQ(FormatTime(kTime), row.want) << row.tz;
  }
}

TEST(Format, TextValuesAreBareOnlyFromTheSafeCharacterSet) {
  ZoneGuard zone("UTC");
  struct Row {
    std::string value;
    std::string shown;
  };
  const Row rows[] = {
      {"v3.1.0", "v3.1.0"},
      {"__main__", "__main__"},
      {"a-b.c/d@e^f_g+h", "a-b.c/d@e^f_g+h"},
      {"", ""},
      {"two words", R"("two words")"},
      {"k=v", R"("k=v")"},
      {"host:9000", R"("host:9000")"},
      {"50%", R"("50%")"},
      {"接收到信号[hangup]", "\"接收到信号[hangup]\""},
      {"quote\"d", R"("quote\"d")"},
  };
  for (const auto& row : rows) {
    // Line holds only a pointer to the fields, so the vector needs a name and must live until
    // FormatLine returns.
    Fields fields{{"f", row.value}};
    Line line{kTime, Level::Info, "m", &fields};
    EXPECT_EQ(FormatLine(Format::Text, line), "time=\"2024-03-05T06:07:08Z\" level=info msg=m f=" + row.shown + "\n")
        << row.value;
  }
}

TEST(Format, TextOrderIsTimeLevelMsgThenSortedFields) {
  ZoneGuard zone("CST-8");
  // The fields are given out of order, and the one called msg must come out as fields.msg beside
  // the real message.
  Fields fields{{"version", "v3.1.0"}, {"tag", "__main__"}, {"trace_id", "t-1"}, {"msg", "clash"}};
  Line line{kTime, Level::Error, "Required flag \"conf\" not set", &fields};
  EXPECT_EQ(FormatLine(Format::Text, line),
            "time=\"2024-03-05T14:07:08+08:00\" level=error msg=\"Required flag \\\"conf\\\" not set\" "
            "fields.msg=clash tag=__main__ trace_id=t-1 version=v3.1.0\n");

  // An empty message leaves msg out; a line without fields is just time and level.
  Line bare{kTime, Level::Debug, "", nullptr};
  EXPECT_EQ(FormatLine(Format::Text, bare), "time=\"2024-03-05T14:07:08+08:00\" level=debug\n");
}

TEST(Format, LevelNames) {
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(LevelName(static_cast<Level>(i)), names[i]);
  // 7 is one past Trace; the enum has a fixed underlying type, so the cast is valid and LevelName
  // falls through its switch.
  EXPECT_EQ(LevelName(static_cast<Level>(7)), "unknown");
}

// Here time is not first: it sorts between tag and user_id. Markup characters are escaped, while
// the Chinese text stays as it is.
TEST(Format, JSONLineHasAllMembersSortedAndEscapesMarkup) {
  ZoneGuard zone("UTC");
  Fields fields{{"version", "v3.1.0"}, {"tag", "__main__"}, {"user_id", "<u&1>"}};
  Line line{kTime, Level::Info, "服务退出 <ok> & done", &fields};
  EXPECT_EQ(FormatLine(Format::JSON, line),
            R"({"level":"info","msg":"服务退出 \u003cok\u003e \u0026 done","tag":"__main__",)"
            R"("time":"2024-03-05T06:07:08Z","user_id":"\u003cu\u00261\u003e","version":"v3.1.0"})"
            "\n");
  // Unlike the text format, JSON keeps msg when it is empty.
  Line empty{kTime, Level::Warning, "", nullptr};
  EXPECT_EQ(FormatLine(Format::JSON, empty), R"({"level":"warning","msg":"","time":"2024-03-05T06:07:08Z"})"
                                             "\n");
}

}  // namespace
}  // namespace vantrel::logger
