// The value lookup (LookupValue, WrittenValue) against the text lookup over the same value as
// the codec writes it: every path rule on documents that exercise it, values only code builds,
// the declines, a random walk with a fixed seed, and the platform lookups that use it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "service/flow/find_extra.h"
#include "service/flow/lookup.h"
#include "service/flow/test_lookup_compare.h"
#include "service/flow/template.h"
#include "service/flow/test_platform.h"
#include "service/flow/variables.h"
#include "service/util/json/codec.h"

namespace vantrel::flow {
namespace {

json::Value Parsed(const std::string& text) {
  json::Value v;
  auto err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << err.message() << " in " << text;
  return v;
}

// Documents that between them hold every kind of value, every spelling the codec gives a
// number or a text, names that are digits, empty, dotted, escaped or "#"/"$" names, and lists
// at the root and inside.
const std::vector<std::string> kDocuments = {
    R"({"a":{"b":{"c":"deep"}},"#project":"p1","$x":1,"a,b":2,"":{"":"empty names"},"0":"digit name",
        "a.b":"dotted name","n":null,"t":true,"f":false})",
    R"({"num":[0,-0,1,-1,1.5,1e3,1E+3,0.1,1e21,1e-7,1.0e-6,123456789012345678901234567890,
        9007199254740993,-9223372036854775809,18446744073709551616,5e-324,1.7976931348623157e308,
        2.5e-8,100000000000000000000,0.000001]})",
    R"({"s":["","plain","\"q\"","back\\slash","\n\r\t\b\f","\u0000\u001f","<&>","\u2028\u2029",
        "\u00e9\u4e2d\ud83d\ude00","\ud800","\/","\uFFFD"]})",
    R"({"<&>":1,"\u2028":2,"q\"":3,"\\":4,"\n":5,"\u00e9":6,"\uFFFD":7,"\u0000":8})",
    R"({"list":[[],{},[1,[2,[3]]],{"x":[{"y":"z"}]}],"obj":{"e":{},"l":[]}})",
    R"([{"a":1},[2,3],"s",null,4.25])",
    R"("root text")",
    R"(12)",
    R"(null)",
    R"({})",
    R"([])",
};

const std::vector<std::string> kPaths = {
    "a", "a.b", "a.b.c", "a.b.c.d", "a.x", "#project", "$x", "a,b", "", ".", "..", "a.", ".a", "0", "a.b",
    "n", "n.x", "t", "f", "num", "num.0", "num.1", "num.2", "num.3", "num.4", "num.5", "num.6", "num.7",
    "num.8", "num.9", "num.10", "num.11", "num.12", "num.13", "num.14", "num.15", "num.16", "num.17",
    "num.18", "num.19", "num.20", "num.01", "num.+1", "num.-1", "num. 1", "num.1e0", "num.",
    "num.18446744073709551615", "num.18446744073709551616", "num.99999999999999999999999", "s.0", "s.1",
    "s.2", "s.3", "s.4", "s.5", "s.6", "s.7", "s.8", "s.9", "s.10", "s.11", "<&>", "\xe2\x80\xa8", "q\"", "\\",
    "\n", "\xc3\xa9", "\xef\xbf\xbd", std::string("\0", 1), "\xff", "a\xc0\xaf", "list", "list.0", "list.1",
    "list.2", "list.2.1.1.0", "list.3.x.0.y", "list.3.x.00.y", "list.4", "obj.e", "obj.l", "obj.e.x",
    "obj.l.0", "1", "1.0", "1.1", "2", "2.0", "3", "4", "5", "0.a", "00.a",
};

TEST(LookupRoads, EveryPathRuleOnTheValueAsOnTheText) {
  int answered = 0;
  for (const std::string& text : kDocuments) {
    const json::Value root = Parsed(text);
    for (const std::string& path : kPaths) {
      bool declined = false;
      EXPECT_EQ(testing::RoadsDiffer(root, path, &declined), "") << "path [" << path << "] in " << text;
      if (!declined) ++answered;
    }
  }
  // Only the paths that need the text go there.
  int needText = 0;
  for (const std::string& path : kPaths) needText += testing::PathNeedsText(path) ? 1 : 0;
  EXPECT_EQ(answered, static_cast<int>(kDocuments.size() * (kPaths.size() - needText)));
}

