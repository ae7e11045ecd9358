#pragma once

// What the program tells the web service and the screens about the system it runs on: the
// operating system's version text and the user-interface language.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::os {

// The kernel release as uname reports it ("6.1.0-13-amd64"), or "unknown" when it cannot be
// read or is empty. Never fails.
std::string os_version();

// The language id of the user interface as the program's language choice reads it: a Windows
// language id (0x042A Vietnamese, 0x0409 English), taken here from the first locale variable
// that is set and not empty among LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG. A
// "vi" language tag gives Vietnamese, any other tag English; none when no variable names one.
std::optional<std::uint16_t> ui_language_id();

// The language id of one locale tag ("vi_VN.UTF-8", "en:vi"); none for an empty tag, "C" or
// "POSIX".
std::optional<std::uint16_t> language_id_of_locale(std::string_view tag);

} // namespace korvan::os
