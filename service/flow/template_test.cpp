#include "service/flow/template.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/flow/test_platform.h"
#include "service/util/json/codec.h"
#include "service/util/json/writer.h"

namespace vantrel::flow {
namespace {

// Variables as a test writes them; numbers keep their literal text (1.50, 1e3).
const char* const kVars = R"({"#project":"p1","n":5,"f":1.50,"e":1e3,"big":12345678901234567890,
  "s":"text","t":true,"z":null,"o":{"b":[1,"2",{"c":null}]},"x":"plain x","$x":"dollar x",
  "p":"${q}","q":"Q","lt":"a<b"})";

json::Value Parse(const std::string& text) {
  json::Value v;
  EXPECT_FALSE(json::Unmarshal(text, &v)) << text;
  return v;
}

std::string Show(const json::Value& v) {
  auto r = json::Marshal(v);
  return r.err ? "<" + r.err.message() + ">" : r.value;
}

TEST(TrimSymbol, StripsCharacterSetsNotStrings) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"${a}", "a"},        {"${{$a}}}", "a"},    {"$$${a.b}", "a.b"}, {"a}b", "a}b"},
      {"${a$}", "a$"},      {"{a", "a"},          {"}a{", "}a{"},      {"${}", ""},
      {"$", ""},            {"", ""},             {"${#$time,date}", "#$time,date"},
  };
  for (const auto& r : rows) EXPECT_EQ(TrimSymbol(r.in), r.want) << r.in;
}

TEST(Reg, FindsTheShortestPlaceholder) {
  struct Row {
    std::string text;
    const char* want;  // the first match, or null for none
  } rows[] = {
      {"${a}", "${a}"},     {"x${a}b}", "${a}"},       {"${}", nullptr},   {"${}}", "${}}"},
      {"${a\nb}", nullptr}, {"${a\n${b}", "${b}"}, {"$ {a}", nullptr}, {"${\xff}", "${\xff}"},
      {"${${a}}", "${${a}"},
  };
  for (const auto& r : rows) {
    re2::StringPiece m;
    const bool found = Reg().Match(r.text, 0, r.text.size(), re2::RE2::UNANCHORED, &m, 1);
    EXPECT_EQ(found, r.want != nullptr) << r.text;
    if (found && r.want != nullptr) {
      EXPECT_EQ(std::string(m), r.want) << r.text;
    }
  }
  // One pass from left to right: what a removal brings together stays.
  for (auto [in, want] : {std::pair<std::string, std::string>{"${a}${${b}}}c$", "abc$"}, {"$${{x}", "${x"}}) {
    re2::RE2::GlobalReplace(&in, BraceReg(), "");
    EXPECT_EQ(in, want);
  }
}

// A platform that records every call, so that any lookup that escapes to the platform is
// seen; the cases here expect none unless they say so.
class Template : public ::testing::Test {
 protected:
  void SetUp() override { platform = std::make_unique<testing::FakePlatform>(); }

  // The platform calls made so far.
  size_t PlatformCalls() const { return platform->Calls().size(); }
  // Answers every lookup of user u7 with record.
  void AnswerUser(const std::string& record) {
    platform->Set(testing::FakePlatform::FindRecordOp(Table::kUser), testing::Answer{.body = record});
  }

  std::unique_ptr<testing::FakePlatform> platform;  // the pipeline's calls
  errors::Result<json::Value> Run(std::string_view text, std::string_view vars = kVars) {
    return TemplateVariableFlowBytes(context::Context::Background(), *platform, text, vars);
  }
};

