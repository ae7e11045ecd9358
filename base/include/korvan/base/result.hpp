#pragma once

// Errors are values: every fallible operation returns std::expected. A broken invariant is a
// programming error and stops the program at once.

#include <expected>
#include <string_view>
#include <utility>

namespace korvan::base {

template <class T, class E>
using Result = std::expected<T, E>;

// Writes "korvan: " + message on stderr and aborts. Used for broken invariants only.
[[noreturn]] void stop(std::string_view message) noexcept;

// Stops with the message when the condition does not hold.
inline void invariant(bool holds, std::string_view message) noexcept {
    if (!holds) [[unlikely]] {
        stop(message);
    }
}

// Writes one diagnostic line, "korvan: " + message, on stderr.
void diagnostic(std::string_view message) noexcept;

} // namespace korvan::base

#define KORVAN_CONCAT_INNER(a, b) a##b
#define KORVAN_CONCAT(a, b) KORVAN_CONCAT_INNER(a, b)

// Propagates the error of an expected<void, E> (or discards the value of an expected<T, E>).
#define KORVAN_TRY(expression)                                                                     \
    do {                                                                                           \
        auto&& korvan_try_result = (expression);                                                   \
        if (!korvan_try_result) [[unlikely]] {                                                     \
            return std::unexpected(std::move(korvan_try_result).error());                          \
        }                                                                                          \
    } while (false)

// Declares or assigns `target` from an expected<T, E>, propagating its error.
//   KORVAN_TRY_ASSIGN(auto value, parse(text));
#define KORVAN_TRY_ASSIGN(target, expression)                                                      \
    KORVAN_TRY_ASSIGN_IMPL(KORVAN_CONCAT(korvan_try_value_, __LINE__), target, expression)
#define KORVAN_TRY_ASSIGN_IMPL(holder, target, expression)                                         \
    auto holder = (expression);                                                                    \
    if (!holder) [[unlikely]] {                                                                    \
        return std::unexpected(std::move(holder).error());                                         \
    }                                                                                              \
    target = std::move(*holder)
