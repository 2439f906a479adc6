// Response errors: an error that also carries what an HTTP-style response
// needs (status code, application code, offending field, extra data).
#pragma once

#include <string>

#include "base/error.h"
#include "base/fmt.h"
#include "base/value.h"

namespace errors {

// One error with two texts: Message_ holds the response's own wording, while ERR holds the cause
// and takes precedence in Message().
class ResponseError : public base::ErrorImpl {
 public:
  // Independent of StatusCode: ErrNotFound pairs status 400 with code 100030002.
  int Code = 0;
  std::string Message_;  // formatted message ("Message" in records)
  int StatusCode = 0;
  base::Error ERR;
  std::string Field;
  base::Value Data;

  // The text of ERR when set, otherwise the message.
  std::string Message() const override { return ERR ? ERR.Message() : Message_; }
  // The pointer refers to a member, so it is valid only while this error lives; null means there
  // is no cause.
  const base::Error* Unwrap() const override { return ERR ? &ERR : nullptr; }
  // A fixed string, so renaming the class does not change it.
  const char* TypeName() const override { return "*errors.ResponseError"; }
};

base::Error NewResponseError(int status_code, int code, std::string field, base::Value data, std::string message,
                             base::Error err);

// The formatted text becomes both the message and a new cause, so Message() and Message_ agree.
// The field stays empty.
template <class... A>
base::Error NewResponse(int status_code, int code, base::Value data, std::string_view f, const A&... a) {
  std::string msg = base::Sprintf(f, a...);
  return NewResponseError(status_code, code, "", std::move(data), msg, base::Error::New(msg));
}

template <class... A>
base::Error NewResponseWithField(int status_code, std::string field, int code, base::Value data, std::string_view f,
                                 const A&... a) {
  std::string msg = base::Sprintf(f, a...);
  return NewResponseError(status_code, code, std::move(field), std::move(data), msg, base::Error::New(msg));
}

// Here code is the application code only, the status being fixed: code 7 with "bad %s" and "id"
// gives status 400, code 7 and "bad id".
template <class... A>
base::Error New400Response(int code, std::string_view f, const A&... a) {
  return NewResponseWithField(400, "", code, base::Value(base::Map{}), f, a...);
}

// With a non-null err, Message() takes its text from the cause, and the formatted text is found
// only in Message_. A null err leaves ERR unset, so Message() returns the formatted text.
template <class... A>
base::Error WrapResponseWithField(base::Error err, int status_code, std::string field, int code, base::Value data,
                                  std::string_view f, const A&... a) {
  std::string msg = base::Sprintf(f, a...);
  return NewResponseError(status_code, code, std::move(field), std::move(data), msg,
                          err ? base::Error::AddStack(err) : base::Error());
}

// Predefined errors.
extern const base::Error ErrBadRequest;
extern const base::Error ErrInvalidParent;
extern const base::Error ErrNotAllowDeleteWithChild;
extern const base::Error ErrNotAllowDelete;
extern const base::Error ErrInvalidUserName;
extern const base::Error ErrInvalidPassword;
extern const base::Error ErrInvalidUser;
extern const base::Error ErrUserDisable;
extern const base::Error ErrNoPerm;
extern const base::Error ErrInvalidToken;
extern const base::Error ErrNotToken;
// Has status 400, so a test for 404 does not match it.
extern const base::Error ErrNotFound;
extern const base::Error ErrMethodNotAllow;
extern const base::Error ErrTooManyRequests;
extern const base::Error ErrInternalServer;

}  // namespace errors
