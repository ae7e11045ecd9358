#pragma once

// The core's state folder and its files. Names are checked before any path is built, reads are
// capped and refuse anything but regular files, and every write goes to a fresh temporary file in
// the same folder that is flushed and then renamed (or linked, to never replace) into place, so a
// reader sees either the old or the new content (base's atomic files). Folders are created 0700
// and files 0600. File-system failures are `io` "<verb> <path>: <system error>", the path being the
// target's, never the temporary file's.

#include <korvan/base/secret.hpp>
#include <korvan/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvan::core {

// The largest state file a read accepts.
inline constexpr std::size_t state_file_limit = 1'048'576;

// A bare name ("session.json") inside the folder, or "tickets/" and a bare name inside its
// `tickets` subfolder; "invalid state file name" for anything else.
CoreResult<std::filesystem::path> state_file_path(const std::filesystem::path& state_dir,
                                                  std::string_view name);

// 1 to 64 characters, the first a-z or 0-9, the others a-z, 0-9, ".", "_" or "-".
bool is_bare_file_name(std::string_view name) noexcept;

// The text after the last "/" or "\" is a name other than "." and "..".
bool is_plain_state_dir(std::string_view path) noexcept;

// Creates the folder's `tickets` subfolder and every missing parent ("mkdir").
CoreResult<std::filesystem::path> ensure_state_dirs(const std::filesystem::path& state_dir);

// None when the file does not exist; the content is wiped when dropped.
CoreResult<std::optional<base::SecretBytes>> read_state_file(const std::filesystem::path& state_dir,
                                                             std::string_view name);

enum class WriteMode {
    Replace,   // rename over whatever is there
    NoClobber, // link into place; an existing file stays
};

struct WrittenStateFile {
    std::filesystem::path path;
    bool created = false; // false only when NoClobber found the file already there
};

CoreResult<WrittenStateFile> write_state_file_atomic(const std::filesystem::path& state_dir,
                                                     std::string_view name,
                                                     std::span<const std::uint8_t> bytes,
                                                     WriteMode mode);

// Replaces the file; the full path of the written file.
CoreResult<std::filesystem::path> write_state_file(const std::filesystem::path& state_dir,
                                                   std::string_view name,
                                                   std::span<const std::uint8_t> bytes);

// A missing file counts as removed.
CoreResult<void> remove_state_file(const std::filesystem::path& state_dir, std::string_view name);

// Lower-case hexadecimal, two digits per byte.
std::string random_hex(std::span<const std::uint8_t> bytes);

// Fills the buffer from the operating system's random generator.
void fill_random(std::span<std::uint8_t> buffer);

inline std::span<const std::uint8_t> text_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace korvan::core