// Values the parser never makes: exact integers, invalid UTF-8 in texts and member names (each
// byte written as U+FFFD), numbers written in exponent form.
TEST(LookupRoads, ValuesBuiltInCode) {
  json::Object members{
      {"i", json::Value(int64_t{-42})},
      {"big", json::Value(std::numeric_limits<int64_t>::max())},
      {"small", json::Value(std::numeric_limits<int64_t>::min())},
      {"u", json::Value(std::numeric_limits<uint64_t>::max())},
      {"negzero", json::Value(-0.0)},
      {"tiny", json::Value(1e-300)},
      {"huge", json::Value(1e300)},
      {"bad", json::Value("a\xff\xfe" "b\xc0\xaf\xed\xa0\x80")},
      {"\xff", json::Value("invalid name")},
      {"\xfe", json::Value("another invalid name")},
      {"ok", json::Value(json::Array{json::Value("x\xff"), json::Value(json::Object{{"k\xff", json::Value(1)}})})},
  };
  const json::Value root(std::move(members));
  for (const char* path : {"i", "big", "small", "u", "negzero", "tiny", "huge", "bad", "\xff", "\xfe",
                                 "\xef\xbf\xbd", "ok", "ok.0", "ok.1", "ok.1.k\xef\xbf\xbd", "ok.1.k\xff"}) {
    EXPECT_EQ(testing::RoadsDiffer(root, path), "") << "path [" << path << "]";
  }
}

// Where the codec refuses to write the value found, the text lookup fails to write the
// document: the value lookup declines, so the caller meets that failure on the text.
TEST(LookupRoads, DeclinesWhatTheCodecCannotWrite) {
  json::Value deep = json::Value(1);
  for (int i = 0; i < json::kMaxDepth; ++i) deep = json::Value(json::Array{deep});
  const json::Value root(json::Object{{"deep", deep}, {"nan", json::Value(std::nan(""))}, {"ok", json::Value(1)}});
  EXPECT_FALSE(LookupValue(root, "deep").has_value());
  EXPECT_FALSE(LookupValue(root, "nan").has_value());
  EXPECT_FALSE(json::Marshal(root).err.ok());
  // Any part of the nesting still holds the number too deep to be written, and so does the
  // number itself.
  EXPECT_FALSE(LookupValue(root, "deep.0.0.0").has_value());
  std::string toNumber = "deep";
  for (int i = 0; i < json::kMaxDepth; ++i) toNumber += ".0";
  EXPECT_FALSE(LookupValue(root, toNumber).has_value());
  // The same nesting one level less is written and found.
  const json::Value shallower(json::Object{{"deep", deep.as_array()[0]}});
  ASSERT_FALSE(json::Marshal(shallower).err) << json::Marshal(shallower).err.message();
  EXPECT_EQ(testing::RoadsDiffer(shallower, "deep.0.0.0"), "");
  EXPECT_EQ(testing::RoadsDiffer(shallower, toNumber.substr(0, toNumber.size() - 2)), "");
}

