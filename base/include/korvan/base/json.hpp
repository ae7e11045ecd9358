#pragma once

// The one strict JSON reader and writer of the program. Records declare their fields once and get:
// the object form (members in any order, unknown members skipped, a repeated member refused,
// required members checked in declaration order), the positional array form, enumerations by
// variant name, internally tagged and untagged unions, and byte-exact compact and pretty writing.
// Messages and positions are those of serde_json.
//
//   struct PairRequested { std::string pairing_id, code, fingerprint; };
//   template <>
//   struct korvan::base::json::Record<PairRequested> {
//       static constexpr std::string_view name = "PairRequested";
//       static constexpr auto fields = std::tuple{
//           field("pairing_id", &PairRequested::pairing_id),
//           field("code", &PairRequested::code),
//           field("fingerprint", &PairRequested::fingerprint)};
//   };
//   auto from_text = json::from_text<PairRequested>(bytes);   // errors "... at line L column C"
//   auto from_value = json::from_value<PairRequested>(std::move(value)); // errors without position
//   std::string text = json::to_string(record);

#include <korvan/base/json_reader.hpp>
#include <korvan/base/secret.hpp>
#include <korvan/base/utf8.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvan::base::json {

// ---------------------------------------------------------------------------------------------
// Declarations a record, an enumeration or a union gives of itself.

// Field options.
enum FieldOption : unsigned {
    // Absent in the object form, or missing at the end of the array form: the member's default
    // (serde's `#[serde(default)]`). Without it, an absent member is "missing field", except that
    // an optional member is none in the object form.
    defaulted = 1U << 0,
    // Null reads as the default too (the member's type need not be optional).
    null_as_default = 1U << 1,
    // The writer leaves out an optional member that is none.
    skip_if_none = 1U << 2,
};

template <class Owner, class Member>
struct Field {
    using owner_type = Owner;
    using member_type = Member;
    std::string_view name;
    Member Owner::*member;
    unsigned options = 0;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member,
                                     unsigned options = 0) {
    return {name, member, options};
}

// Specialise with `name` and `fields` (a tuple of `field`s in declaration order), and optionally
// `kind` ("struct" unless given; "struct variant" for the alternatives of a union, whose `name`
// is then "Union::Variant").
template <class T>
struct Record;

// Specialise with `variants`: an array of {value, wire name} pairs in declaration order.
template <class E>
struct Enum;

// For a std::variant of records: `name` (for "internally tagged enum {name}"), `tag` (the
// member that holds the variant) and `names` (the wire name of each alternative, in order).
template <class V>
struct Tagged;

// For a std::variant whose alternatives are told apart by shape: `name` (for "data did not
// match any variant of untagged enum {name}"). The first alternative that reads wins.
template <class V>
struct Untagged;

// A string that borrows its bytes from the JSON text when it holds no escapes and owns a decoded
// copy otherwise. It must not outlive the text it was read from.
class BorrowedText {
public:
    BorrowedText() = default;
    explicit BorrowedText(std::string_view borrowed) : view_(borrowed) {}
    explicit BorrowedText(std::string owned) : owned_(std::move(owned)), is_owned_(true) {}

    std::string_view view() const noexcept { return is_owned_ ? std::string_view(owned_) : view_; }
    bool borrows() const noexcept { return !is_owned_; }

    friend bool operator==(const BorrowedText& a, const BorrowedText& b) noexcept {
        return a.view() == b.view();
    }

private:
    std::string_view view_;
    std::string owned_;
    bool is_owned_ = false;
};

// ---------------------------------------------------------------------------------------------
// Writing.

enum class Layout { Compact, Pretty };

// Appends serde_json's escaped form of a string: \" \\ \b \f \n \r \t, other characters below
// U+0020 as \u00xx in lower case; everything else, U+007F and non-ASCII included, as it is.
// Ill-formed UTF-8 is written as U+FFFD, so the output is always valid JSON.
void append_escaped(std::string& out, std::string_view text);
void append_escaped(SecretString& out, std::string_view text);

