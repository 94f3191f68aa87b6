// Errors as values. An `Error` is a message text with a code that says what kind of failure it is,
// so callers can tell a cancelled call or a closed connection from any other failure after the
// error has been wrapped on its way up. `Result<T>` is the return type of every call that can fail;
// neither it nor `Status` can be dropped unread. A failure goes up as `base::Fail(...)`, or through
// the two macros when it goes up unchanged:
//
//   base::Result<int> ParsePort(std::string_view text);
//   auto port = ParsePort(text);
//   if (!port) return base::Fail("read port file", port.error());  // "read port file: <cause>"
//   QEL_ASSIGN_OR_RETURN(int port, ParsePort(text));
//   QEL_RETURN_IF_ERROR(Listen(port));
#ifndef BASE_ERROR_H_
#define BASE_ERROR_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorCode {
  kUnknown,
  kCanceled,          // a context was cancelled
  kDeadlineExceeded,  // a context's deadline passed
  kClosed,            // a connection or queue was closed
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnknown)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  bool Is(ErrorCode code) const { return code_ == code; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorCode code_;
};

// std::expected, whose libstdc++ declaration does not say [[nodiscard]], with that added.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
};
using Status = Result<void>;

// "phrase: cause", keeping the cause's code.
inline Error Wrap(std::string_view phrase, const Error& cause) {
  std::string text;
  text.reserve(phrase.size() + 2 + cause.message().size());
  text.append(phrase).append(": ").append(cause.message());
  return Error(std::move(text), cause.code());
}

// Returning a failure from a function that returns Result<T>: a new error, an error as it is, or
// "phrase: cause" with the cause's code.
inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::kUnknown) {
  return std::unexpected(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> Fail(std::string_view phrase, const Error& cause) {
  return std::unexpected(Wrap(phrase, cause));
}

inline Status Ok() { return {}; }

}  // namespace base

// Returns the error of `expr` (a Result) from the enclosing function.
#define QEL_RETURN_IF_ERROR(expr)                                                 \
  do {                                                                            \
    if (auto qel_status_ = (expr); !qel_status_)                                  \
      return ::base::Fail(std::move(qel_status_).error());                        \
  } while (0)

// Evaluates `expr` (a Result<T>); returns its error from the enclosing function, or else assigns
// its value to `lhs`, which may declare a variable: QEL_ASSIGN_OR_RETURN(auto port, Parse(text)).
#define QEL_ASSIGN_OR_RETURN(lhs, expr) \
  QEL_ASSIGN_OR_RETURN_IMPL_(QEL_ERROR_CONCAT_(qel_result_, __LINE__), lhs, expr)
#define QEL_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr)                    \
  auto result = (expr);                                                  \
  if (!result) return ::base::Fail(std::move(result).error());           \
  lhs = std::move(*result)
#define QEL_ERROR_CONCAT_(a, b) QEL_ERROR_CONCAT_INNER_(a, b)
#define QEL_ERROR_CONCAT_INNER_(a, b) a##b

#endif  // BASE_ERROR_H_
