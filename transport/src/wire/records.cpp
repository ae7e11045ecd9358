/*
 * Converts the wire records to and from JSON text. ServiceControl and LinkHandshakeResponse put
 * only their inner value on the wire and wrap it again after parsing, while the other records are
 * converted whole. A parse failure comes back as a JsonError, and no call depends on an earlier
 * one.
 */
#include <korvan/transport/wire/records.hpp>

namespace korvan::transport {

namespace json = base::json;

std::string_view wire_name(ServiceProtocol protocol) {
    // The enumerator's number is the index, so the variants table must follow the enum's numbering
    // from 0 without gaps. A reordered table would give the wrong name without any error.
    return json::Enum<ServiceProtocol>::variants[static_cast<std::size_t>(protocol)].second;
}

std::string ServiceControl::serialize() const {
    return json::to_string(value);
}

std::expected<ServiceControl, JsonError>
ServiceControl::deserialize(std::span<const std::uint8_t> bytes) {
    auto value = json::from_text<decltype(ServiceControl::value)>(as_text(bytes));
    if (!value) {
        return std::unexpected(std::move(value).error());
    }
    return ServiceControl{std::move(*value)};
}

// For a caller that already holds the parsed JSON: the text is not parsed a second time.
std::expected<ServiceControl, JsonError> ServiceControl::deserialize(const json::Value& parsed) {
    auto value = json::from_value<decltype(ServiceControl::value)>(parsed);
    if (!value) {
        return std::unexpected(std::move(value).error());
    }
    return ServiceControl{std::move(*value)};
}

std::string HandshakePrelude::serialize() const {
    return json::to_string(*this);
}

std::expected<HandshakePrelude, JsonError>
HandshakePrelude::deserialize(std::span<const std::uint8_t> bytes) {
    return json::from_text<HandshakePrelude>(as_text(bytes));
}

std::string LinkHello::serialize() const {
    return json::to_string(*this);
}

std::expected<LinkHello, JsonError> LinkHello::deserialize(std::span<const std::uint8_t> bytes) {
    return json::from_text<LinkHello>(as_text(bytes));
}

std::string ServerWelcome::serialize() const {
    return json::to_string(*this);
}

std::string LinkHandshakeResponse::serialize() const {
    return json::to_string(value);
}

std::expected<ServerWelcome, JsonError>
ServerWelcome::deserialize(std::span<const std::uint8_t> bytes) {
    return json::from_text<ServerWelcome>(as_text(bytes));
}

std::expected<LinkHandshakeResponse, JsonError>
LinkHandshakeResponse::deserialize(std::span<const std::uint8_t> bytes) {
    // The type is taken from the member itself, so parsing follows when the type of value changes.
    auto value = json::from_text<decltype(LinkHandshakeResponse::value)>(as_text(bytes));
    if (!value) {
        return std::unexpected(std::move(value).error());
    }
    return LinkHandshakeResponse{std::move(*value)};
}

std::expected<MuxEnvelope, JsonError> MuxEnvelope::deserialize(std::string_view line) {
    return json::from_text<MuxEnvelope>(line);
}

// The text is parsed as JSON, so a lane written as a string needs its quotes.
std::expected<Lane, JsonError> deserialize_lane(std::string_view text) {
    return json::from_text<Lane>(text);
}

} // namespace korvan::transport
