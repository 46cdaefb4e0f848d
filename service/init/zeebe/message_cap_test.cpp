#include "service/init/zeebe/message_cap.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::zeebe {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CapMessage, KeepsWholeCharactersWithinTheLimitAndCountsTheCut) {
  struct Case {
    std::string name;
    std::string text;
    size_t limit;
    std::string want;
  };
  const std::string ascii = Repeat("abcdefghij", 5);  // 50 bytes
  // The marker for a 50- to 99-byte text takes 17 bytes, so a limit of 30 keeps 13 of them.
  const Case cases[] = {
      {"empty", "", 30, ""},
      {"shorter than the limit", "流程 [x] 100% %s ok", 30, "流程 [x] 100% %s ok"},
      {"exactly the limit", ascii.substr(0, 30), 30, ascii.substr(0, 30)},
      {"one byte over", ascii.substr(0, 31), 30, "abcdefghijabc\xE2\x80\xA6(18 bytes cut)"},
      {"ascii", ascii, 30, "abcdefghijabc\xE2\x80\xA6(37 bytes cut)"},
      // The 13th byte is inside a character: the cut moves back to the character's start.
      {"two-byte characters", Repeat("é", 25), 30, Repeat("é", 6) + "\xE2\x80\xA6(38 bytes cut)"},
      {"three-byte characters", Repeat("中", 20), 30, Repeat("中", 4) + "\xE2\x80\xA6(48 bytes cut)"},
      {"four-byte characters", Repeat("😀", 10), 30, Repeat("😀", 3) + "\xE2\x80\xA6(28 bytes cut)"},
      // The 13th byte starts a character: nothing moves.
      {"cut on a character's start", "a" + Repeat("中", 20), 30, "a" + Repeat("中", 4) + "\xE2\x80\xA6(48 bytes cut)"},
      // Broken text: a run of continuation bytes is not followed further than a character.
      {"continuation bytes only", std::string(50, '\x80'), 30, std::string(10, '\x80') + "\xE2\x80\xA6(40 bytes cut)"},
      {"limit below the marker", ascii, 5, "\xE2\x80\xA6(50 bytes cut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = CapMessage(c.text, c.limit);
    EXPECT_EQ(got, c.want);
    if (c.limit >= 17) {
      EXPECT_LE(got.size(), c.limit);
      EXPECT_EQ(CapMessage(got, c.limit), got) << "capping twice changes nothing";
    }
  }
}

// A platform error body of megabytes in a fail message: the default limit applies.
TEST(CapMessage, DefaultLimitOnAMegabyteText) {
  const std::string head = "根据jobKey查询任务错误: ";
  const std::string text = head + std::string(6u << 20, 'x');
  const std::string got = CapMessage(text);
  ASSERT_LE(got.size(), kMaxFailMessageBytes);
  EXPECT_GT(got.size(), kMaxFailMessageBytes - 32);
  EXPECT_EQ(got.rfind(head, 0), 0u);
  const size_t marker = got.rfind("\xE2\x80\xA6(");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(got.substr(marker), "\xE2\x80\xA6(" + std::to_string(text.size() - marker) + " bytes cut)");
  EXPECT_EQ(text.compare(0, marker, got, 0, marker), 0) << "the kept part is the text's head";
  EXPECT_EQ(CapMessage(std::string(kMaxFailMessageBytes, 'y')), std::string(kMaxFailMessageBytes, 'y'));
}

}  // namespace
}  // namespace vantrel::zeebe
