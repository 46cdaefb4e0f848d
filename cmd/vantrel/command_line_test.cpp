// command_line::Read against the recorded command lines of testdata/command_lines.tsv: every
// field of the result and the error text, for each of 10,500 lines drawn at random from
// known flags, near misses, dashes, "=", empty and non-ASCII texts, words, repeated flags and
// "--" (command_line_cases_gen.cpp writes the file, and says how).

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cmd/vantrel/command_line.h"
#include "cmd/vantrel/test_command_lines.h"

namespace command_line {
namespace {

constexpr size_t kRecordedCases = 10500;

TEST(CommandLineReadTest, EveryRecordedLineIsReadAsRecorded) {
  std::ifstream file(VANTREL_COMMAND_LINE_CASES, std::ios::binary);
  ASSERT_TRUE(file) << "cannot open " << VANTREL_COMMAND_LINE_CASES;
  size_t cases = 0;
  size_t lineNo = 0;
  for (std::string text; std::getline(file, text);) {
    ++lineNo;
    if (text.empty() || text[0] == '#') continue;
    const std::optional<cases::Case> c = cases::ParseCase(text);
    ASSERT_TRUE(c) << "line " << lineNo << " is not a case: " << text;
    ++cases;
    EXPECT_EQ(cases::FormatReading(Read(c->args)), c->reading)
        << "line " << lineNo << ": " << cases::FormatArgs(c->args);
  }
  EXPECT_EQ(cases, kRecordedCases);
}

// The file's format itself: a text with every kind of escape reads back as it was.
TEST(CommandLineReadTest, QuotedArgumentsReadBack) {
  const std::vector<std::string> args = {"", "-c", "a b", "\"\\", "\a\b\f\n\r\t\v\x01\x7f", "配置",
                                         "\u00a0\u2028", "\U000F0000", "\xff\xc3", "é"};
  EXPECT_EQ(cases::ParseArgs(cases::FormatArgs(args)), args);
  EXPECT_EQ(cases::ParseArgs(""), std::vector<std::string>{});
  EXPECT_EQ(cases::ParseArgs("\"a\"\"b\""), std::nullopt);
  EXPECT_EQ(cases::ParseArgs("\"a"), std::nullopt);
  EXPECT_EQ(cases::ParseArgs("\"\\q\""), std::nullopt);
}

}  // namespace
}  // namespace command_line