// Streams JSON text with serde_json's compact formatter, or its pretty one (two spaces per level,
// "key": value, an empty array or object as [] or {}).
template <class Out>
class Writer {
public:
    Writer(Out& out, Layout layout) noexcept : out_(out), layout_(layout) {}

    void null() { out_.append("null"); }
    void boolean(bool value) { out_.append(value ? "true" : "false"); }
    void unsigned_integer(std::uint64_t value) { out_.append(std::to_string(value)); }
    void signed_integer(std::int64_t value) { out_.append(std::to_string(value)); }
    void floating(double value);
    void string(std::string_view text) {
        if (!is_valid_utf8(text)) {
            ill_formed_ = true;
        }
        out_.push_back('"');
        append_escaped(out_, text);
        out_.push_back('"');
    }

    void begin_array() { begin('['); }
    // Before each element.
    void element() { separate(); }
    void end_array() { end(']'); }
    void begin_object() { begin('{'); }
    // Before each member: the key and the colon.
    void key(std::string_view name) {
        separate();
        string(name);
        out_.append(layout_ == Layout::Pretty ? ": " : ":");
    }
    void end_object() { end('}'); }

    // Some text written so far was ill-formed UTF-8 (and went out with U+FFFD in its place).
    bool wrote_ill_formed_text() const noexcept { return ill_formed_; }

private:
    void begin(char bracket) {
        ++depth_;
        first_ = true;
        out_.push_back(bracket);
    }
    void separate() {
        if (!first_) {
            out_.push_back(',');
        }
        first_ = false;
        if (layout_ == Layout::Pretty) {
            out_.push_back('\n');
            indent(depth_);
        }
    }
    void end(char bracket) {
        --depth_;
        if (layout_ == Layout::Pretty && !first_) {
            out_.push_back('\n');
            indent(depth_);
        }
        first_ = false;
        out_.push_back(bracket);
    }
    void indent(int depth) {
        for (int i = 0; i < depth; ++i) {
            out_.append("  ");
        }
    }

    Out& out_;
    Layout layout_;
    int depth_ = 0;
    // True right after an opening bracket: the next element needs no comma, and a closing bracket
    // that follows at once leaves the container empty on one line.
    bool first_ = true;
    bool ill_formed_ = false;
};

std::string format_json_float(double value); // "null" for NaN and infinities

template <class Out>
void Writer<Out>::floating(double value) {
    out_.append(format_json_float(value));
}

// ---------------------------------------------------------------------------------------------
// Codecs: how each type reads and writes. Specialise `Codec<T>` for types of your own with
//   template <class Reader> static Expected<T> decode(Reader&);
//   template <class Out> static void encode(Writer<Out>&, const T&);

template <class T, class Enable = void>
struct Codec;

template <class T>
concept IsRecord = requires {
    Record<T>::fields;
};
template <class T>
concept IsEnum = requires {
    Enum<T>::variants;
};
template <class T>
concept IsTagged = requires {
    Tagged<T>::tag;
};
template <class T>
concept IsUntagged = requires {
    Untagged<T>::name;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class E>
constexpr auto enum_names() {
    constexpr auto& variants = Enum<E>::variants;
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(variants)>>>
        names{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        names[i] = variants[i].second;
    }
    return names;
}
template <class E>
inline constexpr auto enum_names_v = enum_names<E>();

template <class T>
std::string record_expected() {
    if constexpr (requires { Record<T>::kind; }) {
        return std::string(Record<T>::kind) + " " + std::string(Record<T>::name);
    } else {
        return "struct " + std::string(Record<T>::name);
    }
}

template <class T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class Integer>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<Integer, std::uint8_t>) {
        return "u8";
    } else if constexpr (std::is_same_v<Integer, std::uint16_t>) {
        return "u16";
    } else if constexpr (std::is_same_v<Integer, std::uint32_t>) {
        return "u32";
    } else if constexpr (std::is_same_v<Integer, std::uint64_t>) {
        return "u64";
    } else if constexpr (std::is_same_v<Integer, std::int8_t>) {
        return "i8";
    } else if constexpr (std::is_same_v<Integer, std::int16_t>) {
        return "i16";
    } else if constexpr (std::is_same_v<Integer, std::int32_t>) {
        return "i32";
    } else {
        return "i64";
    }
}

