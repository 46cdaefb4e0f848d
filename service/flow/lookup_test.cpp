/*
 * Checks Lookup from four sides: a table of small documents with their expected kind, raw text and
 * rendering; the decoded value; random documents; and very deep or long input. The random test
 * draws a tree, writes it out with the codec, then walks the tree and looks up each node again by
 * its dotted path, so the codec's tree acts as the reference for the scanner. A counter passed
 * down that walk guards against a run that compares almost nothing.
 */
#include "service/flow/lookup.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "service/util/json/codec.h"

namespace vantrel::flow {
namespace {

// One row of the table. raw is compared only when kind is not Absent, while text is compared in
// every row, so Absent and Null rows carry an empty text.
struct Case {
  const char* name;
  std::string doc;
  std::string path;
  Kind kind;
  std::string raw;   // expected raw text (when present)
  std::string text;  // expected textual form
};

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Absent: return "absent";
    case Kind::Null: return "null";
    case Kind::False: return "false";
    case Kind::True: return "true";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::JSON: return "json";
  }
  return "?";
}

TEST(Lookup, PathRulesAndRenderings) {
  const std::string vars =
      R"({"#project":"p-1","$x":1,"a,b":"comma","#$dev":{"id":"u7","_tableName":"user"},)"
      R"("n":{"int":5,"neg":-12,"frac":1.50,"exp":1e3,"big":12345678901234567890,"negzero":-0.0,)"
      R"("tiny":1.5e-7,"huge":1e21,"zero":0},)"
      R"("list":[10,{"k":"v"},[true,false,null]],"esc":"a\"b\\c\u00e9\ud83d\ude00\n",)"
      R"("a\u003cb":"escaped key","A":"upper","":"empty name","dup":1,"dup":2,)"
      R"("nil":null,"obj":{ "a" : [1, 2] },"s":"plain"})";
  // raw repeats the bytes of the document, text is the rendering: n.frac is written 1.50, so raw
  // stays 1.50 while text is the shortest form, 1.5. In list.1.k the component 1 picks the second
  // element, {"k":"v"}, and k then gives v.
  const std::vector<Case> cases = {
      {"hash member", vars, "#project", Kind::String, R"("p-1")", "p-1"},
      {"dollar member", vars, "$x", Kind::Number, "1", "1"},
      {"comma in name", vars, "a,b", Kind::String, R"("comma")", "comma"},
      {"nested reference", vars, "#$dev.id", Kind::String, R"("u7")", "u7"},
      {"integer kept", vars, "n.int", Kind::Number, "5", "5"},
      {"negative integer kept", vars, "n.neg", Kind::Number, "-12", "-12"},
      {"fraction shortest", vars, "n.frac", Kind::Number, "1.50", "1.5"},
      {"exponent expanded", vars, "n.exp", Kind::Number, "1e3", "1000"},
      {"big integer as written", vars, "n.big", Kind::Number, "12345678901234567890", "12345678901234567890"},
      {"negative zero fraction", vars, "n.negzero", Kind::Number, "-0.0", "-0"},
      {"small number without exponent", vars, "n.tiny", Kind::Number, "1.5e-7", "0.00000015"},
      {"large number without exponent", vars, "n.huge", Kind::Number, "1e21", "1000000000000000000000"},
      {"zero", vars, "n.zero", Kind::Number, "0", "0"},
      {"array index", vars, "list.0", Kind::Number, "10", "10"},
      {"index then member", vars, "list.1.k", Kind::String, R"("v")", "v"},
      {"nested arrays", vars, "list.2.0", Kind::True, "true", "true"},
      {"false", vars, "list.2.1", Kind::False, "false", "false"},
      {"null element", vars, "list.2.2", Kind::Null, "null", ""},
      {"index past end", vars, "list.3", Kind::Absent, "", ""},
      {"non-digit index", vars, "list.x", Kind::Absent, "", ""},
      {"negative index", vars, "list.-1", Kind::Absent, "", ""},
      {"index overflow", vars, "list.99999999999999999999999", Kind::Absent, "", ""},
      {"escapes decoded", vars, "esc", Kind::String, R"("a\"b\\c\u00e9\ud83d\ude00\n")", "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80\n"},
      {"escaped key matched decoded", vars, "a<b", Kind::String, R"("escaped key")", "escaped key"},
      {"case matters", vars, "a", Kind::Absent, "", ""},
      {"upper name", vars, "A", Kind::String, R"("upper")", "upper"},
      {"empty path is the empty name", vars, "", Kind::String, R"("empty name")", "empty name"},
      {"first duplicate wins", vars, "dup", Kind::Number, "1", "1"},
      {"null member is present", vars, "nil", Kind::Null, "null", ""},
      {"object raw as written", vars, "obj", Kind::JSON, R"({ "a" : [1, 2] })", R"({ "a" : [1, 2] })"},
      {"array raw as written", vars, "obj.a", Kind::JSON, "[1, 2]", "[1, 2]"},
      {"scalar in the middle", vars, "s.x", Kind::Absent, "", ""},
      {"missing member", vars, "nope", Kind::Absent, "", ""},
      {"trailing dot", vars, "obj.", Kind::Absent, "", ""},
      {"root array", "[1,[2,3]]", "1.1", Kind::Number, "3", "3"},
      {"root scalar", "5", "0", Kind::Absent, "", ""},
      {"empty document", "", "a", Kind::Absent, "", ""},
      {"white space around", " \n{ \"a\" :\t\"b\" } ", "a", Kind::String, R"("b")", "b"},
      {"empty object", "{}", "a", Kind::Absent, "", ""},
      {"empty array", "[]", "0", Kind::Absent, "", ""},
      {"unterminated string", R"({"a":"b)", "a", Kind::Absent, "", ""},
      {"unterminated object", R"({"a":{"b":1)", "a", Kind::Absent, "", ""},
      {"mismatched brackets", R"({"a":[1,2}})", "a", Kind::Absent, "", ""},
      {"garbage after number", R"({"a":12abc})", "a", Kind::Absent, "", ""},
      {"bad number", R"({"a":01})", "a", Kind::Absent, "", ""},
      {"number beyond double", R"({"a":1e400})", "a", Kind::Absent, "", ""},
      {"bad literal", R"({"a":tru})", "a", Kind::Absent, "", ""},
      {"missing colon", R"({"a" 1})", "a", Kind::Absent, "", ""},
      {"skips a malformed sibling", R"({"x": what, "a":1})", "a", Kind::Number, "1", "1"},
      {"trailing comma", R"([1,])", "1", Kind::Absent, "", ""},
      {"invalid UTF-8 kept", "{\"k\xff\":\"v\xfe\"}", "k\xff", Kind::String, "\"v\xfe\"", "v\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LookupResult r = Lookup(c.doc, c.path);
    // One side becomes a std::string so that the characters are compared; two const char pointers
    // would be compared by address.
    EXPECT_EQ(KindName(r.kind), std::string(KindName(c.kind)));
    EXPECT_EQ(r.Exists(), c.kind != Kind::Absent);
    if (c.kind != Kind::Absent) {
      EXPECT_EQ(r.raw, c.raw);
    }
    EXPECT_EQ(r.String(), c.text);
  }
}

