// The transport's JSON readers on untrusted text: none may crash or read past its input, and a
// service control or relay control message that reads writes back to a text that reads the same.

#include <korvan/transport/wire/records.hpp>
#include <korvan/transport/wire/relay_control.hpp>

#include <string>

namespace {

using namespace korvan::transport;

void check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (const auto control = ServiceControl::deserialize(input)) {
        const std::string text = control->serialize();
        const auto again = ServiceControl::deserialize(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        check(again.has_value() && again->serialize() == text);
    }
    if (const auto relay = RelayControl::deserialize(input)) {
        const auto text = relay->serialize();
        const auto again = RelayControl::deserialize(text.bytes());
        check(again.has_value() && again->serialize() == text);
    }
    (void)ServerWelcome::deserialize(input);
    (void)LinkHandshakeResponse::deserialize(input);
    (void)MuxEnvelope::deserialize(as_text(input));
    if (const auto parsed = korvan::base::json::parse(as_text(input))) {
        (void)ServiceControl::deserialize(*parsed);
    }
    return 0;
}