// Decodes one member by its field's options.
template <class FieldType, class Reader>
Expected<typename FieldType::member_type> decode_member(const FieldType& member, Reader& reader) {
    using M = typename FieldType::member_type;
    if (member.options & null_as_default) {
        auto value = reader.deserialize_option([](Reader& some) { return Codec<M>::decode(some); });
        if (!value) {
            return std::unexpected(std::move(value).error());
        }
        return value->has_value() ? std::move(**value) : M{};
    }
    return Codec<M>::decode(reader);
}

template <class T, class Access>
Expected<T> visit_record_map(Access& access) {
    constexpr auto& fields = Record<T>::fields;
    constexpr std::size_t count = field_count<T>();
    T record{};
    std::array<bool, count> seen{};
    while (true) {
        Expected<std::optional<StringRef>> key = access.next_key();
        if (!key) {
            return std::unexpected(std::move(key).error());
        }
        if (!*key) {
            break;
        }
        const std::string_view name = (*key)->view;
        std::optional<Error> failure;
        bool known = false;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (
                [&] {
                    if (known || std::get<I>(fields).name != name) {
                        return;
                    }
                    known = true;
                    const auto& member = std::get<I>(fields);
                    if (seen[I]) {
                        failure = duplicate_field(member.name);
                        return;
                    }
                    seen[I] = true;
                    auto value = access.next_value(
                        [&](auto& reader) { return decode_member(member, reader); });
                    if (!value) {
                        failure = std::move(value).error();
                        return;
                    }
                    record.*(member.member) = std::move(*value);
                }(),
                ...);
        }
        (std::make_index_sequence<count>());
        if (failure) {
            return std::unexpected(std::move(*failure));
        }
        if (!known) {
            if (Expected<void> skipped = access.skip_value(); !skipped) {
                return std::unexpected(std::move(skipped).error());
            }
        }
    }
    std::optional<Error> missing;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                const auto& member = std::get<I>(fields);
                using M = typename std::remove_cvref_t<decltype(member)>::member_type;
                if (missing || seen[I] || (member.options & defaulted) || is_optional<M>::value) {
                    return;
                }
                missing = missing_field(member.name);
            }(),
            ...);
    }
    (std::make_index_sequence<count>());
    if (missing) {
        return std::unexpected(std::move(*missing));
    }
    return record;
}

template <class T, class Access>
Expected<T> visit_record_seq(Access& access) {
    constexpr auto& fields = Record<T>::fields;
    constexpr std::size_t count = field_count<T>();
    T record{};
    std::optional<Error> failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                if (failure) {
                    return;
                }
                const auto& member = std::get<I>(fields);
                auto value = access.next_element(
                    [&](auto& reader) { return decode_member(member, reader); });
                if (!value) {
                    failure = std::move(value).error();
                    return;
                }
                if (*value) {
                    record.*(member.member) = std::move(**value);
                    return;
                }
                if (!(member.options & defaulted)) {
                    failure =
                        invalid_length(I, record_expected<T>() + " with " + std::to_string(count) +
                                              (count == 1 ? " element" : " elements"));
                }
            }(),
            ...);
    }
    (std::make_index_sequence<count>());
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return record;
}

template <class T, class Out>
void encode_record_fields(Writer<Out>& writer, const T& record) {
    std::apply(
        [&](const auto&... member) {
            (
                [&] {
                    using M = typename std::remove_cvref_t<decltype(member)>::member_type;
                    if constexpr (is_optional<M>::value) {
                        if ((member.options & skip_if_none) && !(record.*(member.member))) {
                            return;
                        }
                    }
                    writer.key(member.name);
                    Codec<M>::encode(writer, record.*(member.member));
                }(),
                ...);
        },
        Record<T>::fields);
}

} // namespace detail

template <>
struct Codec<bool> {
    template <class Reader>
    static Expected<bool> decode(Reader& reader) {
        return reader.deserialize_bool("a boolean");
    }
    template <class Out>
    static void encode(Writer<Out>& writer, bool value) {
        writer.boolean(value);
    }
};

