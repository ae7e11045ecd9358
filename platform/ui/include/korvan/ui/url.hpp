#pragma once

#include <string_view>

namespace korvan::ui {

// Whether App::open_url hands `url` to the system: an https address (scheme in any letter case)
// longer than "https://", without white space or control characters, that parses strictly as a
// URL with a host.
bool url_is_openable(std::string_view url);

} // namespace korvan::ui
