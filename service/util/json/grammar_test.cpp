// The grammar pieces the parser and the path scanner share, and the parser's texts for
// each way a number or an escape can break.

#include "service/util/json/grammar.h"

#include <gtest/gtest.h>

#include <string>

#include "service/util/json/codec.h"
#include "service/util/json/parser.h"
#include "service/util/json/value.h"

namespace vantrel::json {
namespace {

// Every byte that ends a plain run, put at every offset of a long ASCII text: the 16-byte
// steps and the byte-at-a-time tail must stop at the same place, and the codec must read
// and write the text the same either way.
TEST(PlainRunEnd, StopsAtTheFirstSpecialByteAtEveryOffset) {
  struct Case {
    char stop;
    bool endsHtmlOnly;  // ends the writer's run but not the parser's
  };
  const Case cases[] = {{'"', false}, {'\\', false}, {'\n', false}, {'\x1f', false}, {'\x00', false},
                        {'\x80', false}, {'\xe4', false}, {'\xff', false}, {'<', true}, {'>', true}, {'&', true}};
  for (const Case& c : cases) {
    for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 40}) {
      for (size_t at = 0; at <= len; ++at) {
        std::string text(len, 'a');
        if (at < len) text[at] = c.stop;
        const size_t parserEnd = at < len && !c.endsHtmlOnly ? at : len;
        const size_t writerEnd = at < len ? at : len;
        EXPECT_EQ(PlainRunEnd(text, 0), parserEnd) << "byte " << int(c.stop) << " at " << at << " of " << len;
        EXPECT_EQ(PlainRunEnd</*html=*/true>(text, 0), writerEnd) << "byte " << int(c.stop) << " at " << at;
        // From a later start the run still ends at the same byte.
        if (at > 3) {
          EXPECT_EQ(PlainRunEnd(text, 3), parserEnd);
        }
      }
    }
  }
}

TEST(PlainRunEnd, TextsSurviveTheCodecWithSpecialsAtEveryOffset) {
  // A 40-byte text with one special at each offset, read from JSON and written back.
  const std::pair<std::string, std::string> specials[] = {
      {"\\\"", "\\\""}, {"\\\\", "\\\\"}, {"\\n", "\\n"}, {"中", "中"}, {"<", "\\u003c"}, {"&", "\\u0026"}};
  for (const auto& [in, out] : specials) {
    for (size_t at = 0; at <= 40; ++at) {
      const std::string head(at, 'x'), tail(40 - at, 'y');
      Value v;
      ASSERT_FALSE(Unmarshal("\"" + head + in + tail + "\"", &v)) << in << " at " << at;
      auto written = Marshal(v);
      ASSERT_FALSE(written.err);
      EXPECT_EQ(written.value, "\"" + head + out + tail + "\"") << in << " at " << at;
    }
  }
}

TEST(PlainRunEnd, MultiByteRunsKeepTheirBreaks) {
  // Runs of multi-byte characters are taken whole. Read, a malformed byte inside one
  // becomes U+FFFD; written, it becomes the escape \ufffd, and U+2028/U+2029 are escaped.
  struct Case {
    std::string text;   // as read from JSON, or as the value holds it when written
    std::string read;   // the value read from the quoted text
    std::string wrote;  // Marshal of a value holding text, quotes left out
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"中文中文", "中文中文", "中文中文"},
      {"中文\xff中文", "中文" + fffd + "中文", "中文\\ufffd中文"},
      {"\xff\xfe中", fffd + fffd + "中", "\\ufffd\\ufffd中"},
      {"中\xe4\xb8", "中" + fffd + fffd, "中\\ufffd\\ufffd"},
      {"中\u2028文\u2029", "中\u2028文\u2029", "中\\u2028文\\u2029"},
      {"é中a中é", "é中a中é", "é中a中é"},
  };
  for (const Case& c : cases) {
    Value v;
    ASSERT_FALSE(Unmarshal("\"" + c.text + "\"", &v)) << c.text;
    EXPECT_EQ(v.as_string(), c.read) << c.text;
    auto written = Marshal(Value(c.text));
    ASSERT_FALSE(written.err);
    EXPECT_EQ(written.value, "\"" + c.wrote + "\"") << c.text;
  }
}

