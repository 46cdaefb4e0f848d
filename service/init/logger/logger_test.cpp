/*
 * Runs NewLogger against the process-wide logger returned by logger::Std() and checks its level,
 * format and output through what ends up in files. Each test gets its own temporary directory, and
 * because the logger is shared state, TearDown puts level, format and output back before the next
 * test runs. The usual path is to point the logger at a sentinel file, call NewLogger with a
 * config, log a line and read the files to see where it went. The value of a successful result is
 * a cleanup function that the caller runs when done with the log file.
 */
#include "service/init/logger/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/logger/entry.h"
#include "service/logger/logger.h"

namespace vantrel::logger {
namespace {

namespace fs = std::filesystem;

class NewLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "init_logger_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and tmpl holds the real name only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Back to the start-up settings for the next test.
    logger::Std().SetLevel(4);
    logger::Std().SetFormatter("text");
    logger::Std().SetOutput(logger::Output::Stderr());
    // Deleted last, once the logger no longer writes to a file in this directory.
    fs::remove_all(dir_);
  }
  // Gives the file's bytes unchanged; a missing file reads as an empty text.
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Points the process-wide logger at a file, so a later line shows where output went.
  std::shared_ptr<logger::Output> Sentinel() {
    auto r = logger::Output::OpenAppend((dir_ / "sentinel").string());
    EXPECT_FALSE(r.err);
    logger::Std().SetOutput(r.value);
    return r.value;
  }

  fs::path dir_;
};

TEST_F(NewLoggerTest, FileInMissingDirectoriesIsCreatedAndAppendedAcrossRuns) {
  // The permission bits checked below depend on the umask, so it is fixed here: 0666 without 022
  // is 0644 for the file, and 0777 without 022 is 0755 for the directory.
  const mode_t old = umask(022);
  config::Log c;
  c.Level = 4;
  c.Output = "file";
  c.OutputFile = (dir_ / "a" / "b" / "svc.log").string();
  // The second run opens the file the first one left, so truncating instead of appending would
  // lose "run 1".
  for (int run = 1; run <= 2; ++run) {
    auto r = NewLogger(c);
    ASSERT_FALSE(r.err) << r.err.message();
    logger::WithContext().Infof("run %d", run);
    r.value();
    // After the cleanup the file is closed: this line does not reach it.
    logger::WithContext().Infof("after close %d", run);
  }
  umask(old);
  const std::string text = Read(c.OutputFile);
  EXPECT_NE(text.find("msg=\"run 1\""), std::string::npos);
  EXPECT_GT(text.find("msg=\"run 2\""), text.find("msg=\"run 1\""));
  EXPECT_EQ(text.find("after close"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(c.OutputFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(NewLoggerTest, UnrecognisedOutputsLeaveTheOutputAlone) {
  struct Row {
    const char* output;
    const char* file;
  };
  // Names match by exact case, so "FILE" is not "file" even with a usable path, and "file" without
  // a path counts as no output at all.
  const Row rows[] = {{"FILE", "x.log"}, {"Stdout", ""}, {"STDERR", ""}, {"", ""}, {"file", ""}, {"syslog", ""}};
  for (const auto& row : rows) {
    auto sentinel = Sentinel();
    config::Log c;
    c.Level = 4;
    c.Output = row.output;
    c.OutputFile = row.file[0] ? (dir_ / row.file).string() : "";
    auto r = NewLogger(c);
    ASSERT_FALSE(r.err) << row.output;
    logger::Errorf("to sentinel %s", row.output);
    r.value();  // nothing was opened, so nothing is closed
    logger::Errorf("still there %s", row.output);
    const std::string text = Read(dir_ / "sentinel");
    EXPECT_NE(text.find(std::string("to sentinel ") + row.output), std::string::npos) << row.output;
    EXPECT_NE(text.find(std::string("still there ") + row.output), std::string::npos) << row.output;
    // Only the "FILE" row names x.log; its absence shows that the path was not opened.
    EXPECT_FALSE(fs::exists(dir_ / "x.log"));
  }
}

TEST_F(NewLoggerTest, StdoutAndStderrAreSelectedByExactName) {
  // Text already buffered for the real stdout must leave before descriptor 1 is redirected, or it
  // would land in the capture file.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  FILE* capture = std::fopen((dir_ / "stdout").c_str(), "w");
  ASSERT_NE(capture, nullptr);
  dup2(fileno(capture), STDOUT_FILENO);
  Sentinel();
  config::Log c;
  c.Level = 2;
  c.Output = "stdout";
  ASSERT_FALSE(NewLogger(c).err);
  logger::Errorf("on stdout");
  c.Output = "stderr";
  ASSERT_FALSE(NewLogger(c).err);
  // The line logged to stdout must have reached descriptor 1 by now, since later writes go to the
  // real stdout again.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::fclose(capture);
  EXPECT_NE(Read(dir_ / "stdout").find("msg=\"on stdout\""), std::string::npos);
  // An empty sentinel shows that both names replaced the earlier output.
  EXPECT_EQ(Read(dir_ / "sentinel"), "");
}

TEST_F(NewLoggerTest, OpenFailureKeepsLevelAndFormatButNotTheOutput) {
  Sentinel();
  fs::create_directories(dir_ / "is-a-dir");
  config::Log c;
  c.Level = 6;
  c.Format = "json";
  c.Output = "file";
  // The path exists but is a directory, so opening it for writing fails.
  c.OutputFile = (dir_ / "is-a-dir").string();
  auto r = NewLogger(c);
  ASSERT_TRUE(r.err);
  // rfind with position 0 tests for a prefix; the system's reason after it is left open.
  EXPECT_EQ(r.err.message().rfind("open " + c.OutputFile + ": ", 0), 0u) << r.err.message();
  EXPECT_EQ(logger::Std().GetLevel(), 6u);
  logger::Debugf("json line");
  // The debug line passes level 6, is in JSON and still arrives in the sentinel: level and format
  // were applied, the output was not changed.
  EXPECT_EQ(Read(dir_ / "sentinel").rfind("{\"level\":\"debug\",\"msg\":\"json line\"", 0), 0u);
}

TEST_F(NewLoggerTest, LevelIsStoredWithoutRangeCheck) {
  // The level is converted to 32 unsigned bits, so -1 becomes 0xFFFFFFFF, the largest level.
  const std::pair<int64_t, uint32_t> rows[] = {{0, 0}, {6, 6}, {99, 99}, {-1, 0xFFFFFFFFu}};
  for (const auto& [in, want] : rows) {
    config::Log c;
    c.Level = in;
    ASSERT_FALSE(NewLogger(c).err);
    EXPECT_EQ(logger::Std().GetLevel(), want) << in;
    // Trace needs level 6 or more, which a negative input also meets after the conversion.
    EXPECT_EQ(logger::Std().Enabled(logger::Level::Trace), in < 0 || in >= 6) << in;
  }
}

}  // namespace
}  // namespace vantrel::logger
