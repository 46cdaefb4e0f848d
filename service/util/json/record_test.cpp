#include <gtest/gtest.h>

#include "service/util/json/codec.h"

namespace json {
namespace {

std::string M(const Value& v) { return Marshal(v).value; }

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

struct Inner {
  bool On = false;
  std::optional<std::vector<std::string>> List;
  static constexpr auto Fields() { return std::make_tuple(Field("On", &Inner::On), Field("List", &Inner::List)); }
};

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
  EXPECT_EQ(r.value,
            R"({"Name":"n\u003c","count":3,"q":"42","Sub":{"On":true,"List":null},"any":{"a":2,"z":1},"Small":0,"Ratio":0.5})");
  t.Empty = "x";
  t.Maybe = 0;
  EXPECT_NE(Marshal(t).value.find(R"("Empty":"x")"), std::string::npos);
  EXPECT_NE(Marshal(t).value.find(R"("maybe":0)"), std::string::npos);
}

TEST(Record, ReadIgnoresLetterCaseAndUnknownMembers) {
  Token tok;
  ASSERT_FALSE(Unmarshal(R"({"TOKENTYPE":"Bearer","expiresat":12,"accessToken":"t","other":[1,{"x":2}]})", &tok));
  EXPECT_EQ(tok.TokenType, "Bearer");
  EXPECT_EQ(tok.ExpiresAt, 12);
  EXPECT_EQ(tok.AccessToken, "t");

}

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
  EXPECT_TRUE(Unmarshal(R"({"Small":70000})", &t));
  EXPECT_TRUE(Unmarshal(R"({"Sub":{"List":"a,b"}})", &t));
}

TEST(Record, ReadStringOptionNullsAndNesting) {
  Tagged t;
  t.Count = 9;
  ASSERT_FALSE(Unmarshal(R"({"q":"17","count":null,"Sub":{"on":true,"list":["x"]},"any":[1],"maybe":5})", &t));
  EXPECT_EQ(t.Quoted, 17);
  EXPECT_EQ(t.Count, 9);  // null leaves the field as it was
  EXPECT_TRUE(t.Sub.On);
  ASSERT_TRUE(t.Sub.List.has_value());
  EXPECT_EQ(*t.Sub.List, std::vector<std::string>{"x"});
  EXPECT_TRUE(t.Any.is_array());
  EXPECT_EQ(t.Maybe, 5);
  EXPECT_TRUE(Unmarshal(R"({"q":17})", &t));
}

TEST(Record, LenientConversions) {
  struct Row {
    Value in;
    bool ok;
    int64_t want;
  };
  const Row ints[] = {
      {Value("0x1F"), true, 31}, {Value("0o17"), true, 15}, {Value("0b101"), true, 5}, {Value("017"), true, 15},
      {Value("-12"), true, -12}, {Value(2.9), true, 2},     {Value(true), true, 1},    {Value(""), true, 0},
      {Value("1.5"), false, 0},  {Value("abc"), false, 0},  {Value::MakeArray(), false, 0},
  };
  for (const auto& row : ints) {
    DecodeState st{DecodeMode::Lenient, "Log.Level"};
    int64_t out = -1;
    auto err = Decode(row.in, out, st, 0);
    EXPECT_EQ(!err, row.ok) << M(row.in);
    if (row.ok) {
      EXPECT_EQ(out, row.want) << M(row.in);
    } else {
      EXPECT_NE(err.message().find("Log.Level"), std::string::npos);
    }
  }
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
  ASSERT_FALSE(Decode(Value(true), s, st, 0));
  EXPECT_EQ(s, "1");
  std::optional<std::vector<std::string>> list;
  ASSERT_FALSE(Decode(Value("a,b,,c"), list, st, 0));
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b", "", "c"}));
  ASSERT_FALSE(Decode(Value(""), list, st, 0));
  EXPECT_TRUE(list->empty());
  ASSERT_FALSE(Decode(Value(5), list, st, 0));
  EXPECT_EQ(*list, std::vector<std::string>{"5"});
}

}  // namespace
}  // namespace json
