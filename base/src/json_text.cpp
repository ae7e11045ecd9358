/*
 * Reads JSON text through a cursor, index_, that moves forward over text_, and turns it into
 * scalars, strings, buffered Content trees or errors with a line and column. Typed readers look at
 * the next byte after whitespace, eat what they recognise, and build an invalid-type error for a
 * value of another kind. Lists and objects are walked by access objects that share the reader's
 * cursor and stop at the closing bracket, which end_seq or end_map then consumes. Nested reading
 * pairs enter with leave to bound recursion. A parallel ignore_ family checks and skips values
 * without building them. Decoded strings share one scratch buffer, so a view into it lasts only
 * until the next string is parsed.
 */
#include <korvan/base/hex.hpp>
#include <korvan/base/json_reader.hpp>
#include <korvan/base/utf8.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace korvan::base::json {

namespace {

using detail::Syntax;

std::string_view syntax_message(Syntax code) {
    switch (code) {
    case Syntax::EofWhileParsingList:
        return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject:
        return "EOF while parsing an object";
    case Syntax::EofWhileParsingString:
        return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue:
        return "EOF while parsing a value";
    case Syntax::ExpectedColon:
        return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd:
        return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd:
        return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent:
        return "expected ident";
    case Syntax::ExpectedSomeValue:
        return "expected value";
    case Syntax::InvalidEscape:
        return "invalid escape";
    case Syntax::InvalidNumber:
        return "invalid number";
    case Syntax::NumberOutOfRange:
        return "number out of range";
    case Syntax::InvalidUnicodeCodePoint:
        return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
        return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString:
        return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape:
        return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma:
        return "trailing comma";
    case Syntax::TrailingCharacters:
        return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape:
        return "unexpected end of hex escape";
    // Leaves the switch instead of returning, so the function still ends in a return when no case
    // matches.
    case Syntax::RecursionLimitExceeded:
        break;
    }
    return "recursion limit exceeded";
}

// Separates input that stopped too early from input that is malformed, so a caller can tell a
// truncated document from a wrong one. A new end-of-input code must be listed here, or it falls
// into the Syntax category.
Error::Category syntax_category(Syntax code) {
    switch (code) {
    case Syntax::EofWhileParsingList:
    case Syntax::EofWhileParsingObject:
    case Syntax::EofWhileParsingString:
    case Syntax::EofWhileParsingValue:
        return Error::Category::Eof;
    default:
        return Error::Category::Syntax;
    }
}

// Takes an optional so that the result of peek() can be passed directly; at the end of the input
// the answer is simply false, which ends the digit loops.
bool is_digit(std::optional<char> c) {
    return c && *c >= '0' && *c <= '9';
}

} // namespace

// Describes the parsed number for an invalid-type message, reading just the value field that kind
// selects.
Unexpected Number::unexpected() const {
    switch (kind) {
    case Kind::Unsigned:
        return Unexpected::of_unsigned(unsigned_value);
    case Kind::Signed:
        return Unexpected::of_signed(signed_value);
    case Kind::Float:
        break;
    }
    return Unexpected::of_float(float_value);
}

// Stops on the first byte that is not whitespace and returns it without consuming it, so callers
// can branch on it and then call eat_char. An empty result means the input is used up.
std::optional<char> TextReader::parse_whitespace() noexcept {
    while (index_ < text_.size()) {
        const char c = text_[index_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            return c;
        }
        ++index_;
    }
    return std::nullopt;
}

std::pair<std::size_t, std::size_t> TextReader::position_of(std::size_t index) const noexcept {
    const std::string_view before = text_.substr(0, index);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < start_of_line; ++i) {
        line += text_[i] == '\n' ? 1 : 0;
    }
    return {line, index - start_of_line};
}

// For a fault in a byte already consumed: index_ is one past it, which makes the column that
// byte's 1-based place in its line.
Error TextReader::error(Syntax code) const {
    const auto [line, column] = position_of(index_);
    return {syntax_category(code), std::string(syntax_message(code)), line, column};
}

// For a fault in a byte that was looked at but not consumed: counting one byte further gives the
// same 1-based column that error() would give after eating it. The clamp keeps the position inside
// the text when there is no next byte.
Error TextReader::peek_error(Syntax code) const {
    const auto [line, column] = position_of(std::min(text_.size(), index_ + 1));
    return {syntax_category(code), std::string(syntax_message(code)), line, column};
}

// Succeeds when nothing but whitespace is left, so it belongs after the top-level value has been
// read.
Expected<void> TextReader::end() {
    if (parse_whitespace()) {
        return std::unexpected(peek_error(Syntax::TrailingCharacters));
    }
    return {};
}

// The caller has matched and eaten the first letter, so rest is "ull" for null. A wrong byte is
// consumed before it is reported, which is why error() and not peek_error() gives its position.
// What follows the word is not checked here.
Expected<void> TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        const std::optional<char> next = next_char();
        if (!next) {
            return std::unexpected(error(Syntax::EofWhileParsingValue));
        }
        if (*next != expected) {
            return std::unexpected(error(Syntax::ExpectedSomeIdent));
        }
    }
    return {};
}

