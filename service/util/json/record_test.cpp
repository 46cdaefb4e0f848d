/*
 * Checks how records are written to JSON and read back through their field descriptions. Small
 * record types supply the fields, and most tests pass literal text through Unmarshal or a filled
 * record through Marshal, then compare the outcome. Some go through FromValue, or call Decode with
 * a hand-made state to reach the lenient mode. Tables of rows pair each input with its expected
 * result, and failed checks usually print the row's input or wanted text.
 */
#include <gtest/gtest.h>

#include "service/util/json/codec.h"

namespace vantrel::json {
namespace {

std::string M(const Value& v) { return Marshal(v).value; }
// Unlike M, this puts the error message into the result, so a failed write shows up in the
// comparison instead of as an unexplained value.
template <class T>
std::string M2(const T& v) {
  auto r = Marshal(v);
  return r.err ? "error: " + r.err.message() : r.value;
}

// Each tag differs from its field name in the first letter's case, so a test can tell whether a
// name came from the tag or from the field.
struct Token {
  std::string TokenType;
  int64_t ExpiresAt = 0;
  std::string AccessToken;
  static constexpr auto Fields() {
    return std::make_tuple(Field("TokenType", &Token::TokenType, "tokenType"),
                           Field("ExpiresAt", &Token::ExpiresAt, "expiresAt"),
                           Field("AccessToken", &Token::AccessToken, "accessToken"));
  }
};

// Without tags, the field names themselves are the JSON names. The optional list can be absent,
// which is written as null, unlike an empty list.
struct Inner {
  bool On = false;
  std::optional<std::vector<std::string>> List;
  static constexpr auto Fields() { return std::make_tuple(Field("On", &Inner::On), Field("List", &Inner::List)); }
};

// Covers the tag forms side by side: none, renamed, skipped, quoted, and omitempty with and
// without a name of its own.
struct Tagged {
  std::string Name;
  int64_t Count = 0;
  std::string Hidden = "h";
  int64_t Quoted = 0;
  std::string Empty;
  Inner Sub;
  Value Any;
  std::optional<int64_t> Maybe;
  uint16_t Small = 0;
  double Ratio = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", &Tagged::Name), Field("Count", &Tagged::Count, "count"),
                           Field("Hidden", &Tagged::Hidden, "-"), Field("Quoted", &Tagged::Quoted, "q,string"),
                           Field("Empty", &Tagged::Empty, ",omitempty"), Field("Sub", &Tagged::Sub),
                           Field("Any", &Tagged::Any, "any"), Field("Maybe", &Tagged::Maybe, "maybe,omitempty"),
                           Field("Small", &Tagged::Small), Field("Ratio", &Tagged::Ratio));
  }
};

TEST(Record, WrittenInFieldOrderUnderTagNames) {
  Tagged t;
  t.Name = "n<";
  t.Count = 3;
  t.Quoted = 42;
  t.Sub.On = true;
  t.Any = Value::MakeObject();
  t.Any["z"] = Value(1);
  t.Any["a"] = Value(2);
  t.Ratio = 0.5;
  auto r = Marshal(t);
  ASSERT_FALSE(r.err) << r.err.message();
  // Hidden is skipped by its "-" tag, while Empty and Maybe are dropped by omitempty. Sub.List has
  // no omitempty, so it appears as null. In the dynamic object "z" was added first, yet "a" is
  // expected first.
  EXPECT_EQ(r.value,
            R"({"Name":"n\u003c","count":3,"q":"42","Sub":{"On":true,"List":null},"any":{"a":2,"z":1},"Small":0,"Ratio":0.5})");
  t.Empty = "x";
  // An optional counts as empty when it holds nothing, not when it holds zero, so this 0 must be
  // written.
  t.Maybe = 0;
  EXPECT_NE(Marshal(t).value.find(R"("Empty":"x")"), std::string::npos);
  EXPECT_NE(Marshal(t).value.find(R"("maybe":0)"), std::string::npos);
}

TEST(Record, ReadIgnoresLetterCaseAndUnknownMembers) {
  Token tok;
  // The first two names match in the second pass of DecodeRecord, which ignores case; "other"
  // matches in neither pass and is passed over.
  ASSERT_FALSE(Unmarshal(R"({"TOKENTYPE":"Bearer","expiresat":12,"accessToken":"t","other":[1,{"x":2}]})", &tok));
  EXPECT_EQ(tok.TokenType, "Bearer");
  EXPECT_EQ(tok.ExpiresAt, 12);
  EXPECT_EQ(tok.AccessToken, "t");

}

