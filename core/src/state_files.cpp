/*
 * Maps state file names to paths and reads, writes and removes the files behind them, and also
 * supplies random bytes and their hex form. The read, write and remove functions go through
 * state_file_path first, so a name is checked before the disk is touched. Bad names give a
 * parameter error, while failures of the file operations become io errors through file_error.
 * Folders are created only by ensure_state_dirs; the write functions don't call it.
 */
#include <korvan/base/hex.hpp>
#include <korvan/base/state_file.hpp>
#include <korvan/core/state_files.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <sys/random.h>

namespace korvan::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view tickets_prefix = "tickets/";

CoreErr file_error(const base::FileError& error) {
    return core_error(code::io, error.to_string());
}

} // namespace

bool is_bare_file_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The stricter rule for the first character excludes ".", "..", dot files and names that look
    // like options. With the loop below it also keeps out separators and upper case.
    if (!lower_or_digit(name.front())) {
        return false;
    }
    for (char c : name) {
        if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

bool is_plain_state_dir(std::string_view path) noexcept {
    // Both slash kinds end a component. "data/state" passes, while "data/", "data/.." and an empty
    // path fail.
    const std::size_t separator = path.find_last_of("/\\");
    const std::string_view last =
        separator == std::string_view::npos ? path : path.substr(separator + 1);
    return !last.empty() && last != "." && last != ".." && fs::path(path).has_filename();
}

CoreResult<fs::path> state_file_path(const fs::path& state_dir, std::string_view name) {
    if (name.size() >= tickets_prefix.size() && name.starts_with(tickets_prefix)) {
        const std::string_view inner = name.substr(tickets_prefix.size());
        // The part after the prefix must be a bare name, so "tickets/a.ticket" is accepted but
        // "tickets/a/b" and "tickets/../a" are not.
        if (is_bare_file_name(inner)) {
            return state_dir / "tickets" / inner;
        }
    } else if (is_bare_file_name(name) && name != "tickets") {
        // The bare name "tickets" is excluded above because that path is the folder for ticket
        // files.
        return state_dir / name;
    }
    return invalid_params("invalid state file name");
}

CoreResult<fs::path> ensure_state_dirs(const fs::path& state_dir) {
    if (auto created = base::create_folders(state_dir / "tickets"); !created) {
        return std::unexpected(file_error(created.error()));
    }
    return state_dir;
}

CoreResult<std::optional<base::SecretBytes>> read_state_file(const fs::path& state_dir,
                                                             std::string_view name) {
    KORVAN_TRY_ASSIGN(const fs::path path, state_file_path(state_dir, name));
    auto content = base::read_file_capped(path, state_file_limit);
    if (!content) {
        return std::unexpected(file_error(content.error()));
    }
    // An empty optional means there is no file and passes through as success. This test guarantees
    // that returned content is at most state_file_limit bytes.
    if (*content && (*content)->size() > state_file_limit) {
        return fail(code::io, fmt::format("{}: file too large", path.string()));
    }
    return std::move(*content);
}

CoreResult<WrittenStateFile> write_state_file_atomic(const fs::path& state_dir,
                                                     std::string_view name,
                                                     std::span<const std::uint8_t> bytes,
                                                     WriteMode mode) {
    KORVAN_TRY_ASSIGN(const fs::path target, state_file_path(state_dir, name));
    base::AtomicWriteOptions options;
    // Only Replace may overwrite an existing file; a different mode selects NoClobber.
    options.placement =
        mode == WriteMode::Replace ? base::Placement::Replace : base::Placement::NoClobber;
    auto written = base::write_file_atomic(target, bytes, options);
    if (!written) {
        return std::unexpected(file_error(written.error()));
    }
    return WrittenStateFile{std::move(written->path), written->created};
}

CoreResult<fs::path> write_state_file(const fs::path& state_dir, std::string_view name,
                                      std::span<const std::uint8_t> bytes) {
    // Replace mode makes an existing file an ordinary case, so the created flag is dropped and
    // only the path is returned.
    KORVAN_TRY_ASSIGN(WrittenStateFile written,
                      write_state_file_atomic(state_dir, name, bytes, WriteMode::Replace));
    return std::move(written.path);
}

CoreResult<void> remove_state_file(const fs::path& state_dir, std::string_view name) {
    KORVAN_TRY_ASSIGN(const fs::path path, state_file_path(state_dir, name));
    if (auto removed = base::remove_file(path); !removed) {
        return std::unexpected(file_error(removed.error()));
    }
    return {};
}

std::string random_hex(std::span<const std::uint8_t> bytes) {
    // This only encodes: the caller must supply the random bytes, for example from fill_random.
    // The result has two characters per byte.
    return base::to_hex(bytes);
}

void fill_random(std::span<std::uint8_t> buffer) {
    // getrandom may deliver fewer bytes than asked, so the loop moves past what arrived and asks
    // for the rest. A signal before any data only causes a retry, and an empty buffer makes no
    // system call.
    while (!buffer.empty()) {
        const ssize_t got = ::getrandom(buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The function returns void, so a failure can't be reported to the caller and is
            // handed to base::stop.
            base::stop("the operating system's random generator failed");
        }
        buffer = buffer.subspan(static_cast<std::size_t>(got));
    }
}

} // namespace korvan::core