template <class Integer>
struct Codec<Integer,
             std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool> &&
                              !std::is_same_v<Integer, char>>> {
    template <class Reader>
    static Expected<Integer> decode(Reader& reader) {
        constexpr std::string_view name = detail::integer_name<Integer>();
        return reader.deserialize_number(name, [&](const Number& number) -> Expected<Integer> {
            using limits = std::numeric_limits<Integer>;
            switch (number.kind) {
            case Number::Kind::Unsigned:
                if (number.unsigned_value <= static_cast<std::uint64_t>(limits::max())) {
                    return static_cast<Integer>(number.unsigned_value);
                }
                return std::unexpected(invalid_value(number.unexpected(), name));
            case Number::Kind::Signed:
                if (number.signed_value >= static_cast<std::int64_t>(limits::min()) &&
                    (number.signed_value < 0 || static_cast<std::uint64_t>(number.signed_value) <=
                                                    static_cast<std::uint64_t>(limits::max()))) {
                    return static_cast<Integer>(number.signed_value);
                }
                return std::unexpected(invalid_value(number.unexpected(), name));
            case Number::Kind::Float:
                break;
            }
            return std::unexpected(invalid_type(number.unexpected(), name));
        });
    }
    template <class Out>
    static void encode(Writer<Out>& writer, Integer value) {
        if constexpr (std::is_signed_v<Integer>) {
            writer.signed_integer(value);
        } else {
            writer.unsigned_integer(value);
        }
    }
};

template <>
struct Codec<double> {
    template <class Reader>
    static Expected<double> decode(Reader& reader) {
        return reader.deserialize_number("f64", [](const Number& number) -> Expected<double> {
            switch (number.kind) {
            case Number::Kind::Unsigned:
                return static_cast<double>(number.unsigned_value);
            case Number::Kind::Signed:
                return static_cast<double>(number.signed_value);
            case Number::Kind::Float:
                break;
            }
            return number.float_value;
        });
    }
    template <class Out>
    static void encode(Writer<Out>& writer, double value) {
        writer.floating(value);
    }
};

template <>
struct Codec<std::string> {
    template <class Reader>
    static Expected<std::string> decode(Reader& reader) {
        return reader.deserialize_string("a string", [](StringRef text) -> Expected<std::string> {
            if (text.owned != nullptr) {
                return std::move(*text.owned);
            }
            return std::string(text.view);
        });
    }
    template <class Out>
    static void encode(Writer<Out>& writer, const std::string& value) {
        writer.string(value);
    }
};

template <>
struct Codec<SecretString> {
    template <class Reader>
    static Expected<SecretString> decode(Reader& reader) {
        return reader.deserialize_string("a string", [](StringRef text) -> Expected<SecretString> {
            SecretString secret(text.view);
            if (text.owned != nullptr) {
                // The buffered copy held the secret too.
                secure_wipe(text.owned->data(), text.owned->size());
            }
            return secret;
        });
    }
    template <class Out>
    static void encode(Writer<Out>& writer, const SecretString& value) {
        writer.string(value.view());
    }
};

template <>
struct Codec<BorrowedText> {
    template <class Reader>
    static Expected<BorrowedText> decode(Reader& reader) {
        return reader.deserialize_string("a string", [](StringRef text) -> Expected<BorrowedText> {
            if (text.borrowed) {
                return BorrowedText(text.view);
            }
            return BorrowedText(std::string(text.view));
        });
    }
    template <class Out>
    static void encode(Writer<Out>& writer, const BorrowedText& value) {
        writer.string(value.view());
    }
};

template <class T>
struct Codec<std::optional<T>> {
    template <class Reader>
    static Expected<std::optional<T>> decode(Reader& reader) {
        return reader.deserialize_option([](Reader& some) { return Codec<T>::decode(some); });
    }
    template <class Out>
    static void encode(Writer<Out>& writer, const std::optional<T>& value) {
        if (value) {
            Codec<T>::encode(writer, *value);
        } else {
            writer.null();
        }
    }
};

