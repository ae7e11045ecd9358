/*
 * Builds ticket and invitation file names of at most 64 characters. Names made from a machine id
 * first reduce it to lowercase ASCII letters, digits, "-", "." and "_", then cut it to fit; a
 * minted name extends a given ticket name instead.
 */
#include <korvan/app/remote/names.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace korvan::app {

namespace {

bool is_plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Every character (not byte) becomes one ASCII byte: capitals are lowered, plain ones kept,
// anything else is "-". Machine ids are text, so the lead byte gives a character's length.
std::string sanitise(std::string_view id) {
    std::string copy;
    copy.reserve(id.size());
    std::size_t offset = 0;
    while (offset < id.size()) {
        const auto byte = static_cast<unsigned char>(id[offset]);
        std::size_t length = 1;
        if (byte >= 0xf0) {
            length = 4;
        } else if (byte >= 0xe0) {
            length = 3;
        } else if (byte >= 0xc0) {
            length = 2;
        }
        // A character cut short by the end of the id must not carry the offset past it.
        length = std::min(length, id.size() - offset);
        char c = id[offset];
        if (length == 1 && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        copy.push_back(length == 1 && is_plain(c) ? c : '-');
        offset += length;
    }
    return copy;
}

std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace

std::string connect_ticket_file_name(std::string_view machine_id) {
    std::string cleaned = sanitise(machine_id);
    // 8 characters for `connect-`, 49 here and 7 for `.ticket` make 64.
    if (cleaned.size() > 49) {
        cleaned.resize(49);
    }
    return fmt::format("connect-{}.ticket", cleaned);
}

std::string minted_ticket_file_name(std::string_view ticket_name, std::uint32_t process,
                                    std::uint64_t mint) {
    constexpr std::string_view extension = ".ticket";
    // The core takes bare names of at most 64 characters.
    constexpr std::size_t name_limit = 64;
    std::string_view stem = ticket_name;
    if (stem.ends_with(extension)) {
        stem.remove_suffix(extension.size());
    }
    // The tail stays whole and the stem gives way: process 4321 and mint 7 give `-4321-7.ticket`,
    // 14 characters, which leaves 50. The longest tail is 39, so the subtraction below can't wrap.
    const std::string tail = fmt::format("-{}-{}{}", process, mint, extension);
    return fmt::format("{}{}", stem.substr(0, name_limit - tail.size()), tail);
}

std::string invite_file_name(std::string_view machine_id) {
    std::string copy = sanitise(machine_id);
    // An id that sanitising left alone is used as it is while it fits: 7 + 53 + 4 is 64. Otherwise
    // `Mac` and `mac` would share a file, so part of the hash of the original id is added: 7 + 44
    // + 1 + 8 + 4 is 64 again.
    if (copy == machine_id && machine_id.size() < 54) {
        return fmt::format("invite-{}.uri", copy);
    }
    if (copy.size() > 44) {
        copy.resize(44);
    }
    return fmt::format("invite-{}-{:08x}.uri", copy,
                       static_cast<std::uint32_t>(fnv1a64(machine_id) >> 32));
}

} // namespace korvan::app
