// Error values and Result<T>.
//
// An Error is either "no error" (default-constructed, false in a boolean
// context) or a message with an optional wrapped cause. Wrapping puts a prefix
// and ": " before the cause's text and keeps the cause inspectable, so callers
// can ask "is this a missing path?" through any number of wraps.
//
// Errors are immutable values; copies share their representation and may be
// passed between threads freely.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qs {

// What kind of failure an error is, for callers that branch on it.
enum class ErrorKind {
  kGeneric,
  kNotExist,          // a path or record that does not exist
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kNoRows,            // the database found no row
};

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A new error with the given text.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kGeneric);
  // "prefix: <cause text>"; the cause stays reachable through Cause().
  // Wrapping "no error" gives "no error".
  static Error Wrap(const std::string& prefix, const Error& cause);
  // An operating-system error in the form "<op> <path>: <text>", e.g.
  // "open /x: no such file or directory". ENOENT is a missing path.
  // With an empty op and path only the text is given.
  static Error Sys(const std::string& op, const std::string& path, int errnum);
  // The text the system gives for errnum, with a lower-case first letter.
  static std::string SysText(int errnum);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The whole text ("" for no error).
  const std::string& message() const;
  // This error's own kind (not its causes').
  ErrorKind kind() const;
  // The operating-system error number, or 0.
  int sys_errno() const;
  // The wrapped error, or no error.
  Error Cause() const;

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;
  // The first errno found through the wraps, or 0.
  int FindErrno() const;

 private:
  struct Impl {
    std::string Message;
    ErrorKind Kind = ErrorKind::kGeneric;
    int SysErrno = 0;
    std::shared_ptr<const Impl> Cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// True when err (or anything it wraps) says a path or record does not exist.
bool IsNotExist(const Error& err);
// True when err (or anything it wraps) is a context cancellation or deadline.
bool IsContextError(const Error& err);

// Go-style quoting of text ("%q"): double quotes, backslash escapes for
// quotes, backslashes, control characters and invalid UTF-8.
std::string Quote(const std::string& text);

// A value or an error. A Result holding an error has no value.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (!err_) err_ = Error::New("result without value");
  }

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace qs
