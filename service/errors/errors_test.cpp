#include "service/errors/errors.h"
#include "service/errors/response.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vantrel::errors {
namespace {

TEST(ResponseError, TextIsCauseWhenPresentElseMessage) {
  ResponseError r{404, "资源不存在", 404, {}, "k"};
  EXPECT_EQ(r.Error(), "资源不存在");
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
  EXPECT_EQ(e.response()->Key, "");

  EXPECT_EQ(NewResponse(1, 2, "100%% sure").message(), "100% sure");
  EXPECT_EQ(New400Response("id %d of %s", 7, "x").message(), "id 7 of x");
  EXPECT_EQ(New400Response("x").response()->StatusCode, 400);
}

TEST(ResponseError, NewResponseWithAFormatThatDoesNotFitGivesTheTextAsItIs) {
  struct Case {
    std::string name;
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
    EXPECT_EQ(e.message(), c.want) << c.name;
    ASSERT_NE(e.response(), nullptr) << c.name;
  }
}

TEST(ResponseError, NewKeepsTextExactly) {
  EXPECT_EQ(New("  padded  ").message(), "  padded  ");
  Error empty = New("");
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
    ASSERT_NE(row.err->response(), nullptr);
    EXPECT_EQ(row.err->response()->Code, row.code);
    EXPECT_EQ(row.err->response()->StatusCode, row.code);
  }
}

TEST(Error, PrefixKeepsCause) {
  Error cause = New("boom");
  Error wrapped = Prefix("变量替换错误", cause);
  EXPECT_EQ(wrapped.message(), "变量替换错误: boom");
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_FALSE(cause.Is(wrapped));
  EXPECT_EQ(wrapped.cause().message(), "boom");
}

}  // namespace
}  // namespace vantrel::errors