TEST(Lookup, TypedForm) {
  // The brackets of bad balance, but a comma is missing between 1 and 2. Lookup must still find it
  // as JSON with its raw text, and the error is expected only when Value() decodes it.
  const std::string doc = R"({"n":5,"f":1.25,"s":"x","t":true,"z":null,"o":{"b":[1,"2",{"c":null}]},"bad":[1 2]})";
  struct Row {
    const char* path;
    json::Value want;
  };
  json::Value obj;
  ASSERT_FALSE(json::Unmarshal(R"({"b":[1,"2",{"c":null}]})", &obj));
  const Row rows[] = {
      {"n", json::Value(5.0)}, {"f", json::Value(1.25)}, {"s", json::Value("x")}, {"t", json::Value(true)},
      {"z", json::Value()},    {"missing", json::Value()}, {"o", obj},
  };
  for (const auto& row : rows) {
    auto r = Lookup(doc, row.path).Value();
    ASSERT_FALSE(r.err) << row.path;
    EXPECT_EQ(r.value, row.want) << row.path;
    EXPECT_TRUE(r.value.is_null() || !r.value.is_integer()) << "numbers are doubles: " << row.path;
  }
  // A new value each time: changing one result leaves the next lookup untouched.
  auto first = Lookup(doc, "o").Value();
  first.value["b"] = json::Value("changed");
  EXPECT_EQ(Lookup(doc, "o").Value().value, obj);

  auto bad = Lookup(doc, "bad");
  EXPECT_EQ(bad.kind, Kind::JSON);
  EXPECT_EQ(bad.String(), "[1 2]");
  auto typed = bad.Value();
  ASSERT_TRUE(typed.err);
  // rfind with start 0 can match only at the beginning, so it returns 0 exactly when the message
  // starts with this prefix; the rest of the message is left open.
  EXPECT_EQ(typed.err.message().rfind("变量值不是有效的JSON: ", 0), 0u) << typed.err.message();
}

