#pragma once

// The two readers under the record layer. `TextReader` reads JSON text with serde_json's grammar,
// messages and positions; `ContentReader` reads an already parsed value (serde_json's `Value`
// rules) or a buffered one (serde's `Content` rules, used by tagged and untagged unions). Both
// offer the same operations, so one record declaration decodes from either.
//
// Each operation takes the "expected" text of its caller for invalid-type messages and a visitor
// that turns what was met into the caller's value. Errors a visitor returns without a position get
// the reader's current position, as serde_json's `fix_position` does.

#include <korvan/base/json_error.hpp>
#include <korvan/base/secret.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvan::base::json {

using Value = nlohmann::ordered_json;

template <class T>
using Expected = std::expected<T, Error>;

// serde's recursion limit: arrays and objects nest at most 127 levels, the outermost included.
inline constexpr int recursion_limit = 128;

// A number as the reader met it: non-negative integers that fit are unsigned, negative ones that
// fit are signed, everything else (fractions, exponents, out-of-range integers, -0) is a float.
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;

    Unexpected unexpected() const;
};

// A string the reader met. `view` stays valid until the reader moves on, or for as long as the
// input text when `borrowed` (no escapes, so the bytes are the input's own). `owned`, when set, is
// a string the visitor may move from.
struct StringRef {
    std::string_view view;
    bool borrowed = false;
    std::string* owned = nullptr;
};

struct ContentMember;

// A buffered value. Unlike `Value`, a map keeps every member, repeated keys included.
struct Content {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string text;
    std::vector<Content> elements;
    std::vector<ContentMember> members;

    // Declared here, defined once `ContentMember` is complete.
    Content();
    Content(const Content&);
    Content(Content&&) noexcept;
    Content& operator=(const Content&);
    Content& operator=(Content&&) noexcept;
    ~Content();

    Unexpected unexpected() const;

    static Content from_value(const Value& value);
    static Content from_value(Value&& value);
    // A repeated key keeps its last value at the place of its first.
    Value to_value() &&;
};

struct ContentMember {
    std::string first; // the key
    Content second;    // the value
};

inline Content::Content() = default;
inline Content::Content(const Content&) = default;
inline Content::Content(Content&&) noexcept = default;
inline Content& Content::operator=(const Content&) = default;
inline Content& Content::operator=(Content&&) noexcept = default;
inline Content::~Content() = default;

namespace detail {

template <class F, class... Args>
using visit_value_t = typename std::invoke_result_t<F&, Args...>::value_type;

template <class R>
void add_position(R& result, std::size_t line, std::size_t column) {
    if (!result && !result.error().has_position()) {
        result.error().set_position(line, column);
    }
}

enum class Syntax {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

} // namespace detail

class TextSeqAccess;
class TextMapAccess;

class TextReader {
public:
    explicit TextReader(std::string_view text) noexcept : text_(text) {}

    // serde_json's `Deserializer::end`: only whitespace may follow the value.
    Expected<void> end();

    Expected<bool> deserialize_bool(std::string_view expected);

    template <class F>
    auto deserialize_number(std::string_view expected, F&& visit)
        -> std::invoke_result_t<F&, Number> {
        using R = std::invoke_result_t<F&, Number>;
        R value = [&]() -> R {
            const std::optional<char> peek = parse_whitespace();
            if (!peek) {
                return std::unexpected(peek_error(detail::Syntax::EofWhileParsingValue));
            }
            if (*peek != '-' && (*peek < '0' || *peek > '9')) {
                return std::unexpected(peek_invalid_type(expected));
            }
            const bool positive = *peek != '-';
            if (!positive) {
                eat_char();
            }
            Expected<Number> number = parse_number(positive);
            if (!number) {
                return std::unexpected(std::move(number).error());
            }
            return visit(*number);
        }();
        fix_position(value);
        return value;
    }

    template <class F>
    auto deserialize_string(std::string_view expected, F&& visit)
        -> std::invoke_result_t<F&, StringRef> {
        using R = std::invoke_result_t<F&, StringRef>;
        R value = [&]() -> R {
            const std::optional<char> peek = parse_whitespace();
            if (!peek) {
                return std::unexpected(peek_error(detail::Syntax::EofWhileParsingValue));
            }
            if (*peek != '"') {
                return std::unexpected(peek_invalid_type(expected));
            }
            eat_char();
            Expected<StringRef> text = parse_str();
            if (!text) {
                return std::unexpected(std::move(text).error());
            }
            return visit(*text);
        }();
        fix_position(value);
        return value;
    }

    template <class F>
    auto deserialize_option(F&& decode_some)
        -> Expected<std::optional<detail::visit_value_t<F, TextReader&>>> {
        if (parse_whitespace() == 'n') {
            eat_char();
            if (Expected<void> null = parse_ident("ull"); !null) {
                return std::unexpected(std::move(null).error());
            }
            return std::nullopt;
        }
        auto some = decode_some(*this);
        if (!some) {
            return std::unexpected(std::move(some).error());
        }
        return std::optional(std::move(*some));
    }

