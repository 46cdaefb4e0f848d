#include "service/util/json/codec.h"
#include "service/util/json/parser.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

namespace vantrel::json {
namespace {

std::string M(const Value& v) {
  auto r = Marshal(v);
  EXPECT_FALSE(r.err) << r.err.message();
  return r.value;
}

Value P(std::string_view text) {
  Value v;
  auto err = Unmarshal(text, &v);
  EXPECT_FALSE(err) << text << ": " << err.message();
  return v;
}

TEST(Marshal, NumbersShortestRoundTrip) {
  struct Row {
    double in;
    const char* out;
  };
  const Row rows[] = {
      {2.0, "2"},           {1.5, "1.5"},         {-0.25, "-0.25"},      {0.1, "0.1"},
      {1e20, "100000000000000000000"},             {1e21, "1e+21"},       {1e-6, "0.000001"},
      {1e-7, "1e-7"},       {1.5e-7, "1.5e-7"},   {1.5e-300, "1.5e-300"}, {-1e21, "-1e+21"},
      {123456789.125, "123456789.125"},            {0, "0"},              {1e-10, "1e-10"},
      {9007199254740993.0, "9007199254740992"}, {-0.0, "-0"},  {-3.0, "-3"},
      {9007199254740991.0, "9007199254740991"},  {-9007199254740991.0, "-9007199254740991"},
      {4503599627370495.5, "4503599627370495.5"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(M(Value(row.in)), row.out) << row.in;
  }
  EXPECT_EQ(M(Value(int64_t{9223372036854775807})), "9223372036854775807");
  // Whole numbers are written as the shortest form would write them, on both sides of 2^53.
  for (double d = 1; d < 1e20; d = d * 3 + 1) {
    for (double x : {d, -d, std::nextafter(d, 0.0), d + 0.5}) {
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
      EXPECT_EQ(M(Value(x)), std::string(buf, res.ptr)) << x;
    }
  }
}

TEST(Marshal, RefusesNaNAndInfinities) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto r = Marshal(Value(d));
    EXPECT_TRUE(r.err);
    EXPECT_NE(r.err.message().find("unsupported value"), std::string::npos);
  }
  Value nested = Value::MakeObject();
  nested["a"] = Value(Array{Value(1.0), Value(std::nan(""))});
  EXPECT_TRUE(Marshal(nested).err);
}

TEST(Marshal, TextEscapes) {
  struct Row {
    std::string in;
    const char* out;
  };
  const Row rows[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"中文", "\"中文\""},
      {"bad\xff\xfeok", R"("bad\ufffd\ufffdok")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},  // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& row : rows) EXPECT_EQ(M(Value(row.in)), row.out) << row.in;
}

TEST(DeepCopy, SharesNothingWithTheOriginal) {
  const std::string text = R"({"l":["a",{"b":[1,2]}],"o":{"a":1,"n":null},"s":"t"})";
  Value original;
  ASSERT_FALSE(Unmarshal(text, &original));
  auto copied = DeepCopy(original);
  ASSERT_FALSE(copied.err);
  Value& copy = copied.value;
  EXPECT_EQ(copy, original);
  EXPECT_FALSE(copy.SameRef(original));
  EXPECT_FALSE(copy["o"].SameRef(original["o"]));
  EXPECT_FALSE(copy["l"].as_array()[1].SameRef(original["l"].as_array()[1]));
  // Changes anywhere in the copy leave the original as it was read.
  copy["o"]["a"] = 2;
  copy["l"].as_array()[0] = "z";
  copy["l"].as_array()[1]["b"].as_array().push_back(3);
  copy["s"] = "u";
  EXPECT_EQ(Marshal(original).value, text);
  EXPECT_EQ(Marshal(copy).value, R"({"l":["z",{"b":[1,2,3]}],"o":{"a":2,"n":null},"s":"u"})");
  // Leaves are copies of themselves.
  for (const Value& leaf : {Value(), Value(true), Value(1.5), Value(int64_t{-7}), Value("x")}) {
    auto c = DeepCopy(leaf);
    ASSERT_FALSE(c.err);
    EXPECT_EQ(c.value, leaf);
  }
}

TEST(DeepCopy, AValueThatHoldsItselfIsAnError) {
  Value v = Value::MakeObject();
  v["self"] = v;  // the member shares the object that holds it
  auto c = DeepCopy(v);
  ASSERT_TRUE(c.err);
  EXPECT_EQ(c.err.message(), "json: exceeded max depth");
  v["self"] = nullptr;  // lets the object go
}

TEST(Marshal, ObjectKeysSortedAndSharedByReference) {
  Value obj = Value::MakeObject();
  obj["b"] = Value(1);
  obj["a"] = Value("x");
  Value copy = obj;
  copy["c"] = Value(nullptr);
  EXPECT_EQ(M(obj), R"({"a":"x","b":1,"c":null})");
  EXPECT_TRUE(copy.SameRef(obj));
}

TEST(MarshalIndent, OneMemberPerLine) {
  Value v = P(R"({"b":[1,{"c":true}],"a":{},"e":[]})");
  auto r = MarshalIndent(v, ">", " ");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, "{\n> \"a\": {},\n> \"b\": [\n>  1,\n>  {\n>   \"c\": true\n>  }\n> ],\n> \"e\": []\n>}");
}

TEST(Unmarshal, DynamicValues) {
  Value v = P(R"( {"n": 12, "f": 1.5e2, "t": true, "z": null, "s": "\u00e9\ud83d\ude00", "l": [1, "a"]} )");
  ASSERT_TRUE(v.is_object());
  EXPECT_TRUE(v.find("n")->is_number());
  EXPECT_FALSE(v.find("n")->is_integer());  // decoded numbers are doubles
  EXPECT_EQ(v.find("f")->as_double(), 150);
  EXPECT_TRUE(v.find("z")->is_null());
  EXPECT_EQ(v.find("s")->as_string(), "é😀");
  EXPECT_EQ(v.find("l")->as_array().size(), 2u);
  // 2^53 + 1 passes through a double
  EXPECT_EQ(M(P("9007199254740993")), "9007199254740992");
  EXPECT_EQ(M(P("2.0")), "2");
}

TEST(Unmarshal, IntoAnObjectMap) {
  // An empty map receives the members; a filled one keeps its others and takes the new values.
  Object empty;
  ASSERT_FALSE(Unmarshal(R"({"a":1,"b":{"c":[true]}})", &empty));
  EXPECT_EQ(M(Value(empty)), R"({"a":1,"b":{"c":[true]}})");
  Object filled{{"a", Value(std::string("old"))}, {"keep", Value(true)}};
  ASSERT_FALSE(Unmarshal(R"({"a":2})", &filled));
  EXPECT_EQ(M(Value(filled)), R"({"a":2,"keep":true})");
  // null empties the map, as Go sets a map to nil; other kinds and bad text are errors that
  // leave it as it was.
  for (const char* text : {"null", "[1]", "\"x\"", "3", "{\"a\":"}) {
    Object m{{"k", Value(1.0)}};
    auto err = Unmarshal(text, &m);
    const bool is_null = std::string_view(text) == "null";
    EXPECT_EQ(bool(err), !is_null) << text;
    EXPECT_EQ(M(Value(m)), is_null ? "{}" : R"({"k":1})") << text;
  }
}

TEST(Unmarshal, ObjectCheckAgreesWithAMapTarget) {
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const std::string texts[] = {
      "{}", R"({"a":1})", R"( {"a":1,"a":2} )", "null", "[1]", R"("x")", "3", "true",
      R"([{"a":1}])", R"({"a":[1,{"b":"\u00e9\ud83d\ude00\ud800"}],"c":null})", R"({"a":)", R"({"a":1} x)",
      R"({"a":1e999})", R"({"a":"\q"})", "{\"a\":\"\x01\"}", R"({"a" 1})", R"({"a":tru})", "", deep,
      "{\"k\":\"\xff\xfe\"}",
  };
  for (const auto& text : texts) {
    Object map;
    auto map_err = Unmarshal(text, &map);
    ObjectCheck check;
    auto check_err = Unmarshal(text, &check);
    ASSERT_EQ(bool(check_err), bool(map_err)) << text;
    if (map_err) {
      EXPECT_EQ(check_err.message(), map_err.message()) << text;
    } else {
      EXPECT_EQ(check.hasMembers, !map.empty()) << text;
    }
  }
}

// Check reads well-formed documents on a quick path of its own and hands anything else to
// the parser: either way it must agree with Parse on success, error text, kind and members.
TEST(Check, AgreesWithParse) {
  const std::string nested64 = std::string(64, '[') + std::string(64, ']');
  const std::string nested65 = std::string(65, '[') + "1" + std::string(65, ']');
  const std::string objects65 = [] {
    std::string t;
    for (int i = 0; i < 65; ++i) t += R"({"k":)";
    t += "1";
    for (int i = 0; i < 65; ++i) t += "}";
    return t;
  }();
  const std::string digits299 = "[" + std::string(299, '7') + "]";
  const std::string digits400 = "[" + std::string(400, '7') + "]";
  const std::string texts[] = {
      R"({"a":1,"b":[1,2,{"c":[]}],"d":{}})", R"( { "a" : [ 1 , 2 ] , "b" : { "c" : null } } )",
      R"([{"a":1},{"b":2},[],{}])", R"([1,[2,[3,[4]]]])", "[]", "{}", " \t\r\n{}\n", R"("text")", "-0", "0.5",
      "12345678901234567890", "1e5", "1E-5", "-1.5e+300", "[1e400]", digits299, digits400, "01", "1.", "-",
      "[1,]", "{,}", R"({"a":1,})", R"({"a"})", R"({"a":})", R"({1:2})", "[1 2]", R"({"a":1 "b":2})", "[",
      "{", R"({"a":[)", "]", "}", "[1]]", "{}}", "nul", "truex", "[true,false,null]",
      R"(["\/\b\f\n\r\t\"\\\u0041\ud83d\ude00"])", R"(["\u00G1"])", R"(["\x"])", "[\"a\x01\"]",
      "[\"\xe4\xb8\xad\xff\"]", R"(["unterminated)", nested64, nested65, objects65, "",
  };
  for (const auto& text : texts) {
    Value parsed;
    const errors::Error parseErr = Parse(text, &parsed);
    Value::Kind kind = Value::Kind::Null;
    bool members = false;
    const errors::Error checkErr = Check(text, &kind, &members);
    ASSERT_EQ(bool(checkErr), bool(parseErr)) << text;
    if (parseErr) {
      EXPECT_EQ(checkErr.message(), parseErr.message()) << text;
      continue;
    }
    EXPECT_EQ(kind, parsed.kind()) << text;
    EXPECT_EQ(members, parsed.is_object() && !parsed.as_object().empty()) << text;
  }
}

