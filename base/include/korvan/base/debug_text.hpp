#pragma once

// The quoted texts of debug forms, written as Rust's debug form of a string: what error
// messages, serde-style messages and the debug forms of records show.

#include <string>
#include <string_view>

namespace korvan::base {

// `text` in double quotes with quotation marks and backslashes escaped, \t \r \n \0, and every
// other control character (C0, DEL, C1) as \u{..} in lower-case hexadecimal: "a\"b\u{1b}".
// An ill-formed UTF-8 sequence shows as U+FFFD.
std::string debug_quoted(std::string_view text);

} // namespace korvan::base