// The number grammar with serde_json's error codes and positions. `ignoring` selects the codes of
// its skipping path, which reports a missing digit as an invalid number even at the end.
Expected<void> TextReader::scan_number(bool ignoring, bool& is_float, bool& zero_mantissa) {
    // Both outputs are reset here. is_float turns true on a point or an exponent. zero_mantissa
    // stays true while the digits before the exponent are all 0, so 0.00 keeps it and 0.05 clears
    // it.
    is_float = false;
    zero_mantissa = true;
    const std::optional<char> first = next_char();
    // With ignoring set, a missing digit falls through to the final else below and becomes
    // InvalidNumber.
    if (!first && !ignoring) {
        return std::unexpected(error(Syntax::EofWhileParsingValue));
    }
    // A leading zero must stand alone: 0, 0.5 and 0e1 pass, while 01 is refused at the second
    // digit.
    if (first == '0') {
        if (is_digit(peek())) {
            return std::unexpected(peek_error(Syntax::InvalidNumber));
        }
    } else if (first && *first >= '1' && *first <= '9') {
        zero_mantissa = false;
        while (is_digit(peek())) {
            eat_char();
        }
    } else {
        return std::unexpected(error(Syntax::InvalidNumber));
    }
    if (peek() == '.') {
        is_float = true;
        eat_char();
        bool any_digit = false;
        while (is_digit(peek())) {
            zero_mantissa = zero_mantissa && *peek() == '0';
            eat_char();
            any_digit = true;
        }
        // A point needs at least one digit after it, so "1." fails: as end of input when the text
        // stops there, as an invalid number when another byte follows.
        if (!any_digit) {
            return std::unexpected(peek_error(ignoring || peek() ? Syntax::InvalidNumber
                                                                 : Syntax::EofWhileParsingValue));
        }
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        eat_char();
        bool positive_exponent = true;
        if (peek() == '+' || peek() == '-') {
            positive_exponent = *peek() == '+';
            eat_char();
        }
        // The exponent needs at least one digit after its optional sign. This first one is
        // consumed before the test, so the error position includes the byte that was wrong.
        const std::optional<char> digit = next_char();
        if (!digit && !ignoring) {
            return std::unexpected(error(Syntax::EofWhileParsingValue));
        }
        if (!is_digit(digit)) {
            return std::unexpected(error(Syntax::InvalidNumber));
        }
        std::int64_t exponent = *digit - '0';
        while (is_digit(peek())) {
            eat_char();
            exponent = exponent * 10 + (text_[index_ - 1] - '0');
            // Testing after each digit keeps the accumulator far below the 64-bit limit, however
            // many digits the text has. 1e2147483648 goes past the bound and is an error,
            // 1e-2147483648 becomes 0, and 0e2147483648 stays 0.
            if (exponent > std::numeric_limits<std::int32_t>::max()) {
                // An exponent beyond 32 bits: an error for a value that would be infinite, else 0.
                // A skipped value only needs its digits eaten, so it stops counting here too.
                if (!ignoring && !zero_mantissa && positive_exponent) {
                    return std::unexpected(error(Syntax::NumberOutOfRange));
                }
                while (is_digit(peek())) {
                    eat_char();
                }
                // Tells parse_number to produce zero without converting the digits, which covers
                // both a true zero and a value too small to represent.
                zero_mantissa = true;
                break;
            }
        }
    }
    return {};
}