    template <class F>
    auto deserialize_seq(std::string_view expected, F&& visit)
        -> std::invoke_result_t<F&, TextSeqAccess&>;
    template <class F>
    auto deserialize_map(std::string_view expected, F&& visit)
        -> std::invoke_result_t<F&, TextMapAccess&>;
    template <class FS, class FM>
    auto deserialize_struct(std::string_view expected, FS&& visit_seq, FM&& visit_map)
        -> std::invoke_result_t<FS&, TextSeqAccess&>;

    // A unit variant of a name-valued enumeration: a string, or an object with the one member
    // whose name is the variant and whose value is null. Gives the variant's index in `names`.
    Expected<std::size_t> deserialize_unit_enum(std::span<const std::string_view> names);

    // An internally tagged union: the tag member's value names the variant (or the first element
    // does, in the positional form); every other member is buffered in arrival order. `build`
    // turns the variant and the buffered members into the value once the text has been read, so
    // its errors carry no position.
    template <class F>
    auto deserialize_tagged(std::string_view tag, std::string_view expected,
                            std::span<const std::string_view> names, F&& build)
        -> std::invoke_result_t<F&, std::size_t, Content&&> {
        Expected<std::pair<std::size_t, Content>> tagged = read_tagged(tag, expected, names);
        if (!tagged) {
            return std::unexpected(std::move(tagged).error());
        }
        return build(tagged->first, std::move(tagged->second));
    }

    // Any value, buffered (serde's `Content`): repeated keys are kept.
    Expected<Content> deserialize_content();

    // Skips one value of any shape without the recursion limit (serde_json's `ignore_value`).
    Expected<void> ignore_value();

private:
    friend class TextSeqAccess;
    friend class TextMapAccess;

    std::optional<char> peek() const noexcept {
        if (index_ < text_.size()) {
            return text_[index_];
        }
        return std::nullopt;
    }
    void eat_char() noexcept { ++index_; }
    std::optional<char> next_char() noexcept {
        if (index_ < text_.size()) {
            return text_[index_++];
        }
        return std::nullopt;
    }
    std::optional<char> parse_whitespace() noexcept;

    std::pair<std::size_t, std::size_t> position_of(std::size_t index) const noexcept;
    Error error(detail::Syntax code) const;      // at the last byte read
    Error peek_error(detail::Syntax code) const; // at the byte peeked
    template <class R>
    void fix_position(R& result) const {
        const auto [line, column] = position_of(index_);
        detail::add_position(result, line, column);
    }

    Expected<void> parse_ident(std::string_view rest);
    Expected<Number> parse_number(bool positive);
    Expected<void> scan_number(bool ignoring, bool& is_float, bool& zero_mantissa);
    void skip_to_escape() noexcept;
    Expected<StringRef> parse_str();
    Expected<void> parse_escape();
    Expected<std::uint16_t> decode_hex_escape();
    Expected<void> ignore_str();
    Expected<void> ignore_escape();
    Expected<void> ignore_number();
    Error peek_invalid_type(std::string_view expected);
    Expected<void> parse_object_colon();
    Expected<std::optional<char>> next_entry(bool& first, char close, detail::Syntax comma_or_end,
                                             detail::Syntax end_of_input);
    Expected<void> end_seq();
    Expected<void> end_map();
    Expected<void> enter();
    void leave() noexcept { ++remaining_depth_; }
    template <class Access, class F>
    auto deserialize_container(char open, std::string_view expected, F&& visit)
        -> std::invoke_result_t<F&, Access&>;
    Expected<std::pair<std::size_t, Content>> read_tagged(std::string_view tag,
                                                          std::string_view expected,
                                                          std::span<const std::string_view> names);
    Expected<std::size_t> read_variant_name(std::span<const std::string_view> names);
    Expected<void> deserialize_unit();

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = recursion_limit;
    // Unescaped string text. Strings may be secrets, so the buffer is wiped when it is freed.
    std::vector<char, ZeroingAllocator<char>> scratch_;
};

class TextSeqAccess {
public:
    explicit TextSeqAccess(TextReader& reader) noexcept : reader_(reader) {}

    // The next element decoded by `decode`, or none at the end of the array.
    template <class F>
    auto next_element(F&& decode)
        -> Expected<std::optional<detail::visit_value_t<F, TextReader&>>> {
        Expected<bool> more = has_next();
        if (!more) {
            return std::unexpected(std::move(more).error());
        }
        if (!*more) {
            return std::nullopt;
        }
        auto element = decode(reader_);
        if (!element) {
            return std::unexpected(std::move(element).error());
        }
        return std::optional(std::move(*element));
    }

private:
    Expected<bool> has_next();

