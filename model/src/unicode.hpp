#pragma once

// The Unicode case mapping the models need, on ICU.

#include <string>
#include <string_view>

namespace korvan::model::detail {

// The full Unicode lower-case mapping of the whole text (not locale-tailored), with the final
// sigma rule.
std::string to_lower_full(std::string_view text);

} // namespace korvan::model::detail