// Tries the exact integer forms first and falls back to a double. A non-negative integer that fits
// 64 unsigned bits is Unsigned, a negative one that fits 64 signed bits is Signed, and everything
// else is Float, so 18446744073709551616 comes back as a double.
Expected<Number> TextReader::parse_number(bool positive) {
    // The caller has eaten the minus sign of a negative number.
    const std::size_t start = index_;
    bool is_float = false;
    bool zero_mantissa = true;
    if (Expected<void> scanned = scan_number(false, is_float, zero_mantissa); !scanned) {
        return std::unexpected(std::move(scanned).error());
    }
    // Holds the number without its sign, because start was taken after the minus. Both conversions
    // below therefore work on a magnitude, and the sign is applied separately.
    const std::string_view digits = text_.substr(start, index_ - start);
    Number number;
    if (!is_float) {
        std::uint64_t magnitude = 0;
        const auto [end, failure] =
            std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        (void)end;
        if (failure == std::errc()) {
            if (positive) {
                number.kind = Number::Kind::Unsigned;
                number.unsigned_value = magnitude;
                return number;
            }
            // serde_json keeps -0 and anything below i64's range as a float.
            if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
                number.kind = Number::Kind::Signed;
                number.signed_value = static_cast<std::int64_t>(0 - magnitude);
                return number;
            }
        }
    }
    number.kind = Number::Kind::Float;
    if (zero_mantissa) {
        number.float_value = 0.0;
    } else {
        double magnitude = 0;
        const auto [end, failure] =
            std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        (void)end;
        // from_chars leaves its output untouched on this failure, so magnitude is still 0 and does
        // not show whether the value was too large or too small.
        if (failure == std::errc::result_out_of_range) {
            // Out of range is either too large (an error) or too small (zero). The integer digits
            // and the exponent tell which.
            const std::size_t exponent_at = digits.find_first_of("eE");
            const std::string_view mantissa = digits.substr(0, exponent_at);
            std::int64_t exponent = 0;
            if (exponent_at != std::string_view::npos) {
                std::string_view exponent_text = digits.substr(exponent_at + 1);
                // std::from_chars accepts a leading minus but not a leading plus, so the plus has
                // to be dropped for the exponent to be read.
                if (!exponent_text.empty() && exponent_text.front() == '+') {
                    exponent_text.remove_prefix(1);
                }
                std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(),
                                exponent);
            }
            const std::size_t point = mantissa.find('.');
            const std::string_view integer = mantissa.substr(0, point);
            std::int64_t magnitude_exponent = exponent;
            // Works out the decimal exponent of the first significant digit. For 123e400 the
            // integer part has three digits, giving 400 + 2 = 402, which is too large.
            if (integer != "0") {
                magnitude_exponent += static_cast<std::int64_t>(integer.size()) - 1;
            } else {
                // Reached with a nonzero mantissa whose integer part is 0, so there is a point and
                // a nonzero digit after it, and both searches succeed. For 0.001e-400 they give 4
                // and 1, so the exponent becomes -400 - 3 = -403 and the value is taken as 0.
                const std::size_t first_nonzero = mantissa.find_first_not_of("0.");
                magnitude_exponent -= static_cast<std::int64_t>(first_nonzero - point);
            }
            // The value is already known to be outside the range of a double, so the sign of its
            // exponent is enough to choose between infinity and zero.
            magnitude = magnitude_exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
        }
        if (std::isinf(magnitude)) {
            return std::unexpected(error(Syntax::NumberOutOfRange));
        }
        number.float_value = magnitude;
    }
    // Negating after the zero case as well is what turns the text -0 into negative zero.
    if (!positive) {
        number.float_value = -number.float_value;
    }
    return number;
}

// Checks the grammar without converting, so a skipped 1e400 passes although parse_number would
// refuse it. As with parse_number, a minus sign must already be eaten.
Expected<void> TextReader::ignore_number() {
    bool is_float = false;
    bool zero_mantissa = true;
    return scan_number(true, is_float, zero_mantissa);
}

Expected<std::uint16_t> TextReader::decode_hex_escape() {
    // With fewer than four bytes left, the cursor moves to the end so that the error points there
    // and not into the middle of the escape.
    if (index_ + 4 > text_.size()) {
        index_ = text_.size();
        return std::unexpected(error(Syntax::EofWhileParsingString));
    }
    std::uint16_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_digit_value(text_[index_]);
        // Advances before the digit is tested, so an InvalidEscape position counts the offending
        // byte as read.
        ++index_;
        if (digit < 0) {
            return std::unexpected(error(Syntax::InvalidEscape));
        }
        // The shift binds tighter than the or, so each digit enters as the lowest four bits: 00e9
        // goes through 0, 0, 0x0E and ends as 0xE9. Four digits fill the 16 bits exactly.
        value = static_cast<std::uint16_t>(value << 4 | digit);
    }
    return value;
}

// Moves to the next quote, backslash or control character of a string, or to the end.
void TextReader::skip_to_escape() noexcept {
    while (index_ < text_.size()) {
        // The cast matters where char is signed: bytes of 0x80 and above, as in multi-byte UTF-8,
        // would otherwise be negative and be taken for control characters.
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"' || c == '\\' || c < 0x20) {
            return;
        }
        ++index_;
    }
}

// After a backslash: appends the escaped character to the scratch buffer.
Expected<void> TextReader::parse_escape() {
    const std::optional<char> c = next_char();
    if (!c) {
        return std::unexpected(error(Syntax::EofWhileParsingString));
    }
    switch (*c) {
    case '"':
    case '\\':
    case '/':
        scratch_.push_back(*c);
        return {};
    case 'b':
        scratch_.push_back('\b');
        return {};
    case 'f':
        scratch_.push_back('\f');
        return {};
    case 'n':
        scratch_.push_back('\n');
        return {};
    case 'r':
        scratch_.push_back('\r');
        return {};
    case 't':
        scratch_.push_back('\t');
        return {};
    case 'u':
        break;
    default:
        return std::unexpected(error(Syntax::InvalidEscape));
    }
    Expected<std::uint16_t> first = decode_hex_escape();
    if (!first) {
        return std::unexpected(std::move(first).error());
    }
    // A trailing surrogate cannot come first, so it is refused before the ordinary code points are
    // handled.
    if (*first >= 0xDC00 && *first <= 0xDFFF) {
        return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
    }
    // Outside the surrogate range, one unit is a whole code point and can be encoded by itself.
    if (*first < 0xD800 || *first > 0xDBFF) {
        append_utf8(scratch_, *first);
        return {};
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
        const std::optional<char> next = peek();
        if (!next) {
            return std::unexpected(error(Syntax::EofWhileParsingString));
        }
        // Eaten before the comparison, so the position of UnexpectedEndOfHexEscape includes the
        // byte that did not match.
        eat_char();
        if (*next != expected) {
            return std::unexpected(error(Syntax::UnexpectedEndOfHexEscape));
        }
    }
    Expected<std::uint16_t> second = decode_hex_escape();
    if (!second) {
        return std::unexpected(std::move(second).error());
    }
    if (*second < 0xDC00 || *second > 0xDFFF) {
        return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
    }
    append_utf8(scratch_,
                0x10000 + ((char32_t{*first} - 0xD800) << 10 | (char32_t{*second} - 0xDC00)));
    return {};
}

