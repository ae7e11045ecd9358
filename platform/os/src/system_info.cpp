/*
 * Asks the kernel for its release and maps locale variables to a Windows language id, treating a
 * missing answer as a normal result, not an error.
 */
#include <korvan/os/environment.hpp>
#include <korvan/os/system_info.hpp>

#include <sys/utsname.h>

namespace korvan::os {

namespace {

constexpr std::uint16_t vietnamese_id = 0x042A;
constexpr std::uint16_t english_id = 0x0409;

} // namespace

std::string os_version() {
    struct utsname name {};
    if (::uname(&name) != 0 || name.release[0] == '\0') {
        return "unknown";
    }
    return name.release;
}

std::optional<std::uint16_t> language_id_of_locale(std::string_view tag) {
    // LANGUAGE lists several languages separated by colons; the first one leads.
    tag = tag.substr(0, tag.find(':'));
    // Without a separator find_first_of gives npos and substr keeps the whole tag: "vi_VN.UTF-8"
    // becomes "vi", while "video" stays whole and counts as English.
    const std::string_view language = tag.substr(0, tag.find_first_of("_-.@"));
    if (language.empty() || language == "C" || language == "POSIX") {
        return std::nullopt;
    }
    return language == "vi" ? vietnamese_id : english_id;
}

std::optional<std::uint16_t> ui_language_id() {
    for (const std::string_view variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = env_text(variable);
        if (!value || value->empty()) {
            continue;
        }
        // A variable holding "C" names no language, so the search goes on to the next one.
        if (auto id = language_id_of_locale(*value)) {
            return id;
        }
    }
    return std::nullopt;
}

} // namespace korvan::os