TEST(ScanNumber, ExtentAndFaultOfEachForm) {
  struct Row {
    std::string text;
    size_t end;
    NumberFault fault;
    std::string parse_error;  // Parse of the text alone; empty when it parses
  };
  const Row rows[] = {
      {"0", 1, NumberFault::kNone, ""},
      {"-12.5e+3", 8, NumberFault::kNone, ""},
      {"1E9", 3, NumberFault::kNone, ""},
      {"0123", 1, NumberFault::kNone, "invalid character '1' after top-level value (offset 2)"},
      {"12x", 2, NumberFault::kNone, "invalid character 'x' after top-level value (offset 3)"},
      {"-", 1, NumberFault::kDigit, "unexpected end of JSON input"},
      {"-a", 1, NumberFault::kDigit, "invalid character 'a' in numeric literal (offset 2)"},
      {"1.", 2, NumberFault::kFraction, "unexpected end of JSON input"},
      {"1.e5", 2, NumberFault::kFraction, "invalid character 'e' after decimal point in numeric literal (offset 3)"},
      {"1e", 2, NumberFault::kExponent, "unexpected end of JSON input"},
      {"1e+x", 3, NumberFault::kExponent, "invalid character 'x' in exponent of numeric literal (offset 4)"},
  };
  for (const auto& row : rows) {
    const NumberScan got = ScanNumber(row.text, 0);
    EXPECT_EQ(got.end, row.end) << row.text;
    EXPECT_EQ(got.fault, row.fault) << row.text;
    Value v;
    const auto err = Parse(row.text, &v);
    EXPECT_EQ(err ? err.message() : "", row.parse_error) << row.text;
  }
  // Starts where it is told and reads no further than the number.
  EXPECT_EQ(ScanNumber("[1,-2]", 3).end, 5u);
}

TEST(DecodeEscape, EachEscapeAndItsFailures) {
  struct Row {
    std::string text;  // starts at the letter after the backslash
    bool ok;
    size_t end;
    uint32_t cp;
  };
  const Row rows[] = {
      {"n", true, 1, '\n'},
      {"t", true, 1, '\t'},
      {"/", true, 1, '/'},
      {"\"x", true, 1, '"'},
      {"\\", true, 1, '\\'},
      {"u00e9", true, 5, 0xE9},
      {"u4E2D", true, 5, 0x4E2D},
      {"ud83d\\ude00", true, 11, 0x1F600},  // a surrogate pair is one code point
      {"ud83d", true, 5, 0xFFFD},           // high surrogate alone
      {"ud83d\\u0041", true, 5, 0xFFFD},    // followed by something that is no low half
      {"ude00", true, 5, 0xFFFD},           // low surrogate alone
      {"x", false, 0, 0},
      {"u12", false, 0, 0},
      {"u12g4", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& row : rows) {
    const Escape got = DecodeEscape(row.text, 0);
    EXPECT_EQ(got.ok, row.ok) << row.text;
    if (!row.ok) continue;
    EXPECT_EQ(got.end, row.end) << row.text;
    EXPECT_EQ(got.cp, row.cp) << row.text;
  }
}

TEST(DecodeEscape, ParserTextsForBrokenEscapes) {
  struct Row {
    std::string json;
    std::string want;  // the decoded text, or the error
  };
  const Row rows[] = {
      {R"("a\u00e9\n")", "a\xc3\xa9\n"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\q")", "invalid character 'q' in string escape code (offset 3)"},
      {R"("\u12x4")", "invalid character '1' in \\u hexadecimal character escape (offset 4)"},
      {R"("\)", "unexpected end of JSON input"},
  };
  for (const auto& row : rows) {
    Value v;
    const auto err = Parse(row.json, &v);
    EXPECT_EQ(err ? err.message() : v.as_string(), row.want) << row.json;
  }
}

}  // namespace
}  // namespace vantrel::json