// After the opening quote: the string's text, borrowed from the input when it has no escapes.
Expected<StringRef> TextReader::parse_str() {
    // Invalidates the view of an earlier string that had escapes. A caller that needs such text
    // after reading another string must copy it first.
    scratch_.clear();
    // Marks the beginning of the run of plain bytes not yet copied. For ab\tcd, the backslash
    // flushes "ab", parse_escape appends the tab, start moves to the c, and the closing quote
    // flushes "cd".
    std::size_t start = index_;
    bool copied = false;
    while (true) {
        skip_to_escape();
        if (index_ == text_.size()) {
            return std::unexpected(error(Syntax::EofWhileParsingString));
        }
        const char c = text_[index_];
        if (c == '"') {
            std::string_view text;
            if (!copied) {
                text = text_.substr(start, index_ - start);
            } else {
                scratch_.insert(scratch_.end(), text_.begin() + static_cast<std::ptrdiff_t>(start),
                                text_.begin() + static_cast<std::ptrdiff_t>(index_));
                text = std::string_view(scratch_.data(), scratch_.size());
            }
            // The cursor passes the closing quote before the UTF-8 check, so an encoding error is
            // positioned at the end of the string and not at the bad byte.
            ++index_;
            if (!is_valid_utf8(text)) {
                return std::unexpected(error(Syntax::InvalidUnicodeCodePoint));
            }
            // The second field tells the receiver whether the view points into the input, which is
            // the case when no escape forced a copy.
            return StringRef{text, !copied, nullptr};
        }
        if (c == '\\') {
            scratch_.insert(scratch_.end(), text_.begin() + static_cast<std::ptrdiff_t>(start),
                            text_.begin() + static_cast<std::ptrdiff_t>(index_));
            copied = true;
            ++index_;
            if (Expected<void> escaped = parse_escape(); !escaped) {
                return std::unexpected(std::move(escaped).error());
            }
            start = index_;
            continue;
        }
        // Consumes the control character so that error() counts it in the column.
        ++index_;
        return std::unexpected(error(Syntax::ControlCharacterWhileParsingString));
    }
}

Expected<void> TextReader::ignore_escape() {
    const std::optional<char> c = next_char();
    if (!c) {
        return std::unexpected(error(Syntax::EofWhileParsingString));
    }
    switch (*c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
        return {};
    case 'u': {
        Expected<std::uint16_t> code = decode_hex_escape();
        if (!code) {
            return std::unexpected(std::move(code).error());
        }
        return {};
    }
    default:
        return std::unexpected(error(Syntax::InvalidEscape));
    }
}

// Called after the opening quote, like parse_str, but neither copies nor checks the bytes for
// UTF-8, and leaves scratch_ alone.
Expected<void> TextReader::ignore_str() {
    while (true) {
        skip_to_escape();
        if (index_ == text_.size()) {
            return std::unexpected(error(Syntax::EofWhileParsingString));
        }
        const char c = text_[index_];
        if (c == '"') {
            ++index_;
            return {};
        }
        if (c == '\\') {
            ++index_;
            if (Expected<void> escaped = ignore_escape(); !escaped) {
                return escaped;
            }
            continue;
        }
        // Unlike parse_str, the skipping path reports the control character before reading it.
        return std::unexpected(error(Syntax::ControlCharacterWhileParsingString));
    }
}

