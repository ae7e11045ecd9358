/*
 * Builds chained error messages and prints durations in a readable unit. An error holds its
 * outermost message plus a list of causes ordered from the nearest to the deepest, and both
 * functions on it keep that order.
 */
#include <korvan/app/smoke/smoke.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace korvan::app::smoke {

// The lower message becomes the first cause, ahead of the lower causes. Wrapping {"b", {"c"}} in
// "a" gives "a" with causes "b" and "c", which alternate() prints as "a: b: c".
SmokeError SmokeError::over(std::string context, SmokeError lower) {
    SmokeError error{std::move(context), {}};
    error.causes.reserve(lower.causes.size() + 1);
    error.causes.push_back(std::move(lower.message));
    for (std::string& cause : lower.causes) {
        error.causes.push_back(std::move(cause));
    }
    return error;
}

std::string SmokeError::alternate() const {
    std::string text = message;
    for (const std::string& cause : causes) {
        text += ": ";
        text += cause;
    }
    return text;
}

namespace {

// `whole` units and a fraction of `fraction_digits` decimal digits, trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int fraction_digits,
                    std::string_view unit) {
    std::string text = std::to_string(whole);
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        // Restores the leading zeros that to_string loses. 1'050'000'000 ns has the fraction
        // 50'000'000, which is padded to "050000000" and trimmed to "05", giving "1.05s". The
        // trimming loop stops because a nonzero fraction has a nonzero digit.
        digits.insert(0, static_cast<std::size_t>(fraction_digits) - digits.size(), '0');
        while (digits.back() == '0') {
            digits.pop_back();
        }
        text += '.';
        text += digits;
    }
    text += unit;
    return text;
}

} // namespace

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    // A negative duration counts as zero and prints as "0ns"; cast directly, it would become a
    // huge unsigned value.
    const auto nanos = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
    constexpr std::uint64_t per_second = 1'000'000'000;
    constexpr std::uint64_t per_milli = 1'000'000;
    constexpr std::uint64_t per_micro = 1'000;
    if (nanos >= per_second) {
        return decimal(nanos / per_second, nanos % per_second, 9, "s");
    }
    if (nanos >= per_milli) {
        return decimal(nanos / per_milli, nanos % per_milli, 6, "ms");
    }
    if (nanos >= per_micro) {
        return decimal(nanos / per_micro, nanos % per_micro, 3, "µs");
    }
    return std::to_string(nanos) + "ns";
}

} // namespace korvan::app::smoke