// Needles use the field's own name rather than its tag, because DecodeRecord builds the path from
// the description's name. The top-level array fails before any path exists, so its message says
// "value".
TEST(Record, WrongTypeNamesTheMember) {
  struct Row {
    const char* text;
    const char* needle;
  };
  const Row rows[] = {
      {R"({"expiresAt":"soon"})", "ExpiresAt"},
      {R"({"expiresAt":1.5})", "ExpiresAt"},
      {R"({"expiresAt":1e30})", "ExpiresAt"},
      {R"({"tokenType":5})", "TokenType"},
      {R"([1])", "value"},
  };
  for (const auto& row : rows) {
    Token tok;
    auto err = Unmarshal(row.text, &tok);
    ASSERT_TRUE(err) << row.text;
    EXPECT_NE(err.message().find(row.needle), std::string::npos) << err.message();
  }
  Tagged t;
  // 70000 fits a uint64, so ToInteger accepts it; the later check against the uint16 maximum of
  // 65535 refuses it.
  EXPECT_TRUE(Unmarshal(R"({"Small":70000})", &t));
  // Splitting text at commas belongs to the lenient mode, so here a text for a list is a type
  // error.
  EXPECT_TRUE(Unmarshal(R"({"Sub":{"List":"a,b"}})", &t));
}

// S is narrower than the 64-bit conversion behind it, which lets a row fail on the field's own
// limit alone.
struct Numbers {
  int64_t I = 0;
  uint64_t U = 0;
  int32_t S = 0;
  double D = 0;
  Value Any;
  static constexpr auto Fields() {
    return std::make_tuple(Field("I", &Numbers::I), Field("U", &Numbers::U), Field("S", &Numbers::S),
                           Field("D", &Numbers::D), Field("Any", &Numbers::Any));
  }
};

TEST(Record, IntegerFieldsAreReadExactly) {
  // Every digit of an integer literal reaches an integer field; a literal with a fraction or
  // an exponent does not, whatever its value (Go's encoding/json refuses "1.0" for an int).
  struct Row {
    std::string text;
    bool ok;
    int64_t i;
    uint64_t u;
  } rows[] = {
      {R"({"I":9007199254740993})", true, 9007199254740993, 0},
      {R"({"I":9223372036854775807})", true, INT64_MAX, 0},
      {R"({"I":-9223372036854775808})", true, INT64_MIN, 0},
      {R"({"I":-9007199254740993})", true, -9007199254740993, 0},
      {R"({"U":18446744073709551615})", true, 0, UINT64_MAX},
      {R"({"U":9223372036854775809})", true, 0, 9223372036854775809ull},
      {R"({"I":1.0})", false, 0, 0},
      {R"({"I":1e3})", false, 0, 0},
      {R"({"I":1E3})", false, 0, 0},
      {R"({"U":2.5})", false, 0, 0},
      {R"({"I":9223372036854775808})", false, 0, 0},
      {R"({"I":-9223372036854775809})", false, 0, 0},
      {R"({"U":-1})", false, 0, 0},
      {R"({"U":18446744073709551616})", false, 0, 0},
      {R"({"S":2147483648})", false, 0, 0},
  };
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992. The rows just
  // past each 64-bit limit must fail rather than wrap, and 2147483648 fits an int64 but not the
  // int32 field S.
  for (const auto& row : rows) {
    Numbers n;
    auto err = Unmarshal(row.text, &n);
    EXPECT_EQ(!err, row.ok) << row.text << ": " << err.message();
    if (row.ok) {
      // Both fields are compared though each row sets one, so a value landing in the wrong field
      // is noticed too.
      EXPECT_EQ(n.I, row.i) << row.text;
      EXPECT_EQ(n.U, row.u) << row.text;
    }
  }
  // ",string" holds an integer literal in quotes: the same rule.
  Tagged t;
  EXPECT_FALSE(Unmarshal(R"({"q":"9007199254740993"})", &t));
  EXPECT_EQ(t.Quoted, 9007199254740993);
  // strtod reads all of "1.0", but ParseIntText stops at the point, and with exact integers there
  // is no fallback to the double.
  EXPECT_TRUE(Unmarshal(R"({"q":"1.0"})", &t));
  // Floating-point fields and dynamic values still read numbers as doubles.
  Numbers n;
  ASSERT_FALSE(Unmarshal(R"({"D":3,"Any":{"big":9007199254740993,"list":[1,2]}})", &n));
  EXPECT_EQ(n.D, 3.0);
  ASSERT_TRUE(n.Any.is_object());
  EXPECT_FALSE(n.Any.find("big")->is_integer());
  // The expected value ends in 2 because the odd literal lies halfway between two doubles and
  // rounds to the even one. Both checks look inside containers, so the conversion must reach
  // nested values.
  EXPECT_EQ(n.Any.find("big")->as_double(), 9007199254740992.0);
  EXPECT_FALSE(n.Any.find("list")->as_array()[1].is_integer());
}