// Called with the cursor on a value of the wrong kind. Scalars are read in full so the message can
// name the actual value; if one is itself malformed, its syntax error is returned in place of the
// type error. Lists and objects are named by kind alone and stay unread.
Error TextReader::peek_invalid_type(std::string_view expected) {
    const std::optional<char> c = peek();
    Error met(Error::Category::Data, "");
    switch (c.value_or('\0')) {
    case 'n':
        eat_char();
        if (Expected<void> ident = parse_ident("ull"); !ident) {
            return std::move(ident).error();
        }
        met = invalid_type(Unexpected::null(), expected);
        break;
    case 't':
        eat_char();
        if (Expected<void> ident = parse_ident("rue"); !ident) {
            return std::move(ident).error();
        }
        met = invalid_type(Unexpected::of_bool(true), expected);
        break;
    case 'f':
        eat_char();
        if (Expected<void> ident = parse_ident("alse"); !ident) {
            return std::move(ident).error();
        }
        met = invalid_type(Unexpected::of_bool(false), expected);
        break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
        // The sign has to be eaten here, because parse_number expects the cursor on the first
        // digit.
        const bool positive = *c != '-';
        if (!positive) {
            eat_char();
        }
        Expected<Number> number = parse_number(positive);
        if (!number) {
            return std::move(number).error();
        }
        met = invalid_type(number->unexpected(), expected);
        break;
    }
    case '"': {
        eat_char();
        Expected<StringRef> text = parse_str();
        if (!text) {
            return std::move(text).error();
        }
        met = invalid_type(Unexpected::of_string(text->view), expected);
        break;
    }
    case '[':
        met = invalid_type(Unexpected::sequence(), expected);
        break;
    case '{':
        met = invalid_type(Unexpected::map(), expected);
        break;
    default:
        return peek_error(Syntax::ExpectedSomeValue);
    }
    // Taken after the scalar was consumed, so the position is the end of that value; for a list or
    // object the cursor has not moved and still stands before the bracket.
    const auto [line, column] = position_of(index_);
    met.set_position(line, column);
    return met;
}

Expected<bool> TextReader::deserialize_bool(std::string_view expected) {
    const std::optional<char> c = parse_whitespace();
    if (!c) {
        return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
    }
    // The letter was copied into c before eat_char, so it can still pick the rest of the word and
    // the result afterwards.
    if (*c == 't' || *c == 'f') {
        eat_char();
        if (Expected<void> ident = parse_ident(*c == 't' ? "rue" : "alse"); !ident) {
            return std::unexpected(std::move(ident).error());
        }
        return *c == 't';
    }
    return std::unexpected(peek_invalid_type(expected));
}

// Runs between a member's key and its value, and leaves the cursor right after the colon, where
// whitespace may still follow.
Expected<void> TextReader::parse_object_colon() {
    const std::optional<char> c = parse_whitespace();
    if (c == ':') {
        eat_char();
        return {};
    }
    return std::unexpected(peek_error(c ? Syntax::ExpectedColon : Syntax::EofWhileParsingObject));
}

// Closes a list once its elements have been read. Whatever is left before the bracket is an error:
// "]" after a comma is a trailing comma, and another element that the reader did not take counts
// as trailing characters.
Expected<void> TextReader::end_seq() {
    const std::optional<char> c = parse_whitespace();
    if (c == ']') {
        eat_char();
        return {};
    }
    if (c == ',') {
        eat_char();
        // Skipping whitespace here also places the cursor on the byte that peek_error then
        // reports, which is the one after the comma.
        const bool closes = parse_whitespace() == ']';
        return std::unexpected(
            peek_error(closes ? Syntax::TrailingComma : Syntax::TrailingCharacters));
    }
    return std::unexpected(
        peek_error(c ? Syntax::TrailingCharacters : Syntax::EofWhileParsingList));
}

Expected<void> TextReader::end_map() {
    const std::optional<char> c = parse_whitespace();
    if (c == '}') {
        eat_char();
        return {};
    }
    // Unlike end_seq, this does not look past the comma: the error is TrailingComma whatever
    // follows, at the position of the comma itself.
    if (c == ',') {
        return std::unexpected(peek_error(Syntax::TrailingComma));
    }
    return std::unexpected(
        peek_error(c ? Syntax::TrailingCharacters : Syntax::EofWhileParsingObject));
}

// Call it before eating the opening bracket, so that peek_error points at the bracket. A counter
// of 1 drops to 0, is put back to 1 and the call fails; a failed call must therefore not be
// matched by leave(), while a successful one must be.
Expected<void> TextReader::enter() {
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return std::unexpected(peek_error(Syntax::RecursionLimitExceeded));
    }
    return {};
}

// Before an element or a member: none at the closing bracket, else the entry's first byte after
// the comma that separates it from the one before.
Expected<std::optional<char>> TextReader::next_entry(bool& first, char close, Syntax comma_or_end,
                                                     Syntax end_of_input) {
    // In [1,2] the first call returns '1' and clears first, the second eats the comma and returns
    // '2', and the third sees the bracket and returns nothing. The closing bracket is left for
    // end_seq or end_map. In [1 2] the second call fails with comma_or_end.
    std::optional<char> c = parse_whitespace();
    if (c == close) {
        return std::optional<char>();
    }
    if (c == ',' && !first) {
        eat_char();
        c = parse_whitespace();
    } else if (c) {
        // A comma before the first entry also comes this way and is returned as if it began the
        // entry; the element or key reader that follows then refuses it.
        if (!first) {
            return std::unexpected(peek_error(comma_or_end));
        }
        first = false;
    } else {
        return std::unexpected(peek_error(end_of_input));
    }
    // Just a consumed comma can lead here with a closing bracket, since one seen at the start has
    // already returned.
    if (c == close) {
        return std::unexpected(peek_error(Syntax::TrailingComma));
    }
    if (!c) {
        return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
    }
    return c;
}

