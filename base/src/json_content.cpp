/*
 * Buffers a JSON value as a tree of `Content`, converts it from and to the library's `Value`, and
 * reads enums, booleans and tagged variants out of it. A mismatch becomes an error that pairs what
 * was met, as told by `Content::unexpected`, with what was expected. Enum names are resolved to
 * their index in a list that the caller supplies. Reading a tagged variant moves the remaining
 * parts out of the reader's content, so that content must not be read again afterwards, whether
 * the read succeeded or not.
 */
#include <korvan/base/json_reader.hpp>

namespace korvan::base::json {

namespace {

// Serves both `from_value` overloads. For an lvalue V is a reference type and strings are copied;
// for an rvalue they are moved out. It calls itself for each element and member, so the stack use
// grows with the nesting of the value.
template <class V>
Content content_of(V&& value) {
    constexpr bool moving = !std::is_lvalue_reference_v<V>;
    Content content;
    switch (value.type()) {
    // Both leave the content as it was default-constructed, so a discarded value cannot be told
    // from null afterwards.
    case Value::value_t::null:
    case Value::value_t::discarded:
        break;
    case Value::value_t::boolean:
        content.kind = Content::Kind::Bool;
        content.boolean = value.template get<bool>();
        break;
    case Value::value_t::number_unsigned:
        content.kind = Content::Kind::Unsigned;
        content.unsigned_value = value.template get<std::uint64_t>();
        break;
    case Value::value_t::number_integer: {
        // A parsed value holds every non-negative integer as unsigned; so does a built one here.
        const auto signed_value = value.template get<std::int64_t>();
        // The kind thus depends on the number and not on how it was stored: a signed 5 becomes
        // Unsigned, and Signed comes out of this conversion for negative numbers only.
        if (signed_value >= 0) {
            content.kind = Content::Kind::Unsigned;
            content.unsigned_value = static_cast<std::uint64_t>(signed_value);
        } else {
            content.kind = Content::Kind::Signed;
            content.signed_value = signed_value;
        }
        break;
    }
    case Value::value_t::number_float:
        content.kind = Content::Kind::Float;
        content.float_value = value.template get<double>();
        break;
    case Value::value_t::string:
        content.kind = Content::Kind::String;
        if constexpr (moving) {
            content.text = std::move(value.template get_ref<std::string&>());
        } else {
            content.text = value.template get_ref<const std::string&>();
        }
        break;
    case Value::value_t::binary:
        // Binary data has no kind of its own here. It turns into a sequence of unsigned numbers,
        // so `to_value` gives it back as an array and not as binary.
        content.kind = Content::Kind::Sequence;
        for (std::uint8_t byte : value.get_binary()) {
            Content element;
            element.kind = Content::Kind::Unsigned;
            element.unsigned_value = byte;
            content.elements.push_back(element);
        }
        break;
    case Value::value_t::array:
        content.kind = Content::Kind::Sequence;
        content.elements.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) {
            if constexpr (moving) {
                content.elements.push_back(content_of(std::move(*it)));
            } else {
                content.elements.push_back(content_of(*it));
            }
        }
        break;
    case Value::value_t::object:
        content.kind = Content::Kind::Map;
        content.members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) {
            if constexpr (moving) {
                // `it.key()` is a const reference, so the key is copied even when the member's
                // value is moved.
                content.members.push_back({it.key(), content_of(std::move(it.value()))});
            } else {
                content.members.push_back({it.key(), content_of(it.value())});
            }
        }
        break;
    }
    return content;
}

// Finds the index of a name in `names`, which callers use as the variant. The comparison is exact,
// case included, and the first match wins.
Expected<std::size_t> variant_index(const Content& name, std::span<const std::string_view> names) {
    if (name.kind != Content::Kind::String) {
        return std::unexpected(invalid_type(name.unexpected(), "variant identifier"));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name.text) {
            return i;
        }
    }
    return std::unexpected(unknown_variant(name.text, names));
}

} // namespace

Unexpected Content::unexpected() const {
    switch (kind) {
    case Kind::Null:
        return Unexpected::null();
    case Kind::Bool:
        return Unexpected::of_bool(boolean);
    case Kind::Unsigned:
        return Unexpected::of_unsigned(unsigned_value);
    case Kind::Signed:
        return Unexpected::of_signed(signed_value);
    case Kind::Float:
        return Unexpected::of_float(float_value);
    case Kind::String:
        return Unexpected::of_string(text);
    case Kind::Sequence:
        return Unexpected::sequence();
    case Kind::Map:
        break;
    }
    return Unexpected::map();
}

Content Content::from_value(const Value& value) {
    return content_of(value);
}
Content Content::from_value(Value&& value) {
    return content_of(std::move(value));
}