template <class T>
struct Codec<std::vector<T>> {
    template <class Reader>
    static Expected<std::vector<T>> decode(Reader& reader) {
        return reader.deserialize_seq("a sequence", [](auto& access) -> Expected<std::vector<T>> {
            std::vector<T> elements;
            while (true) {
                auto element =
                    access.next_element([](auto& item) { return Codec<T>::decode(item); });
                if (!element) {
                    return std::unexpected(std::move(element).error());
                }
                if (!*element) {
                    return elements;
                }
                elements.push_back(std::move(**element));
            }
        });
    }
    template <class Out>
    static void encode(Writer<Out>& writer, const std::vector<T>& elements) {
        writer.begin_array();
        for (const T& element : elements) {
            writer.element();
            Codec<T>::encode(writer, element);
        }
        writer.end_array();
    }
};

// A fixed number of elements ("an array of length 16"); extra elements are refused by the reader
// of the enclosing form.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    template <class Reader>
    static Expected<std::array<T, N>> decode(Reader& reader) {
        static const std::string expected = "an array of length " + std::to_string(N);
        return reader.deserialize_seq(expected, [](auto& access) -> Expected<std::array<T, N>> {
            std::array<T, N> elements{};
            for (std::size_t i = 0; i < N; ++i) {
                auto element =
                    access.next_element([](auto& item) { return Codec<T>::decode(item); });
                if (!element) {
                    return std::unexpected(std::move(element).error());
                }
                if (!*element) {
                    return std::unexpected(invalid_length(i, expected));
                }
                elements[i] = std::move(**element);
            }
            return elements;
        });
    }
    template <class Out>
    static void encode(Writer<Out>& writer, const std::array<T, N>& elements) {
        writer.begin_array();
        for (const T& element : elements) {
            writer.element();
            Codec<T>::encode(writer, element);
        }
        writer.end_array();
    }
};

// Map keys: texts, or the wire names of an enumeration.
template <class K>
struct KeyCodec {
    static Expected<K> decode(std::string_view key) {
        if constexpr (IsEnum<K>) {
            constexpr auto& names = detail::enum_names_v<K>;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == key) {
                    return Enum<K>::variants[i].first;
                }
            }
            return std::unexpected(unknown_variant(key, names));
        } else {
            return K(key);
        }
    }
    static std::string_view encode(const K& key) {
        if constexpr (IsEnum<K>) {
            for (const auto& [value, name] : Enum<K>::variants) {
                if (value == key) {
                    return name;
                }
            }
            return {};
        } else {
            return key;
        }
    }
};

// An ordered map: a repeated key keeps its last value. Written in the map's own order, which is
// ascending byte order for text keys and declaration order for enumeration keys.
template <class K, class V, class Compare>
struct Codec<std::map<K, V, Compare>> {
    template <class Reader>
    static Expected<std::map<K, V, Compare>> decode(Reader& reader) {
        return reader.deserialize_map(
            "a map", [](auto& access) -> Expected<std::map<K, V, Compare>> {
                std::map<K, V, Compare> entries;
                while (true) {
                    Expected<std::optional<StringRef>> key = access.next_key();
                    if (!key) {
                        return std::unexpected(std::move(key).error());
                    }
                    if (!*key) {
                        return entries;
                    }
                    Expected<K> name = KeyCodec<K>::decode((*key)->view);
                    if (!name) {
                        return std::unexpected(std::move(name).error());
                    }
                    auto value =
                        access.next_value([](auto& item) { return Codec<V>::decode(item); });
                    if (!value) {
                        return std::unexpected(std::move(value).error());
                    }
                    entries.insert_or_assign(std::move(*name), std::move(*value));
                }
            });
    }
    template <class Out>
    static void encode(Writer<Out>& writer, const std::map<K, V, Compare>& entries) {
        writer.begin_object();
        for (const auto& [key, value] : entries) {
            writer.key(KeyCodec<K>::encode(key));
            Codec<V>::encode(writer, value);
        }
        writer.end_object();
    }
};

template <>
struct Codec<Value> {
    template <class Reader>
    static Expected<Value> decode(Reader& reader) {
        Expected<Content> content = reader.deserialize_content();
        if (!content) {
            return std::unexpected(std::move(content).error());
        }
        return std::move(*content).to_value();
    }
    template <class Out>
    static void encode(Writer<Out>& writer, const Value& value);
};

