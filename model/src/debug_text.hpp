#pragma once

// The quoted texts of debug forms.

#include <string>
#include <string_view>

namespace korvan::model::detail {

// The text in double quotes with quotes, backslashes and control characters escaped: "a\"b".
std::string debug_quoted(std::string_view text);

} // namespace korvan::model::detail
