#pragma once

// The readers that the method handlers share to take a named member out of their params.

#include <korvan/core/error.hpp>

#include <optional>
#include <string_view>

namespace korvan::core {

// 1 to 128 characters, each an ASCII letter, an ASCII digit, "-" or "_": the rule for every id the
// core puts into a web API path or accepts in a list from the web service.
bool is_valid_id(std::string_view text) noexcept;

// The views point into `params`, which must outlive them.

// A required id: "params must be an object", or "<name> is required and must match
// [A-Za-z0-9_-]{1,128}".
CoreResult<std::string_view> required_id_param(const Json& params, std::string_view name);

// A required string, the empty one included: "<name> is required and must be a string" (also when
// params is not an object).
CoreResult<std::string_view> required_string_param(const Json& params, std::string_view name);

// An optional string of an object: absent and null give none; another type gives "<name> must be a
// string".
CoreResult<std::optional<std::string_view>> optional_string_param(const Json& params,
                                                                  std::string_view name);

// The member, or none when params is no object or lacks it.
const Json* find_member(const Json& params, std::string_view name);

// A member that is a string of at least one byte.
inline bool is_non_empty_string(const Json* value) {
    return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

} // namespace korvan::core