// When true, the cursor is on the first byte of the element, and the separating comma has been
// consumed. The element must be read before the next call, or its first byte is taken for a
// missing comma.
Expected<bool> TextSeqAccess::has_next() {
    Expected<std::optional<char>> next = reader_.next_entry(
        first_, ']', Syntax::ExpectedListCommaOrEnd, Syntax::EofWhileParsingList);
    if (!next) {
        return std::unexpected(std::move(next).error());
    }
    return next->has_value();
}

// An empty optional means the object is finished. The returned view may point into the scratch
// buffer, so copy the key, or finish comparing it, before reading the member's value.
Expected<std::optional<StringRef>> TextMapAccess::next_key() {
    Expected<std::optional<char>> next = reader_.next_entry(
        first_, '}', Syntax::ExpectedObjectCommaOrEnd, Syntax::EofWhileParsingObject);
    if (!next) {
        return std::unexpected(std::move(next).error());
    }
    if (!*next) {
        return std::nullopt;
    }
    const char c = **next;
    if (c == '"') {
        reader_.eat_char();
        Expected<StringRef> key = reader_.parse_str();
        if (!key) {
            return std::unexpected(std::move(key).error());
        }
        return std::optional(*key);
    }
    return std::unexpected(reader_.peek_error(Syntax::KeyMustBeAString));
}

Expected<void> TextReader::ignore_value() {
    // Iterative, with the open brackets kept on a stack of our own: skipped members are not bound
    // by the recursion limit.
    std::vector<char> enclosing;
    // Each pass reads one value, then the inner loop moves to where the next one starts. For
    // [1,{"a":2}] the stack grows to "[" and then "[{"; after the 2, both brackets are closed in
    // the same inner loop and the function returns.
    while (true) {
        const std::optional<char> c = parse_whitespace();
        if (!c) {
            return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
        }
        bool opened = false;
        switch (*c) {
        case 'n':
            eat_char();
            if (Expected<void> ident = parse_ident("ull"); !ident) {
                return ident;
            }
            break;
        case 't':
            eat_char();
            if (Expected<void> ident = parse_ident("rue"); !ident) {
                return ident;
            }
            break;
        case 'f':
            eat_char();
            if (Expected<void> ident = parse_ident("alse"); !ident) {
                return ident;
            }
            break;
        case '-':
            eat_char();
            [[fallthrough]];
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            if (Expected<void> number = ignore_number(); !number) {
                return number;
            }
            break;
        case '"':
            eat_char();
            if (Expected<void> text = ignore_str(); !text) {
                return text;
            }
            break;
        case '[':
        case '{':
            eat_char();
            enclosing.push_back(*c);
            opened = true;
            break;
        default:
            return std::unexpected(peek_error(Syntax::ExpectedSomeValue));
        }
        // A scalar outside brackets is the whole value. Past this point the stack is not empty,
        // which the calls to back() below rely on.
        if (enclosing.empty()) {
            return {};
        }
        // After a value, or just inside a new bracket: close what is complete, then move to the
        // next element or member.
        bool accept_comma = !opened;
        while (true) {
            const std::optional<char> next = parse_whitespace();
            const char frame = enclosing.back();
            if (next == ',' && accept_comma) {
                eat_char();
                break;
            }
            const bool closes = (next == ']' && frame == '[') || (next == '}' && frame == '{');
            if (!closes) {
                if (!next) {
                    return std::unexpected(peek_error(frame == '['
                                                          ? Syntax::EofWhileParsingList
                                                          : Syntax::EofWhileParsingObject));
                }
                if (accept_comma) {
                    return std::unexpected(peek_error(frame == '['
                                                          ? Syntax::ExpectedListCommaOrEnd
                                                          : Syntax::ExpectedObjectCommaOrEnd));
                }
                // Reached right inside a new bracket that does not close at once. The byte is left
                // unread, to be judged as a key below or as a value by the next pass.
                break;
            }
            eat_char();
            enclosing.pop_back();
            if (enclosing.empty()) {
                return {};
            }
            // The container just closed is itself a finished value in the one around it, so a
            // comma may now follow.
            accept_comma = true;
        }
        // Inside an object, the next value is preceded by a key and a colon. Both are skipped here
        // so that the outer loop can treat list elements and member values alike.
        if (enclosing.back() == '{') {
            const std::optional<char> quote = parse_whitespace();
            if (quote != '"') {
                return std::unexpected(
                    peek_error(quote ? Syntax::KeyMustBeAString : Syntax::EofWhileParsingObject));
            }
            eat_char();
            if (Expected<void> key = ignore_str(); !key) {
                return key;
            }
            const std::optional<char> colon = parse_whitespace();
            if (colon != ':') {
                return std::unexpected(
                    peek_error(colon ? Syntax::ExpectedColon : Syntax::EofWhileParsingObject));
            }
            eat_char();
        }
    }
}

