// Error values: returned, never thrown across module boundaries.
//
// An Error is a cheap, shared, immutable handle. A default-constructed Error
// means "no error". An error has a full message text, optionally a wrapped
// cause (the %w of Errorf) and optionally a captured call stack that the %+v
// verb prints after the message.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace base {

class Error;

// Implementation interface; other areas derive from it to carry extra data
// (for example a response error with status codes).
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  // Wrapped cause, or nullptr.
  virtual const Error* Unwrap() const { return nullptr; }
  // Captured stack text ("" when none).
  virtual std::string Stack() const { return {}; }
  // Name printed by %T.
  virtual const char* TypeName() const { return "*errors.errorString"; }
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: allows `return nullptr;` for success
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : p_(std::move(impl)) {}

  // A plain error with this exact text.
  static Error New(std::string msg);
  // A plain error with this text and the caller's stack attached.
  static Error WithStack(std::string msg);
  // An error with the given full text that keeps `cause` attached.
  static Error Wrap(std::string msg, Error cause);
  // The same error with the current stack attached (no-op for no error).
  static Error AddStack(Error e);

  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }

  // Full text; "" when there is no error.
  std::string Message() const { return p_ ? p_->Message() : std::string(); }
  // The wrapped cause, or no error.
  Error Unwrap() const;
  // First stack found along the chain; "" when none.
  std::string Stack() const;
  const char* TypeName() const { return p_ ? p_->TypeName() : "<nil>"; }

  // Finds an implementation of type T along the wrap chain.
  template <class T>
  const T* As() const {
    for (const ErrorImpl* e = p_.get(); e != nullptr;) {
      if (auto* t = dynamic_cast<const T*>(e)) return t;
      const Error* next = e->Unwrap();
      e = next ? next->p_.get() : nullptr;
    }
    return nullptr;
  }
  // Identity along the chain (like errors.Is for sentinel errors).
  bool Is(const Error& target) const;

  const ErrorImpl* impl() const { return p_.get(); }

 private:
  std::shared_ptr<const ErrorImpl> p_;
};

// Marks an error that may pass by itself (a broker or gateway not reachable
// for now, a deadline passed): trying again later can succeed. The text,
// type name and stack are those of `e`.
Error Transient(Error e);
// Whether `e` or an error it wraps was marked with Transient.
bool IsTransient(const Error& e);

// Captures the current call stack as text (one frame per line).
std::string CaptureStack(int skip = 1);

}  // namespace base