TEST(Unmarshal, InvalidUtf8AndLoneSurrogatesBecomeReplacement) {
  EXPECT_EQ(P("\"a\xff\"").as_string(), "a\xef\xbf\xbd");
  EXPECT_EQ(P(R"("\ud800x")").as_string(), "\xef\xbf\xbdx");
}

TEST(Unmarshal, BadInputIsAnError) {
  const char* bad[] = {
      "",       "{",         "[1,]",        "{\"a\":}", "{\"a\" 1}", "tru",   "01",     "1.",  "-",
      "1e",     "\"abc",     "\"\\x\"",     "\"\x01\"", "[1] [2]",   "1e400", "-1e400", "{,}", "[\"\\u12\"]",
      "nul",    "{\"a\":1,}", "\"\\ud800\\u",
  };
  for (const char* text : bad) {
    Value v;
    EXPECT_TRUE(Unmarshal(text, &v)) << text;
  }
  Value v;
  EXPECT_EQ(Unmarshal("{", &v).message(), "unexpected end of JSON input");
  EXPECT_EQ(Unmarshal("1e-400", &v).message(), "");  // underflow reads as zero
}

// Runs f on a thread whose stack is stack_bytes long and waits for it.
template <class F>
void OnSmallStack(size_t stack_bytes, F f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Reading a document nested as deep as allowed takes heap, not stack: a reader that
// recursed once per level would overflow a 256 KiB stack here (and, with address checks,
// the main thread's 8 MiB a third of the way down).
TEST(Unmarshal, DeepDocumentsOnASmallStack) {
  std::string arrays = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += R"({"k":)";
  objects += "null" + std::string(kMaxDepth, '}');
  for (const std::string* text : {&arrays, &objects}) {
    Value v;
    errors::Error err;
    // The value goes back to this thread: only reading is done on the small stack.
    OnSmallStack(256 * 1024, [&] { err = Unmarshal(*text, &v); });
    ASSERT_FALSE(err) << err.message();
    int depth = 0;
    const Value* cur = &v;
    while (cur != nullptr && (cur->is_array() || cur->is_object())) {
      ++depth;
      if (cur->is_array()) cur = cur->as_array().empty() ? nullptr : &cur->as_array().front();
      else cur = cur->find("k");
    }
    EXPECT_EQ(depth, kMaxDepth);
  }
}

// Letting go of a value nested far deeper than any document takes heap, not stack.
TEST(Value, DeepValuesLetGoOnASmallStack) {
  for (bool objects : {false, true}) {
    Value top = objects ? Value::MakeObject() : Value::MakeArray();
    Value cur = top;
    for (int i = 0; i < 10 * kMaxDepth; ++i) {
      Value next = objects ? Value::MakeObject() : Value::MakeArray();
      if (objects) cur["k"] = next;
      else cur.as_array().push_back(next);
      cur = next;
    }
    cur = Value();
    OnSmallStack(256 * 1024, [&] { top = Value(); });
    EXPECT_TRUE(top.is_null());
  }
}

// Writing a value nested as deep as allowed takes heap, not stack, as reading does.
TEST(Marshal, DeepValuesOnASmallStack) {
  std::string arrays = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += R"({"k":)";
  objects += "null" + std::string(kMaxDepth, '}');
  for (const std::string* text : {&arrays, &objects}) {
    Value v;
    ASSERT_FALSE(Unmarshal(*text, &v));
    errors::Result<std::string> compact, indented;
    OnSmallStack(256 * 1024, [&] {
      compact = Marshal(v);
      indented = MarshalIndent(v, "", "");
    });
    ASSERT_FALSE(compact.err) << compact.err.message();
    EXPECT_EQ(compact.value, *text);
    ASSERT_FALSE(indented.err) << indented.err.message();
  }
  // A value built by code nested beyond the writer's limit is refused on the small stack too.
  Value deeper = Value::MakeArray();
  Value cur = deeper;
  for (int i = 0; i <= kMaxDepth; ++i) {
    Value next = Value::MakeArray();
    cur.as_array().push_back(next);
    cur = next;
  }
  errors::Result<std::string> refused;
  OnSmallStack(256 * 1024, [&] { refused = Marshal(deeper); });
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.message(), "json: exceeded max depth");
}