TEST_F(Template, Renderings) {
  struct Row {
    const char* name;
    std::string text;
    json::Value want;
  };
  const Row rows[] = {
      {"lone number is typed", "${n}", json::Value(5.0)},
      {"embedded number is text", "a${n}", json::Value("a5")},
      {"fraction shortest", "v=${f}", json::Value("v=1.5")},
      {"exponent written out", "v=${e}", json::Value("v=1000")},
      {"integer literal as written", "v=${big}", json::Value("v=12345678901234567890")},
      {"lone text", "${s}", json::Value("text")},
      {"lone boolean", "${t}", json::Value(true)},
      {"embedded boolean", "[${t}]", json::Value("[true]")},
      {"lone null", "${z}", json::Value()},
      {"embedded null is empty", "a${z}b", json::Value("ab")},
      {"lone object is a new object", "${o}", Parse(R"({"b":[1,"2",{"c":null}]})")},
      {"embedded object is its raw text", "o=${o}", json::Value(R"(o={"b":[1,"2",{"c":null}]})")},
      {"lone array element", "${o.b.1}", json::Value("2")},
      {"a placeholder inside a match is part of it", "${${s}", json::Value("text")},
      {"repeated single placeholder", "${s}/${s}", json::Value("text/text")},
      {"two placeholders", "${s}-${n}", json::Value("text-5")},
      {"no placeholder", "no placeholder", json::Value("no placeholder")},
      {"empty text", "", json::Value("")},
      {"empty placeholder", "${}", json::Value("${}")},
      {"line break is no placeholder", "${a\nb}", json::Value("${a\nb}")},
      {"lone placeholder trims $", "${$x}", json::Value("plain x")},
      {"several keep the $", "${$x}|${s}", json::Value("dollar x|text")},
      {"lone placeholder trims braces", "${{{x}", json::Value("plain x")},
      {"the match ends at the first closing brace", "${{x}}}", json::Value("plain x}}")},
      {"later matches see earlier replacements", "${p}${q}", json::Value("QQ")},
      {"duplicates and a later value", "${s}-${s}-${n}", json::Value("text-text-5")},
      {"a stray dollar", "$${s}${n}$", json::Value("$text5$")},
      {"a match inside a match", "${${s}${s}", json::Value("texttext")},
      {"an earlier match eats into a later one", "${s}${${s}", json::Value("text${text")},
      {"a value with a placeholder half way", "${n}|${p}|${q}|${p}", json::Value("5|Q|Q|Q")},
      {"braces inside a path of several", "${${x}}|${n}", json::Value("plain x}|5")},
      {"invalid UTF-8 around", "\xff${n}\xfe", json::Value("\xff" "5\xfe")},
      {"unbalanced braces", "${{${s}", json::Value("text")},
      {"unclosed", "${s", json::Value("${s")},
      {"escaped text decoded", "[${lt}]", json::Value("[a<b]")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = Run(r.text);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_TRUE(got.value == r.want) << Show(got.value) << " want " << Show(r.want);
    EXPECT_EQ(got.value.kind(), r.want.kind());
  }
  EXPECT_EQ(PlatformCalls(), 0u);
}

TEST_F(Template, Errors) {
  struct Row {
    const char* name;
    std::string text;
    std::string vars;
    std::string want;
  };
  const std::string noProject = R"({"n":5,"d":{"#$dev":{"id":"u7","_tableName":"user"}}})";
  const std::string typo = R"({"#project":"p1","order":{"name":"pump","count":3},"item":{"id":"i1","name":"x"}})";
  const Row rows[] = {
      {"single absent without #$", "${missing}", kVars, "执行运算的变量不存在"},
      {"single absent embedded", "a ${missing.deep} b", kVars, "执行运算的变量不存在"},
      {"single extended failure is wrapped", "${#$time.x}", kVars, "查询数据库数据错误: 系统时间变量格式不正确"},
      {"single extended, no project", "${d.#$dev.name}", noProject, "查询数据库数据错误: 项目ID变量为空"},
      {"several: one component to the extended lookup", "${n}${missing}", kVars, "配置格式不正确"},
      {"several: no #$ test, no prefix", "${n}${a.b}", noProject, "项目ID变量为空"},
      {"several: time error unchanged", "${#$time.x} ${n}", kVars, "系统时间变量格式不正确"},
      // A misspelt variable among several placeholders is not reported as missing: its path
      // goes to the platform lookup, whose message depends on the path's shape.
      {"several: misspelt member of an object", "${order.name} x ${order.cout}", typo, "ID变量为空"},
      {"several: misspelt top-level variable", "${titel}: ${order.name}", typo, "配置格式不正确"},
      {"several: misspelt member beside an id", "${item.nmae} (${item.id})", typo, "表名变量为空"},
      {"single: the same misspelling", "${order.cout}", typo, "执行运算的变量不存在"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = Run(r.text, r.vars);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.message(), r.want);
  }
  EXPECT_EQ(PlatformCalls(), 0u);
}

TEST_F(Template, TimePlaceholders) {
  const std::regex dateTime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  const std::regex date(R"(\d{4}-\d{2}-\d{2})");
  auto lone = Run("${#$time}");
  ASSERT_FALSE(lone.err) << lone.err.message();
  ASSERT_TRUE(lone.value.is_string());
  EXPECT_TRUE(std::regex_match(lone.value.as_string(), dateTime)) << lone.value.as_string();

  auto several = Run("${#$time,date}|${#$time,other}");
  ASSERT_FALSE(several.err) << several.err.message();
  const std::string& text = several.value.as_string();
  const size_t bar = text.find('|');
  ASSERT_NE(bar, std::string::npos) << text;
  EXPECT_TRUE(std::regex_match(text.substr(0, bar), date)) << text;
  EXPECT_TRUE(std::regex_match(text.substr(bar + 1), dateTime)) << text;
}

TEST_F(Template, ManyPlaceholdersAndLongPaths) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "${s}";
  auto got = Run(text);
  ASSERT_FALSE(got.err) << got.err.message();
  std::string want;
  for (int i = 0; i < 10000; ++i) want += "text";
  EXPECT_EQ(got.value.as_string(), want);

  std::string path = "${o";
  for (int i = 0; i < 10000; ++i) path += ".b";
  path += "}";
  auto deep = Run(path);
  ASSERT_TRUE(deep.err);
  EXPECT_EQ(deep.err.message(), "执行运算的变量不存在");
}

