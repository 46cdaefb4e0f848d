/*
 * Checks level filtering, line formats, context fields, failed writes and locking through real
 * files: a test opens an output in its own temporary folder, logs to it, reads the file back and
 * compares the text. Two smaller tests check the context readers and Sprintf in memory. A clock
 * fixed at the Unix epoch makes whole lines predictable. Files can be read while the output is
 * still open, because Output::Write passes the bytes to the system before it returns.
 */
#include "service/logger/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "service/logger/entry.h"

namespace vantrel::logger {
namespace {

namespace fs = std::filesystem;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "logger_test.XXXXXX").string();
    // mkdtemp fills in the X's in place, so dir_ can be set only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<Output> Open(const std::string& name) {
    auto r = Output::OpenAppend((dir_ / name).string());
    // EXPECT, not ASSERT: a fatal assertion cannot be used in a function that returns a value.
    EXPECT_FALSE(r.err) << r.err.message();
    return r.value;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline, so "a\nb\n" gives two lines and no empty third.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  static std::chrono::system_clock::time_point Fixed() { return std::chrono::system_clock::from_time_t(0); }

  fs::path dir_;
};

TEST_F(LoggerTest, LevelDecidesWhichLinesAreWritten) {
  struct Row {
    uint32_t level;
    size_t written;  // lines out of one per level 0..6
  };
  // Level N lets levels 0 to N through, so N + 1 lines are written up to the 7 there are: level 2
  // gives 3, and the largest uint32_t still gives 7.
  const Row rows[] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {7, 7}, {0xFFFFFFFFu, 7}};
  for (const auto& row : rows) {
    // Outputs append, so rows sharing one file would add up their counts.
    const std::string name = "levels" + std::to_string(row.level);
    Logger log(Open(name), Output::Stderr(), Fixed);
    log.SetLevel(row.level);
    for (uint32_t l = 0; l <= 6; ++l) log.Write(static_cast<Level>(l), "x");
    auto lines = Lines(Read(name));
    ASSERT_EQ(lines.size(), row.written) << "level " << row.level;
    // Lines keep the order of writing, so line i must name level i.
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(std::string("level=") + std::string(LevelName(static_cast<Level>(i)))), std::string::npos);
    }
  }
}

TEST_F(LoggerTest, StartsAtInfoWithTextLines) {
  Logger log(Open("defaults"), Output::Stderr(), Fixed);
  EXPECT_EQ(log.GetLevel(), 4u);
  log.Write(Level::Debug, "hidden");
  log.Write(Level::Info, "shown");
  EXPECT_EQ(Read("defaults"), "time=\"1970-01-01T00:00:00Z\" level=info msg=shown\n");
}

TEST_F(LoggerTest, OnlyExactJsonSelectsJSONLines) {
  const std::pair<const char*, bool> rows[] = {{"json", true}, {"JSON", false}, {"Json", false}, {"text", false}, {"", false}};
  for (const auto& [name, json] : rows) {
    const std::string file = std::string("fmt-") + name;
    Logger log(Open(file), Output::Stderr(), Fixed);
    log.SetFormatter(name);
    log.Write(Level::Info, "m");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(Read(file).rfind(json ? "{" : "time=", 0), 0u) << name;
  }
}

TEST_F(LoggerTest, ContextFieldsCarryVersionAndWhatTheContextHolds) {
  auto bg = context::Context::Background();
  struct Row {
    context::Context ctx;
    std::string version;
    std::string want;  // text line fields after msg
  };
  // The version is printed even when empty, while an empty tag is left out. Fields come out in
  // name order, not nesting order: in the last row the tag was set first and the stack last, yet
  // stack leads.
  const Row rows[] = {
      {bg, "", "version="},
      {NewTagContext(bg, "__main__"), "v3.1.0", "tag=__main__ version=v3.1.0"},
      {NewTagContext(bg, ""), "v3.1.0", "version=v3.1.0"},
      {NewStackContext(NewUserIDContext(NewTraceIDContext(NewTagContext(bg, "t"), "tr-1"), "u-1"),
                       errors::Prefix("变量替换错误", errors::Error::Make("boom"))),
       "v", "stack=\"变量替换错误: boom\" tag=t trace_id=tr-1 user_id=u-1 version=v"},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string file = "ctx" + std::to_string(n++);
    Logger log(Open(file), Output::Stderr(), Fixed);
    Entry(log, ContextFields(row.ctx, row.version)).Infof("接收到信号[%s]", "hangup");
    EXPECT_EQ(Read(file), "time=\"1970-01-01T00:00:00Z\" level=info msg=\"接收到信号[hangup]\" " + row.want + "\n");
  }
}

