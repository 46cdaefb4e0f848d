/*
 * Covers the error values from both sides: how response records and their printf-style messages
 * are made, and how marks and codes are found again after wrapping. The tables put an error
 * through the wrappings that callers use (Prefix, Wrap, MarkTransport, a ResponseError record) and
 * ask the same question of each result. Rows that must answer no stand beside them, so that a
 * search that finds too much fails as well.
 */
#include "service/errors/errors.h"
#include "service/errors/response.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace vantrel::errors {
namespace {

TEST(ResponseError, TextIsCauseWhenPresentElseMessage) {
  // Values follow the field order: Code, Message, StatusCode, ERR, Key. The empty ERR lets Message
  // give the text.
  ResponseError r{404, "资源不存在", 404, {}, "k"};
  EXPECT_EQ(r.Error(), "资源不存在");
  // Message is still set, but ERR now takes precedence.
  r.ERR = New("cause text");
  EXPECT_EQ(r.Error(), "cause text");
}

TEST(ResponseError, NewResponseKeepsCodeStatusAndFormats) {
  Error e = NewResponse(404, 404, "资源不存在");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "资源不存在");
  ASSERT_NE(e.response(), nullptr);
  EXPECT_EQ(e.response()->Code, 404);
  EXPECT_EQ(e.response()->StatusCode, 404);
  // NewResponse leaves Key unset.
  EXPECT_EQ(e.response()->Key, "");

  EXPECT_EQ(NewResponse(1, 2, "100%% sure").message(), "100% sure");
  EXPECT_EQ(New400Response("id %d of %s", 7, "x").message(), "id 7 of x");
  EXPECT_EQ(New400Response("x").response()->StatusCode, 400);
}

TEST(ResponseError, NewResponseWithAFormatThatDoesNotFitGivesTheTextAsItIs) {
  struct Case {
    std::string name;
    // A function rather than a finished Error, so that a throw would happen inside EXPECT_NO_THROW
    // below and not while the table is built.
    std::function<Error()> make;
    std::string want;
  } cases[] = {
      {"missing argument", [] { return NewResponse(400, 400, "id %d missing"); }, "id %d missing"},
      {"second argument missing", [] { return New400Response("%s and %s", "one"); }, "%s and %s"},
      {"unknown directive", [] { return New400Response("50%q done", 1); }, "50%q done"},
      {"lone percent at the end", [] { return NewResponse(500, 500, "100%"); }, "100%"},
      {"fitting format still formats", [] { return New400Response("%s=%d", "a", 1); }, "a=1"},
  };
  for (const auto& c : cases) {
    Error e;
    EXPECT_NO_THROW(e = c.make()) << c.name;
    ASSERT_TRUE(e) << c.name;
    // The fallback is the whole format, never a half-filled one: "%s and %s" with only "one" stays
    // "%s and %s", not "one and %s".
    EXPECT_EQ(e.message(), c.want) << c.name;
    ASSERT_NE(e.response(), nullptr) << c.name;
  }
}

TEST(ResponseError, NewKeepsTextExactly) {
  EXPECT_EQ(New("  padded  ").message(), "  padded  ");
  Error empty = New("");
  // An empty text is still an error: the test for success looks at whether there is data, not at
  // the message.
  EXPECT_TRUE(empty);
  EXPECT_EQ(empty.message(), "");
  EXPECT_EQ(empty.response(), nullptr);
}

TEST(ResponseError, PredefinedTable) {
  struct Row {
    const Error* err;
    int code;
    const char* text;
  };
  const Row rows[] = {
      {&ErrBadRequest, 400, "请求发生错误"},
      {&ErrInvalidParent, 400, "无效的父级节点"},
      {&ErrNotAllowDeleteWithChild, 400, "含有子级\uFF0C不能删除"},
      {&ErrNotAllowDelete, 400, "资源不允许删除"},
      {&ErrInvalidUserName, 400, "无效的用户名"},
      {&ErrInvalidPassword, 400, "无效的密码"},
      {&ErrInvalidUser, 400, "无效的用户"},
      {&ErrUserDisable, 400, "用户被禁用\uFF0C请联系管理员"},
      {&ErrNoPerm, 401, "无访问权限"},
      {&ErrInvalidToken, 401, "令牌失效"},
      {&ErrNotToken, 401, "未找到令牌"},
      {&ErrNotFound, 404, "资源不存在"},
      {&ErrMethodNotAllow, 405, "方法不被允许"},
      {&ErrTooManyRequests, 429, "请求过于频繁"},
      {&ErrInternalServer, 500, "服务器发生错误"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.err->message(), row.text);
    // Fatal, because the next lines go through the pointer.
    ASSERT_NE(row.err->response(), nullptr);
    EXPECT_EQ(row.err->response()->Code, row.code);
    // Code and HTTP status are the same number for each of these errors, so one column serves
    // both.
    EXPECT_EQ(row.err->response()->StatusCode, row.code);
  }
}

