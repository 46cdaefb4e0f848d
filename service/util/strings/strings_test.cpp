/*
 * Checks the ASCII case, trimming and hexadecimal helpers against tables of inputs and expected
 * results. Rows are checked with EXPECT, so a failing row is reported and the rows after it still
 * run. Many rows hold the bytes just outside a range, where a comparison that is off by one would
 * show.
 */
#include "service/util/strings/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::strings {
namespace {

TEST(EqualFold, ComparesASCIILettersWithoutCase) {
  struct Row {
    std::string a, b;
    bool want;
  };
  // '@' and '`', '[' and '{', and 0xC4 and 0xE4 differ only in bit 0x20, just as 'A' and 'a' do. A
  // fold that flips that bit without checking the range fails on these rows.
  const Row rows[] = {
      {"Content-Length", "content-length", true},
      {"X-REQUEST-PROJECT", "x-request-project", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a' and must stay apart.
      {"@", "`", false},
      {"[", "{", false},
      // Bytes above ASCII compare exactly: no locale may fold them.
      {"\xc4", "\xe4", false},
      {"\xc3\x84", "\xc3\xa4", false},
  };
  for (const auto& row : rows) EXPECT_EQ(EqualFold(row.a, row.b), row.want) << row.a << " ~ " << row.b;
}

TEST(ToLowerToUpper, ChangeOnlyASCIILetters) {
  EXPECT_EQ(ToLower("Redis.PoolSize@[Z]"), "redis.poolsize@[z]");
  EXPECT_EQ(ToUpper("redis.addrs`{a}"), "REDIS.ADDRS`{A}");
  EXPECT_EQ(ToLower("\xc3\x84"), "\xc3\x84");
  EXPECT_EQ(ToUpper("\xc3\xa4"), "\xc3\xa4");
  EXPECT_EQ(ToLower('Q'), 'q');
  // Where char is signed, this byte is negative, fails the c >= 'A' test and comes back as it is.
  EXPECT_EQ(ToLower('\xc4'), '\xc4');
}

TEST(TrimSpace, RemovesASCIIAndUnicodeSpacesAtBothEnds) {
  struct Row {
    std::string in, want;
  };
  // U+200B comes right after the last space of U+2000..U+200A, so it checks the upper bound. The
  // bytes C0 A0 would decode to 0x20, a plain space, if the decoder took overlong forms.
  const Row rows[] = {
      {"  body \r\n", "body"},
      {"\t\v\f", ""},
      {"", ""},
      {"inner  space", "inner  space"},
      {"\xc2\xa0nbsp\xc2\xa0", "nbsp"},                 // U+00A0
      {"\xe3\x80\x80ideo\xe3\x80\x80", "ideo"},         // U+3000
      {"\xe2\x80\x8a" "x" "\xe2\x80\xa8", "x"},         // U+200A, U+2028
      {"\xc2\x85next", "next"},                         // U+0085
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},               // U+200B is not a space
      {"\xff x \xff", "\xff x \xff"},                   // bytes that are not UTF-8 stay
      {"\xc0\xa0x", "\xc0\xa0x"},                       // an overlong form is not a space
      {"错误 ", "错误"},
  };
  for (const auto& row : rows) EXPECT_EQ(TrimSpace(row.in), row.want) << row.in;
}

TEST(Trim, RemovesTheCutsetAtBothEnds) {
  EXPECT_EQ(Trim(" \tchunked\t ", " \t"), "chunked");
  // CR and LF are not in this cutset, so they stay, although TrimSpace would remove them.
  EXPECT_EQ(Trim("\r\nx\r\n", " \t"), "\r\nx\r\n");
  EXPECT_EQ(Trim("   ", " "), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
}

TEST(Hex, DigitsBothWays) {
  struct Row {
    char c;
    int want;
  };
  const Row rows[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                      {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}};
  for (const auto& row : rows) EXPECT_EQ(HexValue(row.c), row.want) << row.c;

  std::string out;
  AppendHex(out, 0x1f, 2);
  AppendHex(out, 0xabc, 4, kHexUpper);
  // Five significant digits in a width of eight are padded with zeros on the left: 000e0001.
  AppendHex(out, 0xe0001, 8);
  EXPECT_EQ(out, "1f0ABC000e0001");
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(HexValue(kHexLower[v]), v);
    EXPECT_EQ(HexValue(kHexUpper[v]), v);
  }
}

}  // namespace
}  // namespace vantrel::strings
