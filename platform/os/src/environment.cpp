#include <korvan/base/utf8.hpp>
#include <korvan/os/environment.hpp>

#include <array>
#include <cstdlib>
#include <limits.h>
#include <unistd.h>

namespace korvan::os {

namespace {

bool is_white_space(char32_t code_point) {
    return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 ||
           code_point == 0xA0 || code_point == 0x1680 ||
           (code_point >= 0x2000 && code_point <= 0x200A) || code_point == 0x2028 ||
           code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
           code_point == 0x3000;
}

// The code point of a well-formed UTF-8 sequence; U+FFFD (not white space) for anything else.
char32_t decode(std::string_view sequence) {
    if (sequence.empty() || !base::is_valid_utf8(sequence)) {
        return 0xFFFD;
    }
    auto byte = [&](std::size_t index) { return static_cast<unsigned char>(sequence[index]); };
    switch (sequence.size()) {
    case 1:
        return byte(0);
    case 2:
        return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
        return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 |
               (byte(2) & 0x3F);
    default:
        return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
               (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
    }
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    return 4;
}

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

std::optional<std::string> non_empty_trimmed(std::optional<std::string> text) {
    if (!text || !base::is_valid_utf8(*text)) {
        return std::nullopt;
    }
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

} // namespace

std::optional<std::string> env_var(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> env_text(std::string_view name) {
    auto value = env_var(name);
    if (!value || !base::is_valid_utf8(*value)) {
        return std::nullopt;
    }
    return value;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    while (!text.empty()) {
        std::size_t length =
            std::min(sequence_length(static_cast<unsigned char>(text.front())), text.size());
        if (!is_white_space(decode(text.substr(0, length)))) {
            break;
        }
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) {
            --start;
        }
        if (!is_white_space(decode(text.substr(start)))) {
            break;
        }
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::optional<std::string> home_folder() {
    if (auto profile = env_text("USERPROFILE")) {
        return profile;
    }
    return env_text("HOME");
}

std::string computer_name() {
    if (auto name = non_empty_trimmed(env_var("COMPUTERNAME"))) {
        return *name;
    }
    std::array<char, HOST_NAME_MAX + 1> host{};
    if (::gethostname(host.data(), host.size() - 1) == 0) {
        if (auto name = non_empty_trimmed(std::string(host.data()))) {
            return *name;
        }
    }
    return "PC Windows";
}

} // namespace korvan::os