    TextReader& reader_;
    bool first_ = true;
};

class TextMapAccess {
public:
    explicit TextMapAccess(TextReader& reader) noexcept : reader_(reader) {}

    // The next key, or none at the end of the object. The view lasts until the value is read.
    Expected<std::optional<StringRef>> next_key();

    template <class F>
    auto next_value(F&& decode) -> std::invoke_result_t<F&, TextReader&> {
        if (Expected<void> colon = reader_.parse_object_colon(); !colon) {
            return std::unexpected(std::move(colon).error());
        }
        return decode(reader_);
    }

    Expected<void> skip_value() {
        if (Expected<void> colon = reader_.parse_object_colon(); !colon) {
            return colon;
        }
        return reader_.ignore_value();
    }

private:
    TextReader& reader_;
    bool first_ = true;
};

template <class Access, class F>
auto TextReader::deserialize_container(char open, std::string_view expected, F&& visit)
    -> std::invoke_result_t<F&, Access&> {
    using R = std::invoke_result_t<F&, Access&>;
    R value = [&]() -> R {
        const std::optional<char> peek = parse_whitespace();
        if (!peek) {
            return std::unexpected(peek_error(detail::Syntax::EofWhileParsingValue));
        }
        if (*peek != open) {
            return std::unexpected(peek_invalid_type(expected));
        }
        if (Expected<void> entered = enter(); !entered) {
            return std::unexpected(std::move(entered).error());
        }
        eat_char();
        Access access(*this);
        R visited = visit(access);
        leave();
        // serde_json reads the closing bracket even when the visitor failed, then places the
        // visitor's error after it.
        Expected<void> closed = open == '[' ? end_seq() : end_map();
        if (visited && !closed) {
            return std::unexpected(std::move(closed).error());
        }
        return visited;
    }();
    fix_position(value);
    return value;
}

template <class F>
auto TextReader::deserialize_seq(std::string_view expected, F&& visit)
    -> std::invoke_result_t<F&, TextSeqAccess&> {
    return deserialize_container<TextSeqAccess>('[', expected, visit);
}

template <class F>
auto TextReader::deserialize_map(std::string_view expected, F&& visit)
    -> std::invoke_result_t<F&, TextMapAccess&> {
    return deserialize_container<TextMapAccess>('{', expected, visit);
}

template <class FS, class FM>
auto TextReader::deserialize_struct(std::string_view expected, FS&& visit_seq, FM&& visit_map)
    -> std::invoke_result_t<FS&, TextSeqAccess&> {
    using R = std::invoke_result_t<FS&, TextSeqAccess&>;
    const std::optional<char> peek = parse_whitespace();
    if (peek == '[') {
        return deserialize_seq(expected, visit_seq);
    }
    if (peek == '{') {
        return deserialize_map(expected, visit_map);
    }
    R value = peek ? R(std::unexpected(peek_invalid_type(expected)))
                   : R(std::unexpected(peek_error(detail::Syntax::EofWhileParsingValue)));
    fix_position(value);
    return value;
}

class ContentSeqAccess;
class ContentMapAccess;

class ContentReader {
public:
    // `value_rules`: the rules of an already parsed value (serde_json's `Value`); otherwise those
    // of buffered content (serde's `Content`), which also take an empty object as a unit.
    ContentReader(Content& content, bool value_rules) noexcept
        : content_(content), value_rules_(value_rules) {}

    Expected<bool> deserialize_bool(std::string_view expected);

    template <class F>
    auto deserialize_number(std::string_view expected, F&& visit)
        -> std::invoke_result_t<F&, Number> {
        Number number;
        switch (content_.kind) {
        case Content::Kind::Unsigned:
            number.kind = Number::Kind::Unsigned;
            number.unsigned_value = content_.unsigned_value;
            break;
        case Content::Kind::Signed:
            number.kind = Number::Kind::Signed;
            number.signed_value = content_.signed_value;
            break;
        case Content::Kind::Float:
            number.kind = Number::Kind::Float;
            number.float_value = content_.float_value;
            break;
        default:
            return std::unexpected(invalid_type(content_.unexpected(), expected));
        }
        return visit(number);
    }

    template <class F>
    auto deserialize_string(std::string_view expected, F&& visit)
        -> std::invoke_result_t<F&, StringRef> {
        if (content_.kind != Content::Kind::String) {
            return std::unexpected(invalid_type(content_.unexpected(), expected));
        }
        return visit(StringRef{content_.text, false, &content_.text});
    }

    template <class F>
    auto deserialize_option(F&& decode_some)
        -> Expected<std::optional<detail::visit_value_t<F, ContentReader&>>> {
        if (content_.kind == Content::Kind::Null) {
            return std::nullopt;
        }
        auto some = decode_some(*this);
        if (!some) {
            return std::unexpected(std::move(some).error());
        }
        return std::optional(std::move(*some));
    }