// A value that holds its own placeholder doubles the text with every repeat of it; the text
// stops at 64 MiB with an error instead of taking the machine's memory.
TEST_F(Template, TextGrowthIsBounded) {
  const std::string tooLong = "替换后的文本超过67108864字节";
  std::string doubling;
  for (int i = 0; i < 30; ++i) doubling += "${a} ";
  auto self = Run(doubling, R"({"a":"${a}${a}"})");
  ASSERT_TRUE(self.err);
  EXPECT_EQ(self.err.message(), tooLong);

  // Plain values: 64 copies of 1 MiB fill the limit exactly, one more passes it.
  const std::string vars = R"({"b":")" + std::string(size_t{1} << 20, 'x') + R"("})";
  std::string text;
  for (int i = 0; i < 64; ++i) text += "${b}";
  auto full = Run(text, vars);
  ASSERT_FALSE(full.err) << full.err.message();
  EXPECT_EQ(full.value.as_string().size(), size_t{64} << 20);
  auto over = Run(text + "${b}", vars);
  ASSERT_TRUE(over.err);
  EXPECT_EQ(over.err.message(), tooLong);

  // Through the configuration walk the cause comes wrapped.
  json::Value config = json::Value(json::Object{{"k", json::Value(doubling)}});
  auto wrapped = ConvertVariable(context::Context::Background(), *platform, R"({"a":"${a}${a}"})", config);
  ASSERT_TRUE(wrapped.err);
  EXPECT_EQ(wrapped.err.message(), "替换变量数据错误: " + tooLong);
  EXPECT_EQ(PlatformCalls(), 0u);
}

