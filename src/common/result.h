// Errors as values. Every operation that can fail returns a Result<T>: either
// its value or an Error carrying a message text (and, for failures of system
// calls, the errno value). The operation that fails never logs; its caller
// decides. Exceptions are reserved for bugs and are caught only by the
// recovery stage and at the top of each connection thread.
//
// GCC 12 in C++20 mode has no std::expected, so Result keeps its member names
// (has_value, value, error, operator*, operator->) to ease a later switch.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace encore {

// The failures that a caller must tell apart from the others. The message
// is for people; code that decides tests the kind (or the system code).
enum class ErrorKind : unsigned char {
  Unspecified,
  UnexpectedEof,  // the input ended before its declared or expected end
  NoOverlap,      // no requested byte range overlaps the content
};

struct Error {
  std::string Message;
  int SystemCode = 0;  // errno of the failed system call, 0 when not one
  ErrorKind Kind = ErrorKind::Unspecified;

  bool is(ErrorKind kind) const { return Kind == kind; }
  bool operator==(const Error&) const = default;
};

// The failure half of a Result, as std::unexpected is for std::expected.
struct Unexpected {
  Error Failure;
};

inline Unexpected fail(std::string message, int systemCode = 0) {
  return Unexpected{Error{std::move(message), systemCode}};
}
inline Unexpected fail(Error error) { return Unexpected{std::move(error)}; }
inline Unexpected fail(ErrorKind kind, std::string message) { return Unexpected{Error{std::move(message), 0, kind}}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Unexpected failure)                                             // NOLINT
      : state_(std::in_place_index<1>, std::move(failure.Failure)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    check();
    return std::get<0>(state_);
  }
  const T& value() const& {
    check();
    return std::get<0>(state_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (has_value()) throw std::logic_error("Result::error() on a value");
    return std::get<1>(state_);
  }

 private:
  void check() const {
    if (!has_value()) throw std::logic_error("Result::value() on an error: " + std::get<1>(state_).Message);
  }
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unexpected failure) : failed_(true), error_(std::move(failure.Failure)) {}  // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const Error& error() const {
    if (!failed_) throw std::logic_error("Result::error() on a value");
    return error_;
  }

 private:
  bool failed_ = false;
  Error error_;
};

}  // namespace encore
