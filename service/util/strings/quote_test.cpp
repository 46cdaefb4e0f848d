/*
 * Checks Quote, and through it AppendQuoted, against a table of inputs and exact outputs covering
 * ASCII escapes, malformed UTF-8, and printable and non-printable characters beyond ASCII.
 */
#include "service/util/strings/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::strings {
namespace {

TEST(Quote, EscapesLikeGoQuoting) {
  struct Row {
    std::string in;
    std::string want;
  };
  // The NUL row passes its length, 5, because a string built from the bare literal would end at
  // the embedded zero and lose the x.
  const Row rows[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"服务启动，运行模式：debug", "\"服务启动，运行模式：debug\""},
      {"bad \xff\xfe byte", R"("bad \xff\xfe byte")"},
      {"cut \xe6\x9c", R"("cut \xe6\x9c")"},
      {"nbsp\xc2\xa0zw\xe2\x80\x8b", R"("nbsp\u00a0zw\u200b")"},
      {"bom\xef\xbb\xbf", R"("bom\ufeff")"},
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
      {"tag \xf3\xa0\x80\x81", R"("tag \U000e0001")"},
  };
  for (const auto& row : rows) EXPECT_EQ(Quote(row.in), row.want) << row.in;
}

}  // namespace
}  // namespace vantrel::strings