// The lookups that reach the platform, through the template: the worked example.
TEST_F(Template, ReferenceThroughThePlatform) {
  AnswerUser(R"({"name":"Li Lei","age":30})");
  const std::string vars = R"({"#project":"p1","order":{"#$dev":{"id":"u7","_tableName":"user"}}})";
  auto got = Run("${order.#$dev.name}", vars);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(Show(got.value), R"("Li Lei")");
  auto age = Run("${order.#$dev.age}", vars);
  ASSERT_FALSE(age.err) << age.err.message();
  EXPECT_TRUE(age.value == json::Value(30.0));
  auto uid = Run("${order.#$dev.name}/${order.#$dev.age}", vars);
  ASSERT_FALSE(uid.err) << uid.err.message();
  EXPECT_EQ(uid.value.as_string(), "Li Lei/30");
  EXPECT_EQ(PlatformCalls(), 4u);  // one call per lookup
}

class Convert : public Template {
 protected:
  errors::Result<json::Value> Conv(const json::Value& config) {
    return ConvertVariable(context::Context::Background(), *platform, kVars, config);
  }
};

// The conversion is a new value; the configuration, which every job of its step shares, is
// only read: neither it nor any list or object inside it changes.
TEST_F(Convert, BuildsANewValueLeavingTheConfigurationAsItWas) {
  const std::string text = R"({"a":"${n}","b":["x${s}",{"c":"${o}","d":[["${t}"]]}],"k":3,"z":null,"f":false,
    "p":"plain"})";
  const json::Value config = Parse(text);
  ASSERT_NE(config.find("b"), nullptr);
  const json::Value inner = *config.find("b");  // shares the list
  auto got = Conv(config);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_FALSE(got.value.SameRef(config));
  EXPECT_TRUE(got.value == Parse(R"({"a":5,"b":["xtext",{"c":{"b":[1,"2",{"c":null}]},"d":[[true]]}],"k":3,"z":null,
    "f":false,"p":"plain"})"))
      << Show(got.value);
  EXPECT_TRUE(config == Parse(text)) << Show(config);
  EXPECT_TRUE(inner.as_array()[0] == json::Value("x${s}"));
  // Converting the same configuration again gives the same, from the configuration as read.
  auto again = Conv(config);
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_TRUE(again.value == got.value) << Show(again.value);
  EXPECT_FALSE(again.value.SameRef(got.value));
}

TEST_F(Convert, RootShapes) {
  json::Value list = Parse(R"(["${n}","${s}-${n}",1])");
  auto got = Conv(list);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_FALSE(got.value.SameRef(list));
  EXPECT_TRUE(got.value == Parse(R"([5,"text-5",1])")) << Show(got.value);
  EXPECT_TRUE(list == Parse(R"(["${n}","${s}-${n}",1])")) << Show(list);

  json::Value text("${o}");
  got = Conv(text);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_TRUE(got.value == Parse(R"({"b":[1,"2",{"c":null}]})")) << Show(got.value);

  json::Value number(7.5);
  got = Conv(number);
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.value == json::Value(7.5));

  // Values built in memory may hold exact integers; they are leaves like any number.
  json::Value built(json::Object{{"i", json::Value(int64_t{9007199254740993})}, {"t", json::Value("${s}")}});
  got = Conv(built);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value["i"].as_int64(), 9007199254740993);
  EXPECT_TRUE(got.value["t"] == json::Value("text"));
  EXPECT_TRUE(built["t"] == json::Value("${s}"));
}