// Random documents full of the characters that the scanner cares about ('"', '\\', brackets,
// commas) are written by the codec, compact and indented, and every node is looked up by its
// path and compared with the parsed tree. Long texts cross the scanner's 64-byte blocks at
// every offset.
class RandomDocs {
 public:
  // The seed fixes the engine's sequence, so a failing seed named by the trace can be run again in
  // the same build.
  explicit RandomDocs(uint32_t seed) : rng_(seed) {}

  // Builds a random tree by recursion. From depth 6 on, pick stays within 0 to 4, the scalar
  // kinds, so arrays and objects appear only at depths 0 to 5 and the recursion ends; each holds
  // at most five children.
  json::Value Make(int depth) {
    const int pick = Uniform(0, depth >= 6 ? 4 : 6);
    switch (pick) {
      case 0: return json::Value();
      case 1: return json::Value(Uniform(0, 1) == 1);
      // Whole numbers or eighths: both are exact in a double, so 3/8 can be written as 0.375 and
      // read back equal to itself.
      case 2: return json::Value(static_cast<double>(Uniform(-100000, 100000)) / (Uniform(0, 1) ? 1 : 8));
      case 3:
      case 4: return json::Value(Text());
      case 5: {
        json::Array a;
        for (int i = Uniform(0, 5); i > 0; --i) a.push_back(Make(depth + 1));
        return json::Value(std::move(a));
      }
      default: {
        json::Object o;
        // The name can be empty or repeat an earlier one; a repeat overwrites that member, so the
        // object may end up smaller than the count drawn.
        for (int i = Uniform(0, 5); i > 0; --i) o[Text()] = Make(depth + 1);
        return json::Value(std::move(o));
      }
    }
  }

 private:
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string Text() {
    static const std::string alphabet = "ab\"\\{}[],:. <&\xe4\xb8\xad#$";
    std::string s;
    for (int i = Uniform(0, 90); i > 0; --i) {
      s += alphabet[static_cast<size_t>(Uniform(0, static_cast<int>(alphabet.size()) - 1))];
    }
    // Keep multi-byte characters whole so that keys read back equal to themselves.
    std::string clean;
    // Each drawn lead byte becomes the whole character and stray continuation bytes are dropped:
    // a, \xe4, \xad gives a followed by one complete character. The result can therefore exceed
    // the 90 bytes drawn, up to 270.
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\xe4') clean += "\xe4\xb8\xad";
      else if (s[i] != '\xb8' && s[i] != '\xad') clean += s[i];
    }
    // Path components cannot hold ".", so names never do.
    std::erase(clean, '.');
    return clean;
  }

  std::mt19937 rng_;
};

