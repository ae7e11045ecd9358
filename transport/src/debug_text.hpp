#pragma once

// Helpers for the debug forms of the transport's values: the variant name with its fields in
// struct or tuple notation, texts quoted and escaped.

#include <string>
#include <string_view>

namespace korvan::transport::detail {

// `text` in double quotes, with quotation marks, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

} // namespace korvan::transport::detail
