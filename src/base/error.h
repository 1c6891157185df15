// Error values with context: an Error carries its own message and, when a
// layer added context, the cause it wraps ("parse AGENT.md: missing
// frontmatter" keeps "missing frontmatter" reachable for tests and callers).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orv {

// Broad kinds that callers test for; most errors are kUnknown.
enum class ErrorCode {
  kUnknown,
  kCancelled,  // the caller's context was cancelled
  kNotFound,   // a missing file, row or item
  kInvalid,    // bad input
  kTooLarge,   // input or a file past a size bound
  kLimit,      // a configured limit (a spend limit) was reached
  kConflict,   // a name already taken
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnknown)
      : message_(std::move(message)), code_(code) {}

  // "prefix: cause". The code is inherited from the cause.
  static Error Wrap(std::string_view prefix, Error cause);

  // The full text, context prefixes included.
  const std::string& message() const { return message_; }
  // The wrapped cause, or null for an error made from scratch.
  const Error* cause() const { return cause_.get(); }
  ErrorCode code() const { return code_; }

  // True when this error or any error it wraps has `code`.
  bool Is(ErrorCode code) const;
  // True when this error or any error it wraps has exactly `message`.
  bool Has(std::string_view message) const;
  // The innermost error of the chain.
  const Error& Root() const;

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kUnknown;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that prevented it. Every Result and Status must be
// looked at: dropping one is a compile error (-Werror=unused-result), and
// "(void)" marks the places where a failure is deliberately of no interest.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// Success or the error of an operation that yields no value.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(const std::expected<void, Error>& e) : std::expected<void, Error>(e) {}
  Status(std::expected<void, Error>&& e) : std::expected<void, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::kUnknown) {
  return std::unexpected(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> Wrapf(std::string_view prefix, Error cause) {
  return std::unexpected(Error::Wrap(prefix, std::move(cause)));
}

}  // namespace orv

// Evaluates `expr` (a Result or Status); on failure returns its error from
// the enclosing function, otherwise yields the value.
#define ORV_TRY(expr)                                                                     \
  ({                                                                                      \
    auto&& orv_try_result_ = (expr);                                                      \
    if (!orv_try_result_) return ::std::unexpected(::std::move(orv_try_result_).error()); \
    ::std::move(orv_try_result_).value();                                                 \
  })

// As ORV_TRY, wrapping the error behind `prefix` ("prefix: cause").
#define ORV_TRY_CTX(expr, prefix)                                              \
  ({                                                                           \
    auto&& orv_try_result_ = (expr);                                           \
    if (!orv_try_result_)                                                      \
      return ::std::unexpected(                                                \
          ::orv::Error::Wrap((prefix), ::std::move(orv_try_result_).error())); \
    ::std::move(orv_try_result_).value();                                      \
  })
