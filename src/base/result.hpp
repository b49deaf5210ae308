// The error vocabulary of every native unit: an operation returns Result<T>, either its
// value or an Error that carries the message the caller will see (the Python layer raises
// it as ValueError unchanged). Failures are values; nothing below the Python boundary
// throws for an expected failure. Standard library only, and depends on no other unit, so
// the engine, the Arrow layer, the pool and the adapter all speak it.
//
// Result is generic in its error type, so that the CPython layer uses the same template
// with an error of its own (py::Result<T> = Result<T, py::Error>: a Python exception on its
// way out) and the same propagation.
//
// QUELM_TRY(expr) is the one propagation macro, whatever the error type: it evaluates a
// Result, returns its error from the enclosing function when it failed, and otherwise
// yields its value, so that
//     auto column = QUELM_TRY(code_column(batch, name));
//     QUELM_TRY(check_layout(array));
// both read as the happy path. The enclosing function returns a Result with the same error
// type; an error of another type is converted explicitly first. (It is a statement
// expression, which GCC and Clang both accept in C++20 mode.)
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quelm {

struct Error {
  std::string message;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::move(value)) {}  // NOLINT(implicit)
  Result(E error) : v_(std::move(error)) {}  // NOLINT(implicit)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }
  E&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// The value of an operation that returns nothing but may fail.
struct Ok {};
using Status = Result<Ok>;
inline Status ok_status() { return Ok{}; }

}  // namespace quelm

#define QUELM_TRY(expr)                                                   \
  ({                                                                      \
    auto quelm_try_result_ = (expr);                                      \
    if (!quelm_try_result_.ok()) return quelm_try_result_.take_error();   \
    std::move(quelm_try_result_).value();                                 \
  })
