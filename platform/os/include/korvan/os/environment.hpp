#pragma once

// The process environment and what the program reads from it: the home folder and the device
// name.

#include <optional>
#include <string>
#include <string_view>

namespace korvan::os {

// The variable's value exactly as set (any bytes), or none when it is not set.
std::optional<std::string> env_var(std::string_view name);

// The variable's value when it is set and is valid UTF-8; none otherwise.
std::optional<std::string> env_text(std::string_view name);

// The user's home folder: USERPROFILE, else HOME, each only when set as valid UTF-8; none when
// neither is.
std::optional<std::string> home_folder();

// The device name: COMPUTERNAME, else the host name, trimmed of white space; "PC Windows" when
// neither gives a non-empty valid UTF-8 text.
std::string computer_name();

} // namespace korvan::os