template <IsRecord T>
struct Codec<T> {
    template <class Reader>
    static Expected<T> decode(Reader& reader) {
        const std::string expected = detail::record_expected<T>();
        return reader.deserialize_struct(
            expected, [](auto& access) { return detail::visit_record_seq<T>(access); },
            [](auto& access) { return detail::visit_record_map<T>(access); });
    }
    template <class Out>
    static void encode(Writer<Out>& writer, const T& record) {
        writer.begin_object();
        detail::encode_record_fields(writer, record);
        writer.end_object();
    }
};

template <IsEnum E>
struct Codec<E> {
    template <class Reader>
    static Expected<E> decode(Reader& reader) {
        Expected<std::size_t> index = reader.deserialize_unit_enum(detail::enum_names_v<E>);
        if (!index) {
            return std::unexpected(std::move(index).error());
        }
        return Enum<E>::variants[*index].first;
    }
    template <class Out>
    static void encode(Writer<Out>& writer, E value) {
        writer.string(KeyCodec<E>::encode(value));
    }
};

template <IsTagged V>
struct Codec<V> {
    template <class Reader>
    static Expected<V> decode(Reader& reader) {
        const std::string expected = "internally tagged enum " + std::string(Tagged<V>::name);
        return reader.deserialize_tagged(
            Tagged<V>::tag, expected, Tagged<V>::names, [](std::size_t variant, Content&& rest) {
                return build(variant, rest, std::make_index_sequence<std::variant_size_v<V>>());
            });
    }
    template <class Out>
    static void encode(Writer<Out>& writer, const V& value) {
        writer.begin_object();
        writer.key(Tagged<V>::tag);
        writer.string(Tagged<V>::names[value.index()]);
        std::visit(
            [&](const auto& alternative) { detail::encode_record_fields(writer, alternative); },
            value);
        writer.end_object();
    }

private:
    template <std::size_t... I>
    static Expected<V> build(std::size_t variant, Content& rest, std::index_sequence<I...>) {
        std::optional<Expected<V>> result;
        (
            [&] {
                if (I != variant) {
                    return;
                }
                using A = std::variant_alternative_t<I, V>;
                ContentReader reader(rest, false);
                Expected<A> alternative = reader.deserialize_struct(
                    detail::record_expected<A>(),
                    [](auto& access) { return detail::visit_record_seq<A>(access); },
                    [](auto& access) { return detail::visit_record_map<A>(access); });
                if (alternative) {
                    result.emplace(V(std::in_place_index<I>, std::move(*alternative)));
                } else {
                    result.emplace(std::unexpected(std::move(alternative).error()));
                }
            }(),
            ...);
        return std::move(*result);
    }
};

template <IsUntagged V>
struct Codec<V> {
    template <class Reader>
    static Expected<V> decode(Reader& reader) {
        Expected<Content> content = reader.deserialize_content();
        if (!content) {
            return std::unexpected(std::move(content).error());
        }
        return first_match(*content, std::make_index_sequence<std::variant_size_v<V>>());
    }
    template <class Out>
    static void encode(Writer<Out>& writer, const V& value) {
        std::visit(
            [&](const auto& alternative) {
                Codec<std::remove_cvref_t<decltype(alternative)>>::encode(writer, alternative);
            },
            value);
    }

private:
    template <std::size_t... I>
    static Expected<V> first_match(const Content& content, std::index_sequence<I...>) {
        std::optional<V> matched;
        (
            [&] {
                if (matched) {
                    return;
                }
                // Each attempt reads its own copy: a failed attempt leaves the content unchanged.
                Content attempt = content;
                ContentReader reader(attempt, false);
                auto alternative = Codec<std::variant_alternative_t<I, V>>::decode(reader);
                if (alternative) {
                    matched.emplace(std::in_place_index<I>, std::move(*alternative));
                }
            }(),
            ...);
        if (matched) {
            return std::move(*matched);
        }
        return std::unexpected(custom_error("data did not match any variant of untagged enum " +
                                            std::string(Untagged<V>::name)));
    }
};