TEST_F(LoggerTest, ContextReadersIgnoreValuesOfOtherTypes) {
  auto bg = context::Context::Background();
  EXPECT_EQ(FromTagContext(bg), "");
  EXPECT_FALSE(FromStackContext(bg));
  auto ctx = NewTagContext(NewTraceIDContext(bg, "tr"), "tag");
  EXPECT_EQ(FromTagContext(ctx), "tag");
  EXPECT_EQ(FromTraceIDContext(ctx), "tr");
  // Absent, not mistaken for the tag or trace ID held in the same chain.
  EXPECT_EQ(FromUserIDContext(ctx), "");
  // A tag set later shadows the earlier one; the trace ID stays readable.
  auto inner = NewTagContext(ctx, "inner");
  EXPECT_EQ(FromTagContext(inner), "inner");
  EXPECT_EQ(FromTraceIDContext(inner), "tr");
}

TEST_F(LoggerTest, PlainWritersCarryNoFields) {
  auto out = Open("plain");
  Std().SetOutput(out);
  // Debug is 5, so the default level of 4 would drop the first line.
  Std().SetLevel(5);
  SetVersion("v3.1.0");
  Debugf("step %d of %s", 2, "job");
  Errorf("redis close error: %s", "closed");
  WithContext(NewTagContext(context::Context::Background(), "__main__")).Errorf("failed");
  // The process-wide logger outlives this test, so it is restored before the fatal assertion
  // below, which could return early and leave it pointing at a file in a deleted folder.
  Std().SetOutput(Output::Stderr());
  Std().SetLevel(4);
  SetVersion("");
  auto lines = Lines(Read("plain"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"(level=debug msg="step 2 of job")"), std::string::npos);
  // No fields follow the message.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "job\"");
  EXPECT_NE(lines[1].find(R"(level=error msg="redis close error: closed")"), std::string::npos);
  // A version is set, yet it shows only on the line written through WithContext.
  EXPECT_EQ(lines[1].find("version"), std::string::npos);
  EXPECT_NE(lines[2].find("msg=failed tag=__main__ version=v3.1.0"), std::string::npos);
}

TEST_F(LoggerTest, FailedWriteLosesTheLineAndSaysWhy) {
  auto out = Open("closed.log");
  auto notice = Open("notice");
  Logger log(out, notice, Fixed);
  log.Write(Level::Info, "before");
  log.CloseOutput(out);
  // The logger still holds the closed output, so this write fails and the reason goes to notice.
  log.Write(Level::Info, "after");
  EXPECT_EQ(Lines(Read("closed.log")).size(), 1u);
  EXPECT_EQ(Read("notice"), "Failed to write to log, write " + (dir_ / "closed.log").string() + ": file already closed\n");
}

TEST_F(LoggerTest, OpenAppendKeepsExistingLines) {
  {
    // The inner braces destroy the stream, which flushes the old line before the logger appends.
    std::ofstream(dir_ / "keep.log") << "old line\n";
  }
  Logger log(Open("keep.log"), Output::Stderr(), Fixed);
  log.Write(Level::Info, "new");
  EXPECT_EQ(Read("keep.log"), "old line\ntime=\"1970-01-01T00:00:00Z\" level=info msg=new\n");
  // O_CREAT makes a file but not its parent folders, so this open fails.
  auto missing = Output::OpenAppend((dir_ / "no" / "such" / "dir.log").string());
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err.message().find("open "), std::string::npos);
}

TEST_F(LoggerTest, BadFormatDoesNotThrow) {
  EXPECT_EQ(Sprintf("%d", 7), "7");
  // Text given for %d cannot be rendered; the result must still contain the raw format.
  EXPECT_NE(Sprintf("%d items", "seven").find("%d items"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  auto out = Open("many.log");
  Logger log(out, Output::Stderr());
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      // Each thread repeats its own letter, 'a' to 'h', so a line mixed from two threads would
      // show a second letter or a wrong length.
      const std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log.Write(Level::Info, payload);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(Read("many.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    auto pos = line.find("msg=");
    ASSERT_NE(pos, std::string::npos) << line;
    // No fields follow and plain letters need no quotes, so the rest of the line is exactly the
    // payload.
    std::string msg = line.substr(pos + 4);
    ASSERT_EQ(msg.size(), 200u) << line;
    EXPECT_EQ(msg.find_first_not_of(msg[0]), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vantrel::logger
