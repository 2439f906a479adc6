#include "errors/response.h"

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
  EXPECT_EQ(errors::ErrNoPerm.As<errors::ResponseError>()->Data.kind(), base::Kind::Null);
}

TEST(ResponseError, TextIsTheWrappedErrorWhenSet) {
  base::Error e = errors::WrapResponseWithField(base::Error::New("cause"), 400, "f", 1, base::Value(), "msg %d", 2);
  EXPECT_EQ(e.Message(), "cause");
  EXPECT_EQ(e.As<errors::ResponseError>()->Message_, "msg 2");
  base::Error n = errors::WrapResponseWithField(base::Error(), 400, "f", 1, base::Value(), "msg %d", 2);
  EXPECT_EQ(n.Message(), "msg 2");
  EXPECT_EQ(errors::New400Response(7, "bad %s", "x").Message(), "bad x");
}

}  // namespace