TEST(Record, Uint64AboveInt64KeepsItsValueInADynamicValue) {
  // This is 2^63 + 1, too large for an int64 and not exact as a double, so a detour through either
  // type would change the printed digits.
  const uint64_t big = (uint64_t{1} << 63) + 1;
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(big), "9223372036854775809"},
      {Value(UINT64_MAX), "18446744073709551615"},
      {Value(uint64_t{1} << 63), "9223372036854775808"},
      {Value(uint64_t{7}), "7"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.v.is_number()) << c.want;
    EXPECT_EQ(c.v.kind(), Value::Kind::Number) << c.want;
    EXPECT_EQ(M(c.v), c.want);
    // Read back into an unsigned field, it is the same number.
    Numbers n;
    ASSERT_FALSE(FromValue(Value(Object{{"U", c.v}}), &n)) << c.want;
    EXPECT_EQ(std::to_string(n.U), c.want);
  }
  // The two values share the same 64 bits, so a comparison of raw bits would wrongly call them
  // equal.
  EXPECT_FALSE(Value(UINT64_MAX) == Value(int64_t{-1}));
  EXPECT_TRUE(Value(big) == Value(big));
  EXPECT_FALSE(Value(big) == Value(big + 1));
  Numbers n;
  EXPECT_TRUE(FromValue(Value(Object{{"I", Value(big)}}), &n));  // above int64: refused, not wrapped
}

// Any and Kept have the same type and differ in omitempty, so a null disappears from one and is
// written for the other.
struct Lists {
  std::vector<std::string> L;
  std::map<std::string, int64_t> M;
  Value Any;
  Value Kept;
  static constexpr auto Fields() {
    return std::make_tuple(Field("L", &Lists::L), Field("M", &Lists::M), Field("Any", &Lists::Any, "any,omitempty"),
                           Field("Kept", &Lists::Kept, "kept"));
  }
};

// For a dynamic value just null counts as empty. Hence "", 0 and false are written too, although
// omitempty would drop them from a plain text, number or boolean field.
TEST(Record, OmitemptyKeepsAnEmptyDynamicListOrObject) {
  struct Case {
    Value any;
    std::string want;
  } cases[] = {
      {Value(), R"({"L":[],"M":{},"kept":null})"},
      {Value(Array{}), R"({"L":[],"M":{},"any":[],"kept":null})"},
      {Value(Object{}), R"({"L":[],"M":{},"any":{},"kept":null})"},
      {Value(""), R"({"L":[],"M":{},"any":"","kept":null})"},
      {Value(0), R"({"L":[],"M":{},"any":0,"kept":null})"},
      {Value(false), R"({"L":[],"M":{},"any":false,"kept":null})"},
  };
  for (const auto& c : cases) {
    Lists l;
    l.Any = c.any;
    EXPECT_EQ(M2(l), c.want);
  }
}

TEST(Record, NullEmptiesListAndMapFields) {
  Lists l;
  // The lists are filled first, since on a fresh record the null read below would prove nothing.
  ASSERT_FALSE(Unmarshal(R"({"L":["a","b"],"M":{"x":1}})", &l));
  ASSERT_EQ(l.L.size(), 2u);
  ASSERT_EQ(l.M.size(), 1u);
  ASSERT_FALSE(Unmarshal(R"({"L":null,"M":null})", &l));
  EXPECT_TRUE(l.L.empty());
  EXPECT_TRUE(l.M.empty());
}

TEST(Record, NamesThatDifferInCaseResolveInDocumentOrder) {
  // Each member is matched to its field in the order of the document, so of two spellings
  // the later one wins; a name given twice counts at its last place.
  struct Row {
    std::string text;
    std::string want_type;
    int64_t want_expires;
  } rows[] = {
      {R"({"tokenType":"a","TokenType":"b"})", "b", 0},
      {R"({"TokenType":"b","tokenType":"a"})", "a", 0},
      {R"({"TOKENTYPE":"x","tokentype":"y","TokenType":"z"})", "z", 0},
      {R"({"TokenType":"z","TOKENTYPE":"x","tokentype":"y"})", "y", 0},
      {R"({"tokenType":"a","TOKENTYPE":"b","tokenType":"c"})", "c", 0},
      {R"({"tokenType":"c","TOKENTYPE":"b","tokenType":"a","TOKENTYPE":"d"})", "d", 0},
      {R"({"expiresAt":1,"EXPIRESAT":2,"tokenType":"t"})", "t", 2},
      {R"({"EXPIRESAT":2,"expiresAt":1})", "", 1},
  };
  // In the fifth row tokenType moves to its last place, leaving "b" and then "c", so "c" wins. In
  // the first row a byte-sorted order would visit TokenType first and end with "a" instead of "b".
  for (const auto& row : rows) {
    Token tok;
    ASSERT_FALSE(Unmarshal(row.text, &tok)) << row.text;
    EXPECT_EQ(tok.TokenType, row.want_type) << row.text;
    EXPECT_EQ(tok.ExpiresAt, row.want_expires) << row.text;
  }
  // Nested records follow the same rule.
  Tagged t;
  // The order is noted per object, so the inner object needs its own entry. Running both orders
  // shows that position decides, not an exact spelling.
  ASSERT_FALSE(Unmarshal(R"({"Sub":{"On":true,"on":false}})", &t));
  EXPECT_FALSE(t.Sub.On);
  ASSERT_FALSE(Unmarshal(R"({"Sub":{"on":false,"On":true}})", &t));
  EXPECT_TRUE(t.Sub.On);
}