// Looks up node by path, then recurses into its children. It returns void because the ASSERT
// macros leave with a plain return; they end only the current call, so sibling nodes are still
// visited and the caller has to ask HasFatalFailure.
void CheckEveryNode(const std::string& doc, const json::Value& node, const std::string& path, bool root,
                    int* checked) {
  // The root has no path of its own: an empty path means the member with the empty name.
  if (!root) {
    const LookupResult r = Lookup(doc, path);
    ASSERT_TRUE(r.Exists()) << path;
    auto typed = r.Value();
    ASSERT_FALSE(typed.err) << path << ": " << typed.err.message();
    ASSERT_EQ(typed.value, node) << path;
    ++*checked;
  }
  // Children of m0 get the prefix "m0." and those of the root get none, which gives m0 first and
  // then m0.2 below it.
  const std::string prefix = root ? "" : path + ".";
  if (node.is_object()) {
    for (const auto& [k, v] : node.as_object()) CheckEveryNode(doc, v, prefix + k, false, checked);
    // Generated names have no letters but a and b, and the top-level ones are m0 to m7, so this
    // name cannot collide.
    EXPECT_FALSE(Lookup(doc, prefix + "no such member").Exists()) << path;
  } else if (node.is_array()) {
    const auto& a = node.as_array();
    for (size_t i = 0; i < a.size(); ++i) CheckEveryNode(doc, a[i], prefix + std::to_string(i), false, checked);
    EXPECT_FALSE(Lookup(doc, prefix + std::to_string(a.size())).Exists()) << path;
  }
}

TEST(Lookup, AgreesWithTheParsedTreeOnRandomDocuments) {
  int checked = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    RandomDocs gen(seed);
    json::Object top;
    for (int i = 0; i < 8; ++i) top["m" + std::to_string(i)] = gen.Make(0);
    const json::Value root(std::move(top));
    for (bool indent : {false, true}) {
      auto text = indent ? json::MarshalIndent(root, "", "  ") : json::Marshal(root);
      ASSERT_FALSE(text.err);
      SCOPED_TRACE(testing::Message() << "seed " << seed << (indent ? " indented" : " compact"));
      CheckEveryNode(text.value, root, "", true, &checked);
      if (HasFatalFailure()) return;
    }
  }
  // The eight top members alone give 60 * 8 * 2 = 960 checks, so this bound is passed only if
  // nested nodes were visited too.
  EXPECT_GT(checked, 1000);
}

TEST(Lookup, DeepAndLongInputStayLinear) {
  // Nesting far beyond any stack: skipped with a counter.
  const size_t depth = 1000000;
  std::string deep = R"({"deep":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"after":"found"})";
  EXPECT_EQ(Lookup(deep, "after").String(), "found");
  // Each index 0 strips one pair of brackets: three of them leave 999,997 of the 1,000,000 pairs.
  EXPECT_EQ(Lookup(deep, "deep.0.0.0").String(), std::string(depth - 3, '[') + std::string(depth - 3, ']'));

  // A path of 10,000 components down a document nested 10,000 deep.
  const int levels = 10000;
  // nested opens one object per level and path grows alongside, a.a.a for three levels, so the
  // last component lands on the 7.
  std::string nested, path;
  for (int i = 0; i < levels; ++i) {
    nested += R"({"a":)";
    path += i ? ".a" : "a";
  }
  nested += "7" + std::string(levels, '}');
  EXPECT_EQ(Lookup(nested, path).String(), "7");
  EXPECT_FALSE(Lookup(nested, path + ".a").Exists());
  EXPECT_FALSE(Lookup(R"({"a":1})", path).Exists());

  // 200,000 elements: an index near the end, and one past it.
  std::string list = "[";
  for (int i = 0; i < 200000; ++i) list += (i ? "," : "") + std::string(R"({"i":)") + std::to_string(i) + "}";
  list += "]";
  EXPECT_EQ(Lookup(list, "199999.i").String(), "199999");
  EXPECT_FALSE(Lookup(list, "200000").Exists());

  // Unbalanced input ends in absent, not in a read past the end.
  EXPECT_FALSE(Lookup(std::string(100000, '{'), "a").Exists());
  EXPECT_FALSE(Lookup(R"({"a":)" + std::string(100000, '['), "a").Exists());
  // The backslashes pair up as escapes and no closing quote follows, so the string never ends.
  EXPECT_FALSE(Lookup(R"({"a":")" + std::string(100000, '\\'), "a").Exists());
}

}  // namespace
}  // namespace vantrel::flow