// Accepts null alone. Other kinds of value go through peek_invalid_type, which names what was
// found.
Expected<void> TextReader::deserialize_unit() {
    const std::optional<char> c = parse_whitespace();
    if (!c) {
        return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
    }
    if (*c == 'n') {
        eat_char();
        return parse_ident("ull");
    }
    return std::unexpected(peek_invalid_type("unit"));
}

// Returns the index of the name in names, so the order of that list is the caller's numbering of
// variants. The comparison is exact, and the first match wins.
Expected<std::size_t> TextReader::read_variant_name(std::span<const std::string_view> names) {
    return deserialize_string("variant identifier", [&](StringRef name) -> Expected<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name.view) {
                return i;
            }
        }
        return std::unexpected(unknown_variant(name.view, names));
    });
}

// Accepts two spellings of a variant without data: "Name", or an object with that name as its
// single key and null as its value, {"Name":null}.
Expected<std::size_t> TextReader::deserialize_unit_enum(std::span<const std::string_view> names) {
    const std::optional<char> c = parse_whitespace();
    if (c == '"') {
        return read_variant_name(names);
    }
    if (c == '{') {
        if (Expected<void> entered = enter(); !entered) {
            return std::unexpected(std::move(entered).error());
        }
        eat_char();
        Expected<std::size_t> variant = read_variant_name(names);
        // Failures are kept in variant instead of being returned at once, so that leave() below
        // runs on every path after a successful enter().
        if (variant) {
            if (Expected<void> colon = parse_object_colon(); !colon) {
                variant = std::unexpected(std::move(colon).error());
            } else if (Expected<void> unit = deserialize_unit(); !unit) {
                variant = std::unexpected(std::move(unit).error());
            }
        }
        leave();
        if (!variant) {
            return variant;
        }
        // One member is the limit: after the null, anything but the closing brace is refused, a
        // comma included.
        const std::optional<char> close = parse_whitespace();
        if (close == '}') {
            eat_char();
            return variant;
        }
        return std::unexpected(
            error(close ? Syntax::ExpectedSomeValue : Syntax::EofWhileParsingObject));
    }
    return std::unexpected(
        peek_error(c ? Syntax::ExpectedSomeValue : Syntax::EofWhileParsingValue));
}

// Buffers a value of unknown shape as a tree, for decoding once its type is known. Nested lists
// and objects call this function again, so the depth is bound by enter(), unlike in ignore_value.
Expected<Content> TextReader::deserialize_content() {
    const std::optional<char> c = parse_whitespace();
    if (!c) {
        return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
    }
    Content content;
    switch (*c) {
    case 'n':
        eat_char();
        if (Expected<void> ident = parse_ident("ull"); !ident) {
            return std::unexpected(std::move(ident).error());
        }
        // A Content left as constructed stands for null, so no kind is set here.
        return content;
    case 't':
    case 'f':
        eat_char();
        if (Expected<void> ident = parse_ident(*c == 't' ? "rue" : "alse"); !ident) {
            return std::unexpected(std::move(ident).error());
        }
        content.kind = Content::Kind::Bool;
        content.boolean = *c == 't';
        return content;
    case '"': {
        eat_char();
        Expected<StringRef> text = parse_str();
        if (!text) {
            return std::unexpected(std::move(text).error());
        }
        content.kind = Content::Kind::String;
        // Copies the text, because the view may lie in the scratch buffer that the next string
        // overwrites.
        content.text = std::string(text->view);
        return content;
    }
    case '[': {
        if (Expected<void> entered = enter(); !entered) {
            return std::unexpected(std::move(entered).error());
        }
        eat_char();
        content.kind = Content::Kind::Sequence;
        TextSeqAccess access(*this);
        Expected<void> filled;
        while (true) {
            auto element = access.next_element(
                [](TextReader& reader) { return reader.deserialize_content(); });
            if (!element) {
                filled = std::unexpected(std::move(element).error());
                break;
            }
            if (!*element) {
                break;
            }
            content.elements.push_back(std::move(**element));
        }
        // Elements are done or have failed; either way the depth is given back before returning.
        // end_seq runs in both cases, but an element's error takes precedence over an error at the
        // bracket, since it came first.
        leave();
        Expected<void> closed = end_seq();
        if (!filled) {
            return std::unexpected(std::move(filled).error());
        }
        if (!closed) {
            return std::unexpected(std::move(closed).error());
        }
        return content;
    }
    case '{': {
        if (Expected<void> entered = enter(); !entered) {
            return std::unexpected(std::move(entered).error());
        }
        eat_char();
        content.kind = Content::Kind::Map;
        TextMapAccess access(*this);
        Expected<void> filled;
        while (true) {
            Expected<std::optional<StringRef>> key = access.next_key();
            if (!key) {
                filled = std::unexpected(std::move(key).error());
                break;
            }
            if (!*key) {
                break;
            }
            // The key must be copied before next_value runs: a string inside the value would clear
            // the scratch buffer the key may point into.
            std::string name((*key)->view);
            auto value =
                access.next_value([](TextReader& reader) { return reader.deserialize_content(); });
            if (!value) {
                filled = std::unexpected(std::move(value).error());
                break;
            }
            // Members keep the order of the text, and a repeated key is stored again instead of
            // replacing the earlier one.
            content.members.push_back({std::move(name), std::move(*value)});
        }
        leave();
        Expected<void> closed = end_map();
        if (!filled) {
            return std::unexpected(std::move(filled).error());
        }
        if (!closed) {
            return std::unexpected(std::move(closed).error());
        }
        return content;
    }
    default:
        break;
    }
    // Numbers are handled after the switch, so just a minus sign or a digit gets past this test; a
    // stray byte such as a comma ends in ExpectedSomeValue.
    if (*c == '-' || (*c >= '0' && *c <= '9')) {
        const bool positive = *c != '-';
        if (!positive) {
            eat_char();
        }
        Expected<Number> number = parse_number(positive);
        if (!number) {
            return std::unexpected(std::move(number).error());
        }
        switch (number->kind) {
        case Number::Kind::Unsigned:
            content.kind = Content::Kind::Unsigned;
            content.unsigned_value = number->unsigned_value;
            break;
        case Number::Kind::Signed:
            content.kind = Content::Kind::Signed;
            content.signed_value = number->signed_value;
            break;
        case Number::Kind::Float:
            content.kind = Content::Kind::Float;
            content.float_value = number->float_value;
            break;
        }
        return content;
    }
    return std::unexpected(peek_error(Syntax::ExpectedSomeValue));
}

