#pragma once
/// The error model of the core: every fallible operation returns `Result<T>`,
/// and an error is one UTF-8 message, with notes where more than one cause
/// led to it (why each reader refused an input detection found no format for).

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tessra {

struct Error {
  std::string message;
  std::vector<std::string> notes = {};
};

template <class T>
using Result = std::expected<T, Error>;

/// Builds the error side of a `Result`: `return fail("TRQ: ...");`
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace tessra

#define TESSRA_CONCAT_INNER_(a, b) a##b
#define TESSRA_CONCAT_(a, b) TESSRA_CONCAT_INNER_(a, b)

/// Propagates the error of `expr` (a Result) out of the enclosing function.
#define TESSRA_TRY(expr)                                                              \
  do {                                                                                \
    auto&& tessra_try_result_ = (expr);                                               \
    if (!tessra_try_result_)                                                          \
      return std::unexpected<::tessra::Error>(std::move(tessra_try_result_.error())); \
  } while (0)

/// `TESSRA_TRY_ASSIGN(auto x, expr);` declares or assigns `x` from the value of
/// `expr`, or propagates its error.
#define TESSRA_TRY_ASSIGN(lhs, expr) \
  TESSRA_TRY_ASSIGN_IMPL_(TESSRA_CONCAT_(tessra_try_tmp_, __LINE__), lhs, expr)
#define TESSRA_TRY_ASSIGN_IMPL_(tmp, lhs, expr)                              \
  auto tmp = (expr);                                                         \
  if (!tmp) return std::unexpected<::tessra::Error>(std::move(tmp.error())); \
  lhs = std::move(*tmp)
