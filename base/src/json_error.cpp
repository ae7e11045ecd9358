/*
 * Builds the errors for JSON data that does not fit, and their texts. The free functions combine
 * what was met with what was expected into an `Error` of the category Data and pass no position.
 * `Unexpected::describe` words the first half, with `debug_quoted` for strings and `format_float`
 * for floating-point numbers. `Error::to_string` adds the position when there is one.
 */
#include <korvan/base/debug_text.hpp>
#include <korvan/base/json_error.hpp>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

namespace korvan::base::json {

namespace {

// Words the choices by their number: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
    case 0:
        return "";
    case 1:
        return fmt::format("`{}`", names[0]);
    case 2:
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
        break;
    }
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            text += ", ";
        }
        text += fmt::format("`{}`", names[i]);
    }
    return text;
}

} // namespace

std::string Error::to_string() const {
    if (line_ == 0) {
        return message_;
    }
    return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string Error::debug_string() const {
    return fmt::format("Error({}, line: {}, column: {})", debug_quoted(message_), line_, column_);
}

std::string Unexpected::describe() const {
    switch (kind) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return fmt::format("boolean `{}`", boolean);
    case Kind::Unsigned:
        return fmt::format("integer `{}`", unsigned_value);
    case Kind::Signed:
        return fmt::format("integer `{}`", signed_value);
    case Kind::Float:
        return fmt::format("floating point `{}`", format_float(float_value));
    case Kind::String:
        // Quoting escapes line breaks and other control characters, so a string from the input
        // cannot split the message.
        return "string " + debug_quoted(text);
    case Kind::Sequence:
        return "sequence";
    case Kind::Map:
        break;
    }
    return "map";
}

Error invalid_type(const Unexpected& met, std::string_view expected) {
    return {Error::Category::Data,
            fmt::format("invalid type: {}, expected {}", met.describe(), expected)};
}

Error invalid_value(const Unexpected& met, std::string_view expected) {
    return {Error::Category::Data,
            fmt::format("invalid value: {}, expected {}", met.describe(), expected)};
}

Error invalid_length(std::size_t length, std::string_view expected) {
    return {Error::Category::Data, fmt::format("invalid length {}, expected {}", length, expected)};
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    // With no names `one_of` gives an empty text, which would leave the sentence ending in
    // "expected".
    if (expected.empty()) {
        return {Error::Category::Data,
                fmt::format("unknown variant `{}`, there are no variants", variant)};
    }
    return {Error::Category::Data,
            fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected))};
}

Error missing_field(std::string_view field) {
    return {Error::Category::Data, fmt::format("missing field `{}`", field)};
}

Error duplicate_field(std::string_view field) {
    return {Error::Category::Data, fmt::format("duplicate field `{}`", field)};
}

Error custom_error(std::string message) {
    return {Error::Category::Data, std::move(message)};
}

std::string format_float(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    if (value == 0) {
        // Negative zero compares equal to zero, so only the sign bit tells the two apart.
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    // The shortest round-trip digits and decimal exponent, then the layout rules of the ryu
    // formatter: plain decimals for exponents that keep the text short, scientific otherwise.
    std::array<char, 64> buffer{};
    // The shortest scientific form of a double takes at most 24 characters, such as
    // -1.7976931348623157e+308, so the buffer cannot run out and the error code needs no check.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific);
    std::string_view scientific(buffer.data(),
                                static_cast<std::size_t>(result.ptr - buffer.data()));
    std::string text;
    // The sign is written now and removed, so the rest deals with the magnitude alone.
    if (scientific.front() == '-') {
        text.push_back('-');
        scientific.remove_prefix(1);
    }
    const std::size_t e = scientific.find('e');
    // The digits without the point: "1.25e+02" gives "125", and the exponent 2 is read separately.
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    // `from_chars` accepts a minus sign but no plus sign, so a "+" must be skipped or the exponent
    // would stay 0.
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                    scientific.data() + scientific.size(), exponent);
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1; // 10^(kk-1) <= |value| < 10^kk
    if (length <= kk && kk <= 16) {
        // A whole number, filled up with zeros: 1500 has the digits "15" and kk 4, so two zeros
        // and ".0" make "1500.0".
        text += digits;
        text.append(static_cast<std::size_t>(kk - length), '0');
        text += ".0";
    } else if (0 < kk && kk <= 16) {
        // The point falls among the digits: 12.5 has the digits "125" and kk 2, which gives
        // "12.5".
        text += digits.substr(0, static_cast<std::size_t>(kk));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // Small fractions: 0.001 has the digit "1" and kk -2, so two zeros follow the point. The
        // range ends at 0.00001; 0.000001 has kk -5 and becomes "1e-6".
        text += "0.";
        text.append(static_cast<std::size_t>(-kk), '0');
        text += digits;
    } else if (length == 1) {
        // A single digit takes no point: 1e16 has kk 17, just past the limit of 16, and gives
        // "1e16".
        text += digits;
        text += fmt::format("e{}", kk - 1);
    } else {
        // The point goes after the first digit, hence the exponent kk - 1: the digits "15" with kk
        // -6 give "1.5e-7".
        text += digits.substr(0, 1);
        text += '.';
        text += digits.substr(1);
        text += fmt::format("e{}", kk - 1);
    }
    return text;
}

} // namespace korvan::base::json