// Callable on an rvalue only, because strings are moved into the result and the content is left
// hollowed out.
Value Content::to_value() && {
    switch (kind) {
    case Kind::Null:
        return nullptr;
    case Kind::Bool:
        return boolean;
    case Kind::Unsigned:
        return unsigned_value;
    case Kind::Signed:
        return signed_value;
    case Kind::Float:
        return float_value;
    case Kind::String:
        return std::move(text);
    case Kind::Sequence: {
        Value array = Value::array();
        for (Content& element : elements) {
            array.push_back(std::move(element).to_value());
        }
        return array;
    }
    case Kind::Map:
        break;
    }
    Value object = Value::object();
    for (auto& [key, member] : members) {
        // A repeated key keeps its place and takes the last value, as serde_json's map does.
        object[key] = std::move(member).to_value();
    }
    return object;
}

Expected<bool> ContentReader::deserialize_bool(std::string_view expected) {
    if (content_.kind != Content::Kind::Bool) {
        return std::unexpected(invalid_type(content_.unexpected(), expected));
    }
    return content_.boolean;
}

// Reads a variant without data, written either as the bare name "A" or as a map with that name as
// its single key, {"A": null}.
Expected<std::size_t>
ContentReader::deserialize_unit_enum(std::span<const std::string_view> names) {
    if (content_.kind == Content::Kind::String) {
        return variant_index(content_, names);
    }
    if (content_.kind != Content::Kind::Map) {
        return std::unexpected(invalid_type(content_.unexpected(), "string or map"));
    }
    // Both an empty map and one with several keys end here, which also makes the `front()` calls
    // below valid.
    if (content_.members.size() != 1) {
        return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
    }
    // The key is wrapped as string content so that the lookup and its error are the same as for a
    // bare name. The name is checked before its value, so an unknown name is reported even when
    // the value is wrong too.
    Content name;
    name.kind = Content::Kind::String;
    name.text = content_.members.front().first;
    Expected<std::size_t> variant = variant_index(name, names);
    if (!variant) {
        return variant;
    }
    const Content& unit = content_.members.front().second;
    // Buffered content also takes an empty object as a unit.
    const bool is_unit = unit.kind == Content::Kind::Null ||
                         (!value_rules_ && unit.kind == Content::Kind::Map && unit.members.empty());
    // So {"A": {}} passes only while `value_rules_` is unset, and {"A": 0} is refused either way.
    if (!is_unit) {
        return std::unexpected(invalid_type(unit.unexpected(), "unit"));
    }
    return variant;
}

// Splits content into the variant named by its tag and everything else. With the tag "t" and the
// names "a" and "b", {"t": "b", "x": 1} gives index 1 and {"x": 1}; the sequence ["b", 1] gives
// index 1 and [1].
Expected<std::pair<std::size_t, Content>>
ContentReader::read_tagged(std::string_view tag, std::string_view expected,
                           std::span<const std::string_view> names) {
    using Tagged = std::pair<std::size_t, Content>;
    Content rest;
    std::optional<std::size_t> variant;
    if (content_.kind == Content::Kind::Map) {
        rest.kind = Content::Kind::Map;
        for (auto& [key, value] : content_.members) {
            // Other members keep their order and their repetitions; judging them is left to
            // whoever reads the rest.
            if (key != tag) {
                rest.members.push_back({std::move(key), std::move(value)});
                continue;
            }
            // A second tag is refused even when it repeats the same name, and before its value is
            // looked at.
            if (variant) {
                return std::unexpected(duplicate_field(tag));
            }
            Expected<std::size_t> named = variant_index(value, names);
            // The error is wrapped anew because this method's result type differs from that of
            // `variant_index`.
            if (!named) {
                return std::unexpected(std::move(named).error());
            }
            variant = *named;
        }
        if (!variant) {
            return std::unexpected(missing_field(tag));
        }
        return Tagged{*variant, std::move(rest)};
    }
    if (content_.kind == Content::Kind::Sequence) {
        // In a sequence the tag is known by its position alone, so an empty one lacks it. The
        // check must come before `front()`.
        if (content_.elements.empty()) {
            return std::unexpected(missing_field(tag));
        }
        Expected<std::size_t> named = variant_index(content_.elements.front(), names);
        if (!named) {
            return std::unexpected(std::move(named).error());
        }
        rest.kind = Content::Kind::Sequence;
        for (std::size_t i = 1; i < content_.elements.size(); ++i) {
            rest.elements.push_back(std::move(content_.elements[i]));
        }
        return Tagged{*named, std::move(rest)};
    }
    return std::unexpected(invalid_type(content_.unexpected(), expected));
}

} // namespace korvan::base::json