    template <class F>
    auto deserialize_seq(std::string_view expected, F&& visit)
        -> std::invoke_result_t<F&, ContentSeqAccess&>;
    template <class F>
    auto deserialize_map(std::string_view expected, F&& visit)
        -> std::invoke_result_t<F&, ContentMapAccess&>;
    template <class FS, class FM>
    auto deserialize_struct(std::string_view expected, FS&& visit_seq, FM&& visit_map)
        -> std::invoke_result_t<FS&, ContentSeqAccess&> {
        if (content_.kind == Content::Kind::Sequence) {
            return deserialize_seq(expected, visit_seq);
        }
        if (content_.kind == Content::Kind::Map) {
            return deserialize_map(expected, visit_map);
        }
        return std::unexpected(invalid_type(content_.unexpected(), expected));
    }

    Expected<std::size_t> deserialize_unit_enum(std::span<const std::string_view> names);

    template <class F>
    auto deserialize_tagged(std::string_view tag, std::string_view expected,
                            std::span<const std::string_view> names, F&& build)
        -> std::invoke_result_t<F&, std::size_t, Content&&> {
        Expected<std::pair<std::size_t, Content>> tagged = read_tagged(tag, expected, names);
        if (!tagged) {
            return std::unexpected(std::move(tagged).error());
        }
        return build(tagged->first, std::move(tagged->second));
    }

    Expected<Content> deserialize_content() { return std::move(content_); }
    Expected<void> ignore_value() { return {}; }

private:
    friend class ContentSeqAccess;
    friend class ContentMapAccess;

    Expected<std::pair<std::size_t, Content>> read_tagged(std::string_view tag,
                                                          std::string_view expected,
                                                          std::span<const std::string_view> names);

    Content& content_;
    bool value_rules_;
};

class ContentSeqAccess {
public:
    ContentSeqAccess(std::vector<Content>& elements, bool value_rules) noexcept
        : elements_(elements), value_rules_(value_rules) {}

    template <class F>
    auto next_element(F&& decode)
        -> Expected<std::optional<detail::visit_value_t<F, ContentReader&>>> {
        if (next_ == elements_.size()) {
            return std::nullopt;
        }
        ContentReader element(elements_[next_++], value_rules_);
        auto value = decode(element);
        if (!value) {
            return std::unexpected(std::move(value).error());
        }
        return std::optional(std::move(*value));
    }

    std::size_t taken() const noexcept { return next_; }
    std::size_t remaining() const noexcept { return elements_.size() - next_; }

private:
    std::vector<Content>& elements_;
    bool value_rules_;
    std::size_t next_ = 0;
};

class ContentMapAccess {
public:
    ContentMapAccess(std::vector<ContentMember>& members, bool value_rules) noexcept
        : members_(members), value_rules_(value_rules) {}

    Expected<std::optional<StringRef>> next_key() {
        if (next_ == members_.size()) {
            return std::nullopt;
        }
        std::string& key = members_[next_].first;
        return std::optional(StringRef{key, false, &key});
    }

    template <class F>
    auto next_value(F&& decode) -> std::invoke_result_t<F&, ContentReader&> {
        ContentReader value(members_[next_++].second, value_rules_);
        return decode(value);
    }

    Expected<void> skip_value() {
        ++next_;
        return {};
    }

private:
    std::vector<ContentMember>& members_;
    bool value_rules_;
    std::size_t next_ = 0;
};

template <class F>
auto ContentReader::deserialize_seq(std::string_view expected, F&& visit)
    -> std::invoke_result_t<F&, ContentSeqAccess&> {
    if (content_.kind != Content::Kind::Sequence) {
        return std::unexpected(invalid_type(content_.unexpected(), expected));
    }
    ContentSeqAccess access(content_.elements, value_rules_);
    auto value = visit(access);
    if (value && access.remaining() != 0) {
        if (value_rules_) {
            return std::unexpected(
                invalid_length(content_.elements.size(), "fewer elements in array"));
        }
        const std::size_t taken = access.taken();
        return std::unexpected(
            invalid_length(content_.elements.size(),
                           taken == 1 ? std::string("1 element in sequence")
                                      : std::to_string(taken) + " elements in sequence"));
    }
    return value;
}

template <class F>
auto ContentReader::deserialize_map(std::string_view expected, F&& visit)
    -> std::invoke_result_t<F&, ContentMapAccess&> {
    if (content_.kind != Content::Kind::Map) {
        return std::unexpected(invalid_type(content_.unexpected(), expected));
    }
    ContentMapAccess access(content_.members, value_rules_);
    return visit(access);
}

} // namespace korvan::base::json
