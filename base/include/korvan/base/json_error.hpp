#pragma once

// The error of the strict JSON reader and writer, with the message texts and positions of the
// serde_json library, which the system's messages were first written against.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvan::base::json {

class Error {
public:
    enum class Category { Syntax, Data, Eof };

    Error(Category category, std::string message, std::size_t line = 0, std::size_t column = 0)
        : category_(category), message_(std::move(message)), line_(line), column_(column) {}

    Category category() const noexcept { return category_; }
    // The message without its position.
    const std::string& message() const noexcept { return message_; }
    // 1-based line and column of the place where reading stopped; both 0 when the error has no
    // position (errors found in an already parsed value).
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    bool has_position() const noexcept { return line_ != 0; }
    void set_position(std::size_t line, std::size_t column) noexcept {
        line_ = line;
        column_ = column;
    }

    // "missing field `code` at line 1 column 17", or the message alone without a position.
    std::string to_string() const;
    // Error("missing field `code`", line: 1, column: 17)
    std::string debug_string() const;

private:
    Category category_;
    std::string message_;
    std::size_t line_;
    std::size_t column_;
};

// What a reader met where it expected something else, named as serde_json names it.
struct Unexpected {
    enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map };
    Kind kind;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string_view text{};

    static Unexpected null() { return {Kind::Null}; }
    static Unexpected of_bool(bool value) { return {Kind::Bool, value}; }
    static Unexpected of_unsigned(std::uint64_t value) { return {Kind::Unsigned, false, value}; }
    static Unexpected of_signed(std::int64_t value) { return {Kind::Signed, false, 0, value}; }
    static Unexpected of_float(double value) { return {Kind::Float, false, 0, 0, value}; }
    static Unexpected of_string(std::string_view value) {
        return {Kind::String, false, 0, 0, 0, value};
    }
    static Unexpected sequence() { return {Kind::Sequence}; }
    static Unexpected map() { return {Kind::Map}; }

    // "null", "boolean `true`", "integer `-5`", "floating point `1.0`", "string \"x\"",
    // "sequence", "map".
    std::string describe() const;
};

// The messages raised by the record layer (serde's de::Error constructors).
Error invalid_type(const Unexpected& met, std::string_view expected);
Error invalid_value(const Unexpected& met, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error custom_error(std::string message);

// A float as serde_json prints it: the shortest text that reads back the same, a whole number
// keeping its ".0" ("1.0", "2.5", "1e20", "1.5e-7", "-0.0"); "NaN", "inf", "-inf".
std::string format_float(double value);

} // namespace korvan::base::json
