/*
 * Reads named members of a JSON parameter object and turns a missing or unfit one into an
 * invalid_params error that names it. The string views returned point into the Json value, so they
 * hold only while it lives unchanged.
 */
#include <korvan/core/params.hpp>

#include <fmt/format.h>

namespace korvan::core {

// Compares with ASCII ranges, so the locale plays no part and an accented letter fails. An
// accepted id can stand in a URL path unescaped.
bool is_valid_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > 128) {
        return false;
    }
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// A member that is present but null is found; only an absent one, or a non-object, gives nullptr.
const Json* find_member(const Json& params, std::string_view name) {
    if (!params.is_object()) {
        return nullptr;
    }
    const auto member = params.find(name);
    return member == params.end() ? nullptr : &*member;
}

CoreResult<std::string_view> required_id_param(const Json& params, std::string_view name) {
    if (!params.is_object()) {
        return invalid_params("params must be an object");
    }
    const Json* value = find_member(params, name);
    if (value == nullptr || !value->is_string() ||
        !is_valid_id(value->get_ref<const std::string&>())) {
        // The doubled braces are fmt's escape and print as {1,128}.
        return invalid_params(
            fmt::format("{} is required and must match [A-Za-z0-9_-]{{1,128}}", name));
    }
    return std::string_view(value->get_ref<const std::string&>());
}

// An empty string passes here.
CoreResult<std::string_view> required_string_param(const Json& params, std::string_view name) {
    const Json* value = find_member(params, name);
    if (value == nullptr || !value->is_string()) {
        return invalid_params(fmt::format("{} is required and must be a string", name));
    }
    return std::string_view(value->get_ref<const std::string&>());
}

CoreResult<std::optional<std::string_view>> optional_string_param(const Json& params,
                                                                  std::string_view name) {
    const Json* value = find_member(params, name);
    if (value == nullptr || value->is_null()) {
        // Success without a value, distinct from the error for a wrong type.
        return std::optional<std::string_view>();
    }
    if (!value->is_string()) {
        return invalid_params(fmt::format("{} must be a string", name));
    }
    return std::optional<std::string_view>(value->get_ref<const std::string&>());
}

} // namespace korvan::core
