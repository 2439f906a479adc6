/*
 * Checks two kinds of error carried inside base::Error. Response errors add a code, a status and
 * data, which are reached through As; transient errors only mark a cause, and the mark has to
 * survive further wrapping. In both, the text shown is that of the cause when there is one.
 */
#include "errors/response.h"
#include "base/fmt.h"

#include <gtest/gtest.h>

namespace {

TEST(ResponseError, PredefinedValues) {
  const auto* nf = errors::ErrNotFound.As<errors::ResponseError>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(errors::ErrNotFound.Message(), "资源不存在");
  EXPECT_EQ(nf->Code, 100030002);
  EXPECT_EQ(nf->StatusCode, 400);
  EXPECT_NE(errors::ErrNotFound.Stack(), "");
  const auto* br = errors::ErrBadRequest.As<errors::ResponseError>();
  EXPECT_EQ(br->Data.kind(), base::Kind::Map);
  // The kind of data differs between the predefined errors, a map for ErrBadRequest and null here,
  // so a reader of Data has to check the kind.
  EXPECT_EQ(errors::ErrNoPerm.As<errors::ResponseError>()->Data.kind(), base::Kind::Null);
}

TEST(ResponseError, TextIsTheWrappedErrorWhenSet) {
  // With a cause set, Message() gives "cause" and the formatted "msg 2" is found only in Message_;
  // with an empty cause, as below, Message() falls back to the formatted text.
  base::Error e = errors::WrapResponseWithField(base::Error::New("cause"), 400, "f", 1, base::Value(), "msg %d", 2);
  EXPECT_EQ(e.Message(), "cause");
  EXPECT_EQ(e.As<errors::ResponseError>()->Message_, "msg 2");
  base::Error n = errors::WrapResponseWithField(base::Error(), 400, "f", 1, base::Value(), "msg %d", 2);
  EXPECT_EQ(n.Message(), "msg 2");
  EXPECT_EQ(errors::New400Response(7, "bad %s", "x").Message(), "bad x");
}

}  // namespace

namespace {

TEST(TransientError, KeepsTheTextAndIsFoundThroughWrapping) {
  const base::Error cause = base::Error::New("connection refused");
  const base::Error t = base::Transient(cause);
  EXPECT_EQ(t.Message(), "connection refused");
  EXPECT_TRUE(base::IsTransient(t));
  EXPECT_TRUE(t.Is(cause));
  // The mark sits on the new error; the cause itself is left unmarked.
  EXPECT_FALSE(base::IsTransient(cause));
  // Callers wrap it in their own texts; it stays recognisable.
  const base::Error wrapped = base::Errorf("发送消息错误:%w", t);
  EXPECT_EQ(wrapped.Message(), "发送消息错误:connection refused");
  EXPECT_TRUE(base::IsTransient(wrapped));
  EXPECT_FALSE(base::IsTransient(base::Error()));
  // Marking an empty error yields an empty error, so a success does not turn into a failure.
  EXPECT_FALSE(base::Transient(base::Error()));
}

}  // namespace
