/*
 * Turns the JSON parameters of a configuration call into a checked CoreConfig. parse_core_config
 * takes one parameter after another and returns at the first one refused, so a caller gets either
 * a complete configuration or a single error. The API base and the state folder are required,
 * while the platform, the versions and the device name have defaults. Nothing is kept between
 * calls.
 */
#include <korvan/base/utf8.hpp>
#include <korvan/core/config.hpp>
#include <korvan/core/params.hpp>
#include <korvan/core/state_files.hpp>

#include <fmt/format.h>

namespace korvan::core {

namespace {

constexpr std::string_view secure_prefix = "https://";
constexpr std::string_view plain_prefix = "http://";

// True when a character of the text is in the class; ill-formed bytes are in neither.
bool contains_character(std::string_view text, bool (*in_class)(char32_t) noexcept) {
    // The offset moves by the decoded length, so a character of three bytes is tested once as a
    // whole, not three times.
    for (std::size_t offset = 0; offset < text.size();) {
        const base::DecodedChar character = base::decode_utf8_at(text, offset);
        if (in_class(character.code_point)) {
            return true;
        }
        offset += character.length;
    }
    return false;
}

bool contains_white_space(std::string_view text) {
    return contains_character(text, base::is_white_space);
}

bool contains_control_character(std::string_view text) {
    return contains_character(text, base::is_control);
}

CoreResult<std::string> parse_api_base(const Json& params) {
    KORVAN_TRY_ASSIGN(const auto given, optional_string_param(params, "api_base"));
    if (!given) {
        return invalid_params("api_base is required");
    }
    const std::string_view text = *given;

    bool plain = false;
    std::string_view rest;
    if (text.starts_with(secure_prefix)) {
        rest = text.substr(secure_prefix.size());
    } else if (text.starts_with(plain_prefix)) {
        plain = true;
        rest = text.substr(plain_prefix.size());
    } else {
        return invalid_params("api_base: must start with https://");
    }

    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) {
        return invalid_params("api_base: missing host");
    }
    if (authority.find('@') != std::string_view::npos || contains_white_space(authority) ||
        authority.find('\\') != std::string_view::npos) {
        return invalid_params("api_base: invalid authority");
    }

    std::string_view host;
    if (authority.starts_with('[')) {
        // An IPv6 address has colons of its own, so the cut is at the bracket: "[::1]:8080" gives
        // "::1". For "[]" nothing but '[' is left, the search returns npos, and std::min turns
        // that into the length, so the host comes out empty.
        host = authority.substr(0, authority.find(']'));
        host.remove_prefix(std::min(host.find_first_not_of('['), host.size()));
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) {
        return invalid_params("api_base: missing host");
    }
    // The comparison is by text, so plain http to "[::1]" or "LOCALHOST" is refused as well.
    if (plain && host != "127.0.0.1" && host != "localhost") {
        return std::unexpected(api_base_error());
    }

    // Every request URL is api_base followed by a path: a query or fragment here would swallow
    // that path, and white space or control characters make the URL malformed.
    if (text.find_first_of("?#") != std::string_view::npos) {
        return invalid_params("api_base: must not carry a query or fragment");
    }
    if (contains_white_space(text) || contains_control_character(text)) {
        return invalid_params("api_base: must not contain white space or control characters");
    }

    std::string_view stored = text;
    while (stored.ends_with('/')) {
        stored.remove_suffix(1);
    }
    return std::string(stored);
}

CoreResult<std::filesystem::path> parse_state_dir(const Json& params) {
    KORVAN_TRY_ASSIGN(const auto given, optional_string_param(params, "state_dir"));
    if (!given) {
        return invalid_params("state_dir is required");
    }
    std::filesystem::path path(*given);
    // A relative path would change its meaning with the current directory of the process.
    if (!path.is_absolute()) {
        return invalid_params("state_dir must be an absolute path");
    }
    if (!is_plain_state_dir(*given)) {
        return invalid_params(
            "state_dir must name a directory without a trailing slash, '.' or '..'");
    }
    return path;
}

// A text that ends up in a request header: a line break would end the header early and smuggle
// the rest in as headers of its own, and a NUL would cut it short.
CoreResult<std::string> header_text_param(const Json& params, std::string_view name,
                                          std::string_view fallback) {
    KORVAN_TRY_ASSIGN(const auto given, optional_string_param(params, name));
    // The fallback stands in for an absent parameter only; an empty string that was given stays
    // empty.
    const std::string_view text = given.value_or(fallback);
    // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
    // before it.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return invalid_params(fmt::format("{} must not contain CR, LF or NUL", name));
    }
    return std::string(text);
}

} // namespace

// Kept outside the unnamed namespace, so that other sources can report this refusal with the same
// code and text.
CoreErr api_base_error() {
    return core_error(code::invalid_params,
                      "api_base: plain http is allowed only for 127.0.0.1 or localhost");
}

CoreResult<CoreConfig> parse_core_config(const Json& params) {
    if (!params.is_object()) {
        return invalid_params("params must be an object");
    }
    CoreConfig config;
    KORVAN_TRY_ASSIGN(config.api_base, parse_api_base(params));
    KORVAN_TRY_ASSIGN(config.state_dir, parse_state_dir(params));

    KORVAN_TRY_ASSIGN(const auto platform, optional_string_param(params, "platform"));
    config.platform = std::string(platform.value_or("windows"));
    // Names are compared exactly: "Windows" is refused, while an absent platform has already
    // become "windows".
    if (config.platform != "windows" && config.platform != "macos") {
        return invalid_params("platform must be macos or windows");
    }

    KORVAN_TRY_ASSIGN(config.app_version, header_text_param(params, "app_version", "2.0.0"));
    KORVAN_TRY_ASSIGN(config.os_version, header_text_param(params, "os_version", ""));
    KORVAN_TRY_ASSIGN(const auto device_name, optional_string_param(params, "device_name"));
    config.device_name = std::string(device_name.value_or(""));
    return config;
}

} // namespace korvan::core
