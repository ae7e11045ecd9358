/*
 * Converts relay control messages to and from JSON, with only the inner value on the wire;
 * serializing yields a SecretString, and a parse failure comes back as a JsonError.
 */
#include <korvan/transport/wire/records.hpp>
#include <korvan/transport/wire/relay_control.hpp>

namespace korvan::transport {

base::SecretString RelayControl::serialize() const {
    return base::json::to_secret_string(value);
}

std::expected<RelayControl, JsonError>
RelayControl::deserialize(std::span<const std::uint8_t> bytes) {
    auto value = base::json::from_text<Value>(as_text(bytes));
    if (!value) {
        return std::unexpected(std::move(value).error());
    }
    return RelayControl{std::move(*value)};
}

} // namespace korvan::transport