TEST(Error, PrefixKeepsCause) {
  Error cause = New("boom");
  Error wrapped = Prefix("变量替换错误", cause);
  EXPECT_EQ(wrapped.message(), "变量替换错误: boom");
  // Is walks from the wrapper down to its causes, so it holds in this direction and not in the
  // reverse one below.
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_FALSE(cause.Is(wrapped));
  EXPECT_EQ(wrapped.cause().message(), "boom");
}

// The transport mark is seen through every wrapping the layers put around an error, and only
// where a transport failure is among the causes.
TEST(Error, TransportMarkIsSeenThroughCauses) {
  const Error refused = TransportError("Failed to connect to flow port 9000");
  // Puts the cause in the record's ERR. The resulting error has no cause() of its own, so the
  // search can reach it only through the record.
  auto inRecord = [](Error cause) {
    auto record = std::make_shared<ResponseError>();
    record->ERR = std::move(cause);
    return Error::FromResponse(std::move(record));
  };
  struct Case {
    const char* name;
    Error err;
    bool transport;
  } cases[] = {
      {"born a transport failure", refused, true},
      {"prefixed twice", Prefix("根据jobKey查询任务错误", Prefix("token查询错误", refused)), true},
      {"wrapped", Error::Wrap("lookup: x", refused), true},
      {"marked later", MarkTransport(New("redis 127.0.0.1:6379: i/o timeout")), true},
      {"a record's error", inRecord(refused), true},
      {"plain", New("未找到配置字段"), false},
      {"plain, prefixed", Prefix("转换配置信息错误", New("invalid character")), false},
      {"a text that reads like one", New("Failed to connect to flow port 9000"), false},
      {"a record's plain error", inRecord(New("x")), false},
      {"a record without one", NewResponse(500, 500, "服务器发生错误"), false},
      {"none", Error(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTransport(c.err), c.transport);
  }
  const Error marked = MarkTransport(New("x"));
  EXPECT_EQ(marked.message(), "x");
  EXPECT_EQ(marked.kind(), Kind::kTransport);
  // Errors are immutable: the mark sits on a new outer error, and the one beneath stays plain.
  EXPECT_EQ(marked.cause().kind(), Kind::kPlain);
  // Marking success must not turn it into a failure.
  EXPECT_FALSE(MarkTransport(Error()));
}

// A code is read with its family, through the same wrappings as the transport mark; a code
// of another family, or a text that names one, is no code.
TEST(Error, CodeIsReadWithItsFamilyThroughCauses) {
  // Families are told apart by address, so these need static storage and one object each.
  static const CodeFamily kStatus{"status"};
  static const CodeFamily kOther{"other"};
  const Error missing = Error::Make("NOT_FOUND: job 7", Kind::kPlain, {&kStatus, 5});
  auto inRecord = [](Error cause) {
    auto record = std::make_shared<ResponseError>();
    record->ERR = std::move(cause);
    return Error::FromResponse(std::move(record));
  };
  struct Case {
    const char* name;
    Error err;
    std::optional<int> code;
  } cases[] = {
      {"born with one", missing, 5},
      {"prefixed twice", Prefix("hand back", Prefix("fail job 7", missing)), 5},
      {"wrapped", Error::Wrap("x", missing), 5},
      {"marked a transport failure later", MarkTransport(missing), 5},
      {"a record's error", inRecord(missing), 5},
      {"a code of another family", Error::Make("NOT_FOUND: job 7", Kind::kPlain, {&kOther, 5}), std::nullopt},
      {"a text that names one", New("NOT_FOUND: job 7"), std::nullopt},
      {"none", Error(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf(c.err, kStatus), c.code);
  }
  // The prefix carries no code, so the search goes one cause down and finds 3. Asked for kStatus,
  // it passes the same code over and ends with none.
  const Error both = Prefix("p", Error::Make("o", Kind::kPlain, {&kOther, 3}));
  EXPECT_EQ(CodeOf(both, kOther), 3);
  EXPECT_EQ(CodeOf(both, kStatus), std::nullopt);
  // A code changes neither the text nor the kind.
  EXPECT_EQ(missing.message(), "NOT_FOUND: job 7");
  EXPECT_EQ(missing.kind(), Kind::kPlain);
}

}  // namespace
}  // namespace vantrel::errors
