/*
 * Builds response errors and the shared constants made from them. NewResponseError fills one
 * object and hands it over as a base::Error, and Predefined calls it with one text as both message
 * and cause. The constants are initialised at run time before main, so static initialisers in
 * other source files must not rely on them being set.
 */
#include "errors/response.h"

#include <memory>

namespace errors {

// A null err is allowed: Message() then falls back to the message given here.
base::Error NewResponseError(int status_code, int code, std::string field, base::Value data, std::string message,
                             base::Error err) {
  auto e = std::make_shared<ResponseError>();
  e->StatusCode = status_code;
  e->Code = code;
  e->Field = std::move(field);
  e->Data = std::move(data);
  e->Message_ = std::move(message);
  e->ERR = std::move(err);
  return base::Error(std::move(e));
}

namespace {
// The flag picks the data: ErrBadRequest carries an empty map, ErrNoPerm a default Value.
base::Error Predefined(int status, int code, const char* msg, bool empty_map_data) {
  return NewResponseError(status, code, "", empty_map_data ? base::Value(base::Map{}) : base::Value(), msg,
                          base::Error::New(msg));
}
}  // namespace

const base::Error ErrBadRequest = Predefined(400, 400, "请求发生错误", true);
const base::Error ErrInvalidParent = Predefined(400, 400, "无效的父级节点", true);
const base::Error ErrNotAllowDeleteWithChild = Predefined(400, 400, "含有子级，不能删除", true);
const base::Error ErrNotAllowDelete = Predefined(400, 400, "资源不允许删除", true);
const base::Error ErrInvalidUserName = Predefined(400, 400, "无效的用户名", true);
const base::Error ErrInvalidPassword = Predefined(400, 400, "无效的密码", true);
const base::Error ErrInvalidUser = Predefined(400, 400, "无效的用户", true);
const base::Error ErrUserDisable = Predefined(400, 400, "用户被禁用，请联系管理员", true);
const base::Error ErrNoPerm = Predefined(401, 401, "无访问权限", false);
const base::Error ErrInvalidToken = Predefined(401, 401, "令牌失效", false);
const base::Error ErrNotToken = Predefined(401, 401, "未找到令牌", false);
// Built without Predefined because its cause comes from WithStack instead of New.
const base::Error ErrNotFound = NewResponseError(400, 100030002, "", base::Value(), "资源不存在",
                                                 base::Error::WithStack("资源不存在"));
const base::Error ErrMethodNotAllow = Predefined(405, 405, "方法不被允许", false);
const base::Error ErrTooManyRequests = Predefined(429, 429, "请求过于频繁", false);
const base::Error ErrInternalServer = Predefined(500, 500, "服务器发生错误", false);

}  // namespace errors