TEST_F(Convert, ErrorsAreWrappedOnce) {
  struct Row {
    const char* config;
    const char* want;
  } rows[] = {
      {R"({"a":{"b":["ok","${missing}"]}})", "替换变量数据错误: 执行运算的变量不存在"},
      {R"([[["${n}${missing}"]]])", "替换变量数据错误: 配置格式不正确"},
      {R"("${#$time.x}")", "替换变量数据错误: 查询数据库数据错误: 系统时间变量格式不正确"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.config);
    json::Value config = Parse(r.config);
    auto got = Conv(config);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.message(), r.want);
  }
}

// The walk stops at the first failing text: nothing after it is converted (the platform is
// not asked for a later lookup), and the configuration stays as it was.
TEST_F(Convert, StopsAtFirstErrorLeavingTheConfigurationAsItWas) {
  const std::string text = R"(["${n}","${missing}","${#$systemVariable.limit}"])";
  const json::Value config = Parse(text);
  auto got = Conv(config);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "替换变量数据错误: 执行运算的变量不存在");
  EXPECT_TRUE(config == Parse(text)) << Show(config);
  EXPECT_EQ(PlatformCalls(), 0u);
}

// Nesting of exactly the codec's limit converts; one level more is an error, not a crash.
TEST_F(Convert, DeepNesting) {
  auto nest = [](int levels) {
    json::Value v("${n}");
    for (int i = 0; i < levels; ++i) v = (i % 2 == 0) ? json::Value(json::Array{v}) : json::Value(json::Object{{"k", v}});
    return v;
  };
  json::Value atLimit = nest(json::kMaxDepth);
  auto ok = Conv(atLimit);
  ASSERT_FALSE(ok.err) << ok.err.message();
  json::Value leaf = ok.value;
  while (leaf.is_array() || leaf.is_object()) leaf = leaf.is_array() ? leaf.as_array()[0] : leaf["k"];
  EXPECT_TRUE(leaf == json::Value(5.0));

  // The deepest configuration the codec reads converts as well.
  json::Value parsed = Parse(std::string(json::kMaxDepth, '[') + "\"${s}\"" + std::string(json::kMaxDepth, ']'));
  auto parsedOk = Conv(parsed);
  ASSERT_FALSE(parsedOk.err) << parsedOk.err.message();
  leaf = parsedOk.value;
  while (leaf.is_array()) leaf = leaf.as_array()[0];
  EXPECT_TRUE(leaf == json::Value("text"));

  json::Value tooDeep = nest(json::kMaxDepth + 1);
  auto bad = Conv(tooDeep);
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err.message().find(std::to_string(json::kMaxDepth)), std::string::npos) << bad.err.message();

  // A list that holds itself is as deep as the limit allows, and no deeper.
  json::Value cycle = json::Value::MakeArray();
  cycle.as_array().push_back(cycle);
  auto looped = Conv(cycle);
  EXPECT_TRUE(looped.err);
  cycle.as_array().clear();  // break the cycle so the list is freed

  // Unwind the deep values by hand, level by level.
  for (json::Value* v : {&atLimit, &tooDeep, &parsed, &ok.value, &parsedOk.value}) {
    while (v->is_array() || v->is_object()) {
      json::Value next = v->is_array() ? v->as_array()[0] : (*v)["k"];
      *v = next;
    }
  }
}

}  // namespace
}  // namespace vantrel::flow

namespace vantrel::flow {
namespace {

// Jobs run on several handler threads at once and share the client and the patterns.
TEST_F(Convert, SeveralJobsAtOnce) {
  AnswerUser(R"({"name":"Li Lei"})");
  const std::string vars = R"({"#project":"p1","n":5,"order":{"#$dev":{"id":"u7","_tableName":"user"}}})";
  constexpr int kThreads = 4;
  constexpr int kJobs = 20;
  std::vector<std::string> results(kThreads * kJobs);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kJobs; ++j) {
        json::Value config = Parse(R"({"who":"${order.#$dev.name}","n":["${n}-${n}"]})");
        auto got = ConvertVariable(context::Context::Background(), *platform, vars, config);
        results[t * kJobs + j] = got.err ? got.err.message() : Show(got.value);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, R"({"n":["5-5"],"who":"Li Lei"})");
  EXPECT_EQ(PlatformCalls(), static_cast<size_t>(kThreads * kJobs));
}

// Paths of many components are cut and joined in linear time and fail cleanly.
TEST_F(Template, LongExtendedPaths) {
  AnswerUser(R"({"name":"Li Lei"})");
  const std::string vars = R"({"#project":"p1","order":{"#$dev":{"id":"u7","_tableName":"user"}}})";
  std::string path = "${order.#$dev";
  for (int i = 0; i < 10000; ++i) path += ".name";
  path += "}";
  auto got = Run(path, vars);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "查询数据库数据错误: 变量不存在");
  EXPECT_EQ(PlatformCalls(), 1u);
}

}  // namespace
}  // namespace vantrel::flow
