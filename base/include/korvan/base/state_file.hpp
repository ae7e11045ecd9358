#pragma once

// Small state files that a reader never sees half-written: every write goes to a temporary file
// in the target's folder, is flushed to the disk and only then renamed over the target (or
// hard-linked to it, which never replaces an existing file), and the folder is flushed too. Files
// are private to the user (0600), folders made here too (0700). Reads are capped and take only
// regular files.

#include <korvan/base/result.hpp>
#include <korvan/base/secret.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvan::base {

// The step that failed; `verb` gives the word that messages start with.
enum class FileStep { Read, CreateFolder, Remove, CreateTemp, Write, Fsync, Link, Rename };

// "read", "mkdir", "remove", "create temp", "write", "fsync", "link", "rename".
std::string_view verb(FileStep step) noexcept;

struct FileError {
    FileStep step;
    // The operating system's error number; 0 when `detail` says what went wrong instead.
    int code = 0;
    // The file concerned: for writes the target, never the temporary file.
    std::filesystem::path path;
    // The temporary file of a failed write, for callers whose messages name it.
    std::filesystem::path temp_path;
    std::string detail;

    // The system's text for `code`, or `detail`.
    std::string reason() const;
    // "<verb> <path>: <reason>", e.g. "rename /state/session.json: Is a directory".
    std::string to_string() const;
    // FileError { step: Rename, code: 21, path: "/state/session.json" }
    std::string debug_string() const;
};

enum class Placement {
    Replace,   // rename over the target
    NoClobber, // hard link: an existing target keeps its bytes and `created` is false
};

struct AtomicWriteOptions {
    Placement placement = Placement::Replace;
    // The temporary file's name in the target's folder. Empty: "<target name>.tmp.<32 random
    // hexadecimal digits>", created exclusively.
    std::string temp_name;
    // With a given `temp_name`: truncate a file of that name that a crashed writer left behind
    // instead of failing.
    bool reuse_stale_temp = false;
};

struct WriteOutcome {
    std::filesystem::path path;
    // False only when no-clobber placement found the target already there.
    bool created = true;
};

// Writes `bytes` as the whole content of `target`. On any failure the target is as it was and no
// temporary file is left behind. The one exception: when flushing the folder fails after the
// rename or link, the new content is in place and the failure is still reported ("fsync").
Result<WriteOutcome, FileError> write_file_atomic(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> bytes,
                                                  const AtomicWriteOptions& options = {});
inline Result<WriteOutcome, FileError> write_file_atomic(const std::filesystem::path& target,
                                                         std::string_view text,
                                                         const AtomicWriteOptions& options = {}) {
    return write_file_atomic(
        target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        options);
}

// Reads at most `limit` + 1 bytes of a regular file, so a result longer than `limit` tells the
// caller the file is too large. None when the file, or a folder on the way, does not exist.
// FIFOs, devices, sockets and folders are refused without blocking. The bytes come in a buffer
// that is wiped when dropped, since state files hold keys and tokens.
Result<std::optional<SecretBytes>, FileError> read_file_capped(const std::filesystem::path& path,
                                                               std::size_t limit);

// Creates the folder and every missing parent, each new one 0700.
Result<void, FileError> create_folders(const std::filesystem::path& folder);

// Removes a file; one that is already gone counts as removed.
Result<void, FileError> remove_file(const std::filesystem::path& path);

} // namespace korvan::base