Expected<std::pair<std::size_t, Content>>
TextReader::read_tagged(std::string_view tag, std::string_view expected,
                        std::span<const std::string_view> names) {
    using Tagged = std::pair<std::size_t, Content>;
    // Reads a variant whose name is stored next to its data, and returns the index of the name in
    // names with the remaining data buffered. With the tag "kind", {"x":1,"kind":"A"} gives the
    // index of A and a map holding x; ["A",1] gives the same index and a list holding 1.
    const std::optional<char> c = parse_whitespace();
    if (!c) {
        return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
    }
    if (*c == '{') {
        return deserialize_map(expected, [&](TextMapAccess& access) -> Expected<Tagged> {
            // The tag may come after other members, so those are buffered until the object ends,
            // and whether it was missing is known only then.
            std::optional<std::size_t> variant;
            Content rest;
            rest.kind = Content::Kind::Map;
            while (true) {
                Expected<std::optional<StringRef>> key = access.next_key();
                if (!key) {
                    return std::unexpected(std::move(key).error());
                }
                if (!*key) {
                    break;
                }
                if ((*key)->view == tag) {
                    // A second tag is refused as soon as its key is seen, before its value is
                    // read.
                    if (variant) {
                        return std::unexpected(duplicate_field(tag));
                    }
                    Expected<std::size_t> named = access.next_value(
                        [&](TextReader& reader) { return reader.read_variant_name(names); });
                    if (!named) {
                        return std::unexpected(std::move(named).error());
                    }
                    variant = *named;
                    // Skips the push below, so the tag itself does not appear among the buffered
                    // members.
                    continue;
                }
                std::string name((*key)->view);
                Expected<Content> value = access.next_value(
                    [](TextReader& reader) { return reader.deserialize_content(); });
                if (!value) {
                    return std::unexpected(std::move(value).error());
                }
                rest.members.push_back({std::move(name), std::move(*value)});
            }
            if (!variant) {
                return std::unexpected(missing_field(tag));
            }
            return Tagged{*variant, std::move(rest)};
        });
    }
    if (*c == '[') {
        return deserialize_seq(expected, [&](TextSeqAccess& access) -> Expected<Tagged> {
            Expected<std::optional<std::size_t>> named = access.next_element(
                [&](TextReader& reader) { return reader.read_variant_name(names); });
            if (!named) {
                return std::unexpected(std::move(named).error());
            }
            // In the list form the tag has no key and must be the first element, so an empty list
            // is reported as a missing tag field.
            if (!*named) {
                return std::unexpected(missing_field(tag));
            }
            Content rest;
            rest.kind = Content::Kind::Sequence;
            while (true) {
                auto element = access.next_element(
                    [](TextReader& reader) { return reader.deserialize_content(); });
                if (!element) {
                    return std::unexpected(std::move(element).error());
                }
                if (!*element) {
                    break;
                }
                rest.elements.push_back(std::move(**element));
            }
            return Tagged{**named, std::move(rest)};
        });
    }
    // Any other value: serde_json reads it whole, then names it in the invalid-type message.
    Expected<Content> other = deserialize_content();
    // A syntax error inside the value is returned ahead of the complaint about its type.
    if (!other) {
        return std::unexpected(std::move(other).error());
    }
    Expected<Tagged> refused = std::unexpected(invalid_type(other->unexpected(), expected));
    // Runs after the value has been consumed, so the cursor is already past it when the error is
    // given its position.
    fix_position(refused);
    return refused;
}

} // namespace korvan::base::json