TEST(Unmarshal, DepthLimitOnEveryPath) {
  const int limit = kMaxDepth;
  std::string ok = std::string(limit, '[') + std::string(limit, ']');
  Value v;
  ASSERT_FALSE(Unmarshal(ok, &v));
  EXPECT_FALSE(Marshal(v).err);

  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto err = Unmarshal(deep, &v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exceeded max depth");
  std::string deep_obj;
  for (int i = 0; i < 100000; ++i) deep_obj += "{\"a\":";
  EXPECT_TRUE(Unmarshal(deep_obj, &v));

  // A value built by code that refers to itself is refused when written, not looped on.
  Value cyc = Value::MakeObject();
  cyc["self"] = cyc;
  auto r = Marshal(cyc);
  EXPECT_TRUE(r.err);
  cyc.as_object().clear();  // break the cycle so the test does not leak
}

TEST(Unmarshal, LargeDocument) {
  std::string big = "[";
  for (int i = 0; i < 200000; ++i) {
    if (i) big += ',';
    big += R"({"k":"value","n":12.5})";
  }
  big += "]";
  ASSERT_GT(big.size(), 4u << 20);
  Value v;
  ASSERT_FALSE(Unmarshal(big, &v));
  EXPECT_EQ(v.as_array().size(), 200000u);
  EXPECT_EQ(M(v).size(), big.size());
}

TEST(Stream, DecoderAndEncoder) {
  std::istringstream in(R"({"a":"}"} [1,[2]] "x\"y" 12 true null)");
  Decoder dec = NewDecoder(in);
  std::vector<std::string> seen;
  Value v;
  while (!dec.Decode(&v)) seen.push_back(M(v));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":"}"})", "[1,[2]]", R"("x\"y")", "12", "true", "null"}));

  std::ostringstream out;
  Encoder enc = NewEncoder(out);
  ASSERT_FALSE(enc.Encode(P(R"({"b":1,"a":"<"})")));
  EXPECT_EQ(out.str(), "{\"a\":\"\\u003c\",\"b\":1}\n");
}

}  // namespace
}  // namespace vantrel::json