template <class Out>
void write_value(Writer<Out>& writer, const Value& value) {
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
        writer.null();
        return;
    case Value::value_t::boolean:
        writer.boolean(value.get<bool>());
        return;
    case Value::value_t::number_unsigned:
        writer.unsigned_integer(value.get<std::uint64_t>());
        return;
    case Value::value_t::number_integer:
        writer.signed_integer(value.get<std::int64_t>());
        return;
    case Value::value_t::number_float:
        writer.floating(value.get<double>());
        return;
    case Value::value_t::string:
        writer.string(value.get_ref<const std::string&>());
        return;
    case Value::value_t::binary:
        writer.begin_array();
        for (std::uint8_t byte : value.get_binary()) {
            writer.element();
            writer.unsigned_integer(byte);
        }
        writer.end_array();
        return;
    case Value::value_t::array:
        writer.begin_array();
        for (const Value& element : value) {
            writer.element();
            write_value(writer, element);
        }
        writer.end_array();
        return;
    case Value::value_t::object:
        writer.begin_object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            writer.key(it.key());
            write_value(writer, it.value());
        }
        writer.end_object();
        return;
    }
}

template <class Out>
void Codec<Value>::encode(Writer<Out>& writer, const Value& value) {
    write_value(writer, value);
}

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads one JSON text as T: only whitespace may follow the value. Errors carry their position.
template <class T>
Expected<T> from_text(std::string_view text) {
    TextReader reader(text);
    Expected<T> value = Codec<T>::decode(reader);
    if (!value) {
        return value;
    }
    if (Expected<void> end = reader.end(); !end) {
        return std::unexpected(std::move(end).error());
    }
    return value;
}

// Reads T from an already parsed value, moving its texts out. Errors carry no position.
template <class T>
Expected<T> from_value(Value&& value) {
    Content content = Content::from_value(std::move(value));
    ContentReader reader(content, true);
    return Codec<T>::decode(reader);
}
template <class T>
Expected<T> from_value(const Value& value) {
    Content content = Content::from_value(value);
    ContentReader reader(content, true);
    return Codec<T>::decode(reader);
}

// Any JSON text as a value: a repeated key keeps its first place and its last value.
inline Expected<Value> parse(std::string_view text) {
    return from_text<Value>(text);
}

// The wire name's variant, or the unknown-variant error.
template <IsEnum E>
Expected<E> variant_from_name(std::string_view name) {
    return KeyCodec<E>::decode(name);
}

template <class T>
std::string to_string(const T& value, Layout layout = Layout::Compact) {
    std::string out;
    Writer<std::string> writer(out, layout);
    Codec<T>::encode(writer, value);
    return out;
}

template <class T>
std::string to_string_pretty(const T& value) {
    return to_string(value, Layout::Pretty);
}

// The text in a buffer that is wiped when dropped, for records that hold secrets.
template <class T>
SecretString to_secret_string(const T& value, Layout layout = Layout::Compact) {
    SecretString out;
    Writer<SecretString> writer(out, layout);
    Codec<T>::encode(writer, value);
    return out;
}

// The same for what goes out to a peer: none when a text in the value is ill-formed UTF-8, which
// would otherwise be sent as U+FFFD, a different text than the caller gave.
template <class T>
std::optional<std::string> to_string_strict(const T& value) {
    std::string out;
    Writer<std::string> writer(out, Layout::Compact);
    Codec<T>::encode(writer, value);
    if (writer.wrote_ill_formed_text()) {
        return std::nullopt;
    }
    return out;
}

template <class T>
std::optional<SecretString> to_secret_string_strict(const T& value) {
    SecretString out;
    Writer<SecretString> writer(out, Layout::Compact);
    Codec<T>::encode(writer, value);
    if (writer.wrote_ill_formed_text()) {
        return std::nullopt;
    }
    return out;
}

template <class T>
Value to_value(const T& value) {
    Expected<Value> parsed = parse(to_string(value));
    return parsed ? std::move(*parsed) : Value();
}

} // namespace korvan::base::json