TEST(Record, ReadStringOptionNullsAndNesting) {
  Tagged t;
  // A nonzero start value is needed to tell "left alone" from "reset to zero".
  t.Count = 9;
  ASSERT_FALSE(Unmarshal(R"({"q":"17","count":null,"Sub":{"on":true,"list":["x"]},"any":[1],"maybe":5})", &t));
  EXPECT_EQ(t.Quoted, 17);
  EXPECT_EQ(t.Count, 9);  // null leaves the field as it was
  EXPECT_TRUE(t.Sub.On);
  ASSERT_TRUE(t.Sub.List.has_value());
  EXPECT_EQ(*t.Sub.List, std::vector<std::string>{"x"});
  EXPECT_TRUE(t.Any.is_array());
  EXPECT_EQ(t.Maybe, 5);
  // With the quoted option ToInteger skips its number branch, so a bare number is refused in
  // strict mode.
  EXPECT_TRUE(Unmarshal(R"({"q":17})", &t));
}

TEST(Record, LenientConversions) {
  struct Row {
    Value in;
    bool ok;
    int64_t want;
  };
  // Fractions are cut for numbers but not for text: 2.9 becomes 2, while "1.5" fails because
  // ParseIntText accepts digits alone after the sign and prefix.
  const Row ints[] = {
      {Value("0x1F"), true, 31}, {Value("0o17"), true, 15}, {Value("0b101"), true, 5}, {Value("017"), true, 15},
      {Value("-12"), true, -12}, {Value(2.9), true, 2},     {Value(true), true, 1},    {Value(""), true, 0},
      {Value("1.5"), false, 0},  {Value("abc"), false, 0},  {Value::MakeArray(), false, 0},
  };
  for (const auto& row : ints) {
    DecodeState st{DecodeMode::Lenient, "Log.Level"};
    // Starting at -1 shows that the expected zero for empty text was really written.
    int64_t out = -1;
    auto err = Decode(row.in, out, st, 0);
    EXPECT_EQ(!err, row.ok) << M(row.in);
    if (row.ok) {
      EXPECT_EQ(out, row.want) << M(row.in);
    } else {
      EXPECT_NE(err.message().find("Log.Level"), std::string::npos);
    }
  }
  // A want of -1 marks input that must be refused; 1 and 0 stand for true and false.
  const std::pair<Value, int> bools[] = {{Value("TRUE"), 1}, {Value("t"), 1},     {Value("False"), 0},
                                         {Value(2), 1},      {Value("yes"), -1}, {Value("tRUE"), -1}};
  for (const auto& [in, want] : bools) {
    DecodeState st{DecodeMode::Lenient, "b"};
    bool out = false;
    auto err = Decode(in, out, st, 0);
    if (want < 0) {
      EXPECT_TRUE(err) << M(in);
    } else {
      EXPECT_FALSE(err) << M(in);
      EXPECT_EQ(out, want == 1);
    }
  }
  DecodeState st{DecodeMode::Lenient, "s"};
  std::string s;
  ASSERT_FALSE(Decode(Value(12), s, st, 0));
  EXPECT_EQ(s, "12");
  // Booleans become "1" and "0" as text, not "true" and "false".
  ASSERT_FALSE(Decode(Value(true), s, st, 0));
  EXPECT_EQ(s, "1");
  std::optional<std::vector<std::string>> list;
  // The optional passes the text on to the list it holds, which splits at each comma and keeps the
  // empty item between two of them.
  ASSERT_FALSE(Decode(Value("a,b,,c"), list, st, 0));
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b", "", "c"}));
  // Empty text gives a list with no items rather than one empty item, and the optional still holds
  // that list.
  ASSERT_FALSE(Decode(Value(""), list, st, 0));
  EXPECT_TRUE(list->empty());
  // A number is not split; it becomes the single item, which is then itself converted to text.
  ASSERT_FALSE(Decode(Value(5), list, st, 0));
  EXPECT_EQ(*list, std::vector<std::string>{"5"});
}

}  // namespace
}  // namespace vantrel::json
