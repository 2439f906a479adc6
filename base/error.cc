/*
 * Builds the kinds of error behind the Error handle and walks the chains they form. Each wrapping
 * kind holds its inner error as a handle and returns it from Unwrap, which is the one link that
 * Stack, Is and As follow. Adding a stack or a transient mark therefore means putting a new layer
 * on top; the inner error is not changed. CaptureStack supplies the stack text at the moment the
 * error is made.
 */
#include "base/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace base {
namespace {

class PlainError : public ErrorImpl {
 public:
  PlainError(std::string msg, std::string stack) : msg_(std::move(msg)), stack_(std::move(stack)) {}
  std::string Message() const override { return msg_; }
  std::string Stack() const override { return stack_; }

 private:
  std::string msg_;
  std::string stack_;
};

// Message returns msg_ alone, so whoever wraps must already have put the text of the cause into
// it.
class WrapError : public ErrorImpl {
 public:
  WrapError(std::string msg, Error cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  const Error* Unwrap() const override { return &cause_; }
  const char* TypeName() const override { return "*fmt.wrapError"; }

 private:
  std::string msg_;
  Error cause_;
};

class StackError : public ErrorImpl {
 public:
  StackError(Error inner, std::string stack) : inner_(std::move(inner)), stack_(std::move(stack)) {}
  std::string Message() const override { return inner_.Message(); }
  const Error* Unwrap() const override { return &inner_; }
  std::string Stack() const override { return stack_; }
  const char* TypeName() const override { return "*errors.withStack"; }

 private:
  Error inner_;
  std::string stack_;
};

// A pure marker layer: it has no text, name or stack of its own. Stack finds the inner one because
// the base class returns "" here and the walk goes on to inner_.
class TransientError : public ErrorImpl {
 public:
  explicit TransientError(Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_.Message(); }
  const Error* Unwrap() const override { return &inner_; }
  const char* TypeName() const override { return inner_.TypeName(); }

 private:
  Error inner_;
};

}  // namespace

// No error stays no error, so a success cannot turn into a failure by being marked. A mark deeper
// in the chain also counts, and no second layer is added.
Error Transient(Error e) {
  if (!e || IsTransient(e)) return e;
  return Error(std::make_shared<TransientError>(std::move(e)));
}

bool IsTransient(const Error& e) { return e.As<TransientError>() != nullptr; }

Error Error::New(std::string msg) { return Error(std::make_shared<PlainError>(std::move(msg), std::string())); }

Error Error::WithStack(std::string msg) {
  // Skips two frames, CaptureStack and WithStack themselves, so that the text begins at the
  // caller. A helper put in between would need a larger skip.
  return Error(std::make_shared<PlainError>(std::move(msg), CaptureStack(2)));
}

Error Error::Wrap(std::string msg, Error cause) {
  return Error(std::make_shared<WrapError>(std::move(msg), std::move(cause)));
}

Error Error::AddStack(Error e) {
  if (!e) return e;
  return Error(std::make_shared<StackError>(std::move(e), CaptureStack(2)));
}

Error Error::Unwrap() const {
  if (!p_) return {};
  const Error* c = p_->Unwrap();
  return c ? *c : Error();
}

std::string Error::Stack() const {
  // The outermost non-empty stack wins. The raw pointers stay valid during the walk because p_
  // keeps the whole chain alive.
  for (const ErrorImpl* e = p_.get(); e != nullptr;) {
    std::string s = e->Stack();
    if (!s.empty()) return s;
    const Error* next = e->Unwrap();
    e = next ? next->p_.get() : nullptr;
  }
  return {};
}

// Compares objects, not texts: two errors made by New with the same message do not match. An empty
// target matches only an empty error.
bool Error::Is(const Error& target) const {
  if (!target) return !p_;
  for (const ErrorImpl* e = p_.get(); e != nullptr;) {
    if (e == target.p_.get()) return true;
    const Error* next = e->Unwrap();
    e = next ? next->p_.get() : nullptr;
  }
  return false;
}

std::string CaptureStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string line = syms ? syms[i] : "?";
    // Demangle the "(symbol+off)" part when there is one.
    auto open = line.find('(');
    // Searching from the parenthesis passes over plus signs in the file name, as in
    // "libstdc++.so".
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // "(+0x1f)" has no symbol and stays as it is; "(_ZN4base3FooEv+0x1f)" becomes
    // "(base::Foo()+0x1f)". A name that does not demangle is kept unchanged.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem) {
        line = line.substr(0, open + 1) + dem + line.substr(plus);
      }
      std::free(dem);
    }
    out += '\t';
    out += line;
    out += '\n';
  }
  // backtrace_symbols returns one block that holds the strings too, so a single free releases them
  // all.
  std::free(syms);
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace base
