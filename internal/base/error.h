// Errors as values. An Error carries a message and, optionally, the error that
// caused it. Fixed error values (sentinels) are created once and recognised by
// identity, also through any number of wrappings: Is(err, sentinel). An error
// that a peer reported with a code of its own ("not_found") keeps that code
// apart from its text, so that nobody has to split the message again. An
// error may have a kind, for code that must tell failures apart without
// reading their text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarvex::base {

// The failures code tells apart.
enum class ErrorKind {
  kOther,    // none of the below
  kRemote,   // a peer reported it, with a code of its own
  kNetwork,  // a network operation failed; the message is the system's or the library's
  kAborted,  // the operation ended because its connection was closed here
  kTimeout,  // the peer took longer than allowed
};

class Error {
 public:
  // A new error with the given message and no cause.
  explicit Error(std::string message);
  // The same, of the given kind.
  Error(ErrorKind kind, std::string message);

  // An error whose message is `message` and which wraps `cause`.
  static Error Wrap(std::string message, const Error& cause);
  // "<context>: <cause message>", wrapping cause.
  static Error Context(std::string_view context, const Error& cause);
  // An error a peer reported: its message is "<code>: <text>".
  static Error Remote(std::string code, std::string text);

  const std::string& message() const;
  // The wrapped cause, or nullptr.
  const Error* cause() const;

  // True when this error is `target` or wraps it (compared by identity).
  bool Is(const Error& target) const;

  // The kind of this error, or else of the nearest error it wraps that has
  // one; kOther for none.
  ErrorKind kind() const;

  // The peer's code of the remote error this is or wraps; empty for none.
  const std::string& remote_code() const;
  // The peer's text of that remote error, without its code; the message
  // when there is none.
  const std::string& remote_text() const;

 private:
  struct Rep {
    ErrorKind kind = ErrorKind::kOther;
    std::string message;
    std::unique_ptr<Error> cause;
    std::string remote_code;
    std::string remote_text;
  };
  const Rep* RemoteRep() const;
  std::shared_ptr<const Rep> rep_;
  Error() = default;
};

// The result of an operation that yields a T or fails. Neither may be
// dropped unread: a result left alone on purpose says why, cast to void.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}  // NOLINT: implicit
};
// The result of an operation that yields nothing but may fail.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(std::expected<void, Error> other) : std::expected<void, Error>(std::move(other)) {}  // NOLINT: implicit
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline Status Ok() { return {}; }

// The two fixed cancellation errors.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
// True for either cancellation error, or an error wrapping one.
bool IsCancellation(const Error& e);

}  // namespace tarvex::base