// Random values and paths from a fixed seed: the paths mostly follow the value's own members
// and elements, sometimes stray to names and indexes it lacks.
class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  json::Value Value(int depth) {
    switch (Pick(depth > 0 ? 8 : 6)) {
      case 0: return json::Value();
      case 1: return json::Value(Pick(2) == 0);
      case 2: return Number();
      case 3:
      case 4: return json::Value(Name());
      case 5: return json::Value(Bytes());
      case 6: {
        json::Array a;
        for (int n = Pick(4); n > 0; --n) a.push_back(Value(depth - 1));
        return json::Value(std::move(a));
      }
      default: {
        json::Object o;
        for (int n = Pick(5); n > 0; --n) o.insert_or_assign(Pick(6) == 0 ? Bytes() : Name(), Value(depth - 1));
        return json::Value(std::move(o));
      }
    }
  }

  std::string Path(const json::Value& root) {
    std::string path;
    const json::Value* cur = &root;
    for (int n = 1 + Pick(4); n > 0; --n) {
      std::string component;
      if (cur != nullptr && cur->is_object() && !cur->as_object().empty() && Pick(5) != 0) {
        auto it = cur->as_object().begin();
        std::advance(it, Pick(static_cast<int>(cur->as_object().size())));
        component = it->first;
        cur = &it->second;
      } else if (cur != nullptr && cur->is_array() && !cur->as_array().empty() && Pick(5) != 0) {
        const int index = Pick(static_cast<int>(cur->as_array().size()));
        component = (Pick(4) == 0 ? "0" : "") + std::to_string(index);
        cur = &cur->as_array()[static_cast<size_t>(index)];
      } else {
        component = Pick(2) == 0 ? Name() : std::to_string(Pick(6));
        cur = nullptr;
      }
      if (n <= 0) break;
      path += component;
      if (n > 1) path += '.';
    }
    return path;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  json::Value Number() {
    switch (Pick(6)) {
      case 0: return json::Value(static_cast<int64_t>(rng_()));
      case 1: return json::Value(rng_() | (uint64_t{1} << 63));
      case 2: return json::Value(static_cast<double>(Pick(2001) - 1000) / 8);
      case 3: return json::Value(static_cast<double>(static_cast<int64_t>(rng_())));
      default: {
        double d = 0;
        do {
          const uint64_t bits = rng_();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        return json::Value(d);
      }
    }
  }

  // Names from a set that holds every kind of name a path treats apart.
  std::string Name() {
    static const char* const kNames[] = {"a", "b", "0", "1", "01", "#$x", "#project", "a,b", "", "<&>", "x y",
                                         "\xc3\xa9", "\xef\xbf\xbd", "\xe2\x80\xa8", "q\"\\", "\n", "a.b"};
    return kNames[Pick(static_cast<int>(std::size(kNames)))];
  }

  // A short run of any bytes: invalid UTF-8, control characters, quotes.
  std::string Bytes() {
    std::string s;
    for (int n = Pick(6); n > 0; --n) s += static_cast<char>(Pick(256));
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(LookupRoads, RandomValuesWithAFixedSeed) {
  RandomValues random(20261217);
  for (int i = 0; i < 3000; ++i) {
    const json::Value root = random.Value(4);
    const std::string path = random.Path(root);
    const std::string diff = testing::RoadsDiffer(root, path);
    ASSERT_EQ(diff, "") << "path [" << path << "] in " << json::Marshal(root).value;
  }
}

// The platform lookups answer from the record on the value road: what the text of the record
// as the codec writes it answers, also for a record nested as deep as the parser allows.
TEST(LookupRoads, PlatformRecordsAnswerAsTheirText) {
  const std::string vars = R"({"#project":"p1","o":{"#$n":{"id":"n1","_tableName":"node"}}})";
  std::string deep = "1";
  for (int i = 0; i < json::kMaxDepth - 1; ++i) deep = "[" + deep + "]";
  const std::vector<std::string> records = {
      R"({"name":"pump","attrs":{"t":[1,2.50,"<&>"],"u":null,"e":{}},"\u2028":1e21})",
      R"({"deep":)" + deep + "}",
  };
  const std::vector<std::string> rests = {"name", "attrs", "attrs.t", "attrs.t.1", "attrs.t.2", "attrs.u",
                                          "attrs.e", "\xe2\x80\xa8", "deep", "deep.0.0.0", "missing",
                                          "name.x", "\xef\xbf\xbd"};
  for (const std::string& record : records) {
    const json::Value decoded = Parsed(record);
    auto written = json::Marshal(decoded);
    ASSERT_FALSE(written.err) << written.err.message();
    for (const std::string& rest : rests) {
      SCOPED_TRACE(rest);
      testing::FakePlatform platform;
      platform.Set(testing::FakePlatform::FindRecordOp(Table::kNode), testing::Answer{.body = record});
      auto got = FindExtra(context::Context::Background(), platform, "o.#$n." + rest, vars);
      const LookupResult want = Lookup(written.value, rest);
      if (!want.Exists()) {
        EXPECT_EQ(got.err.message(), "变量不存在");
        continue;
      }
      ASSERT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(testing::Difference(got.value, want), "");
    }
  }
  // A system variable's value, as the member "value" of the record written.
  std::string deepValue = "1";
  for (int i = 0; i < json::kMaxDepth - 2; ++i) deepValue = "[" + deepValue + "]";
  for (const std::string& value : {std::string("null"), std::string("-0"), std::string(R"("a\u2028<")"),
                                  std::string(R"({"b":[1,{"c":null}],"a":1e-7})"), deepValue}) {
    SCOPED_TRACE(value.substr(0, 40));
    const std::string answer = R"([{"uid":"v","type":"t","value":)" + value + "}]";
    std::vector<SystemVariable> found;
    ASSERT_FALSE(json::Unmarshal(answer, &found));
    auto written = json::Marshal(found.front());
    ASSERT_FALSE(written.err) << written.err.message();
    testing::FakePlatform platform;
    platform.Set("FindSystemVariable", testing::Answer{.body = answer});
    auto got = FindExtra(context::Context::Background(), platform, "#$systemVariable.v", vars);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(testing::Difference(got.value, Lookup(written.value, "value")), "");
  }
}

// The whole conversion over the job's variables walked as a value gives what it gives over their
// text: the same values and errors, and the same platform calls for the paths the variables
// leave to the platform.
TEST(LookupRoads, ConversionOnTheValueAsOnTheText) {
  std::vector<std::string> documents = kDocuments;
  documents.push_back(R"({"#project":"p1","o":{"#$n":{"id":"n1","_tableName":"node"},
      "#$u":{"id":5,"_tableName":"user"},"#$x":{"id":"x","_tableName":"other"}},"\uFFFD":{"#$n":{"id":"f",
      "_tableName":"node"}}})");
  std::vector<std::string> paths = kPaths;
  for (const char* path : {"o.#$n.name", "o.#$n.attrs.t.1", "o.#$n.attrs", "o.#$n.uid", "o.#$u.name", "o.#$u.missing",
                           "o.#$x.name", "#$systemVariable.v", "#$systemVariable.v.more", "\xef\xbf\xbd.#$n.name",
                           "o.#$none.name", "#$", "o.#$n"}) {
    paths.push_back(path);
  }
  const auto ctx = context::Context::Background();
  for (const std::string& document : documents) {
    const json::Value value = Parsed(document);
    const std::string text = json::Marshal(value).value;
    for (const std::string& path : paths) {
      for (const std::string& config : {"${" + path + "}", "<${" + path + "}>", "${" + path + "}-${" + path + "}",
                                        "${#project}/${" + path + "}"}) {
        SCOPED_TRACE("config [" + config + "] variables " + text);
        auto platform = [] {
          auto p = std::make_unique<testing::FakePlatform>();
          p->Set(testing::FakePlatform::FindRecordOp(Table::kNode),
                 testing::Answer{.body = R"({"name":"pump","attrs":{"t":[1,2.50]}})"});
          p->Set(testing::FakePlatform::FindRecordOp(Table::kUser), testing::Answer{.body = R"({"name":"Li Lei"})"});
          p->Set("FindSystemVariable", testing::Answer{.body = R"([{"uid":"v","value":{"k":[1e21]}}])"});
          return p;
        };
        auto onValuePlatform = platform();
        auto onTextPlatform = platform();
        auto onValue = ConvertVariable(ctx, *onValuePlatform, Variables(value, text), json::Value(config));
        auto onText = ConvertVariable(ctx, *onTextPlatform, Variables(text), json::Value(config));
        EXPECT_EQ(onValue.err.message(), onText.err.message());
        EXPECT_TRUE(onValue.value == onText.value && onValue.value.kind() == onText.value.kind())
            << json::Marshal(onValue.value).value << " against " << json::Marshal(onText.value).value;
        EXPECT_EQ(onValuePlatform->Ops(), onTextPlatform->Ops());
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::flow
