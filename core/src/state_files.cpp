#include <korvan/base/hex.hpp>
#include <korvan/core/state_files.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvan::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view tickets_prefix = "tickets/";
constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;
constexpr std::size_t temp_name_random_bytes = 16;

CoreErr io_error_text(std::string_view verb, const fs::path& path, std::string_view text) {
    return core_error(code::io, fmt::format("{} {}: {}", verb, path.string(), text));
}

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    void close() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// Makes a rename, link or unlink in the folder durable. Best effort: the new name is already in
// place, so a failure here must not turn a completed write into a reported failure.
void sync_folder(const fs::path& folder) noexcept {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.is_open()) {
        ::fsync(fd.get());
    }
}

CoreResult<void> write_all(int fd, std::span<const std::uint8_t> bytes, const fs::path& target) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(io_error("write", target, errno));
        }
        if (written == 0) {
            return std::unexpected(io_error_text("write", target, "failed to write whole buffer"));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

CoreResult<void> write_and_sync(int fd, std::span<const std::uint8_t> bytes,
                                const fs::path& target) {
    KORVAN_TRY(write_all(fd, bytes, target));
    if (::fsync(fd) != 0) {
        return std::unexpected(io_error("fsync", target, errno));
    }
    return {};
}

} // namespace

bool is_bare_file_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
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
    const std::size_t separator = path.find_last_of("/\\");
    const std::string_view last =
        separator == std::string_view::npos ? path : path.substr(separator + 1);
    return !last.empty() && last != "." && last != ".." && fs::path(path).has_filename();
}

CoreResult<fs::path> state_file_path(const fs::path& state_dir, std::string_view name) {
    if (name.size() >= tickets_prefix.size() && name.starts_with(tickets_prefix)) {
        const std::string_view inner = name.substr(tickets_prefix.size());
        if (is_bare_file_name(inner)) {
            return state_dir / "tickets" / inner;
        }
    } else if (is_bare_file_name(name) && name != "tickets") {
        return state_dir / name;
    }
    return invalid_params("invalid state file name");
}

CoreResult<fs::path> ensure_state_dirs(const fs::path& state_dir) {
    const fs::path tickets = state_dir / "tickets";
    fs::path prefix;
    for (const fs::path& component : tickets) {
        prefix /= component;
        if (::mkdir(prefix.c_str(), folder_mode) == 0) {
            continue;
        }
        const int error_number = errno;
        struct stat status {};
        if (error_number == EEXIST && ::stat(prefix.c_str(), &status) == 0 &&
            S_ISDIR(status.st_mode)) {
            continue;
        }
        return std::unexpected(
            io_error("mkdir", tickets, error_number == EEXIST ? ENOTDIR : error_number));
    }
    return state_dir;
}

CoreResult<std::optional<base::SecretBytes>> read_state_file(const fs::path& state_dir,
                                                             std::string_view name) {
    KORVAN_TRY_ASSIGN(const fs::path path, state_file_path(state_dir, name));
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.is_open()) {
        if (errno == ENOENT) {
            return std::optional<base::SecretBytes>();
        }
        return std::unexpected(io_error("read", path, errno));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return std::unexpected(io_error("read", path, errno));
    }
    if (S_ISDIR(status.st_mode)) {
        return std::unexpected(io_error("read", path, EISDIR));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(io_error_text("read", path, "not a regular file"));
    }

    // Read at most one byte past the limit: enough to tell a file that is too large.
    constexpr std::size_t read_limit = state_file_limit + 1;
    const auto expected = static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));
    base::SecretBytes content(std::min(expected + 1, read_limit));
    std::size_t filled = 0;
    while (true) {
        if (filled == content.size()) {
            if (content.size() == read_limit) {
                break;
            }
            content.resize(std::min(content.size() * 2, read_limit));
        }
        const ssize_t got = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(io_error("read", path, errno));
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled > state_file_limit) {
        return fail(code::io, fmt::format("{}: file too large", path.string()));
    }
    content.resize(filled);
    return std::optional<base::SecretBytes>(std::move(content));
}

CoreResult<WrittenStateFile> write_state_file_atomic(const fs::path& state_dir,
                                                     std::string_view name,
                                                     std::span<const std::uint8_t> bytes,
                                                     WriteMode mode) {
    KORVAN_TRY_ASSIGN(const fs::path target, state_file_path(state_dir, name));
    std::array<std::uint8_t, temp_name_random_bytes> random{};
    fill_random(random);
    const fs::path folder = target.parent_path();
    const fs::path temp =
        folder / fmt::format("{}.tmp.{}", target.filename().string(), random_hex(random));

    // O_EXCL also refuses a symbolic link planted under the temporary name.
    FileDescriptor fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file_mode));
    if (!fd.is_open()) {
        return std::unexpected(io_error("create temp", target, errno));
    }
    auto synced = write_and_sync(fd.get(), bytes, target);
    fd.close();
    if (!synced) {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(synced).error());
    }

    WrittenStateFile result{target, true};
    if (mode == WriteMode::Replace) {
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            const int error_number = errno;
            ::unlink(temp.c_str());
            return std::unexpected(io_error("rename", target, error_number));
        }
    } else {
        const int linked = ::link(temp.c_str(), target.c_str());
        const int error_number = errno;
        ::unlink(temp.c_str());
        if (linked != 0) {
            if (error_number != EEXIST) {
                return std::unexpected(io_error("link", target, error_number));
            }
            result.created = false;
        }
    }
    sync_folder(folder);
    return result;
}

CoreResult<fs::path> write_state_file(const fs::path& state_dir, std::string_view name,
                                      std::span<const std::uint8_t> bytes) {
    KORVAN_TRY_ASSIGN(WrittenStateFile written,
                      write_state_file_atomic(state_dir, name, bytes, WriteMode::Replace));
    return std::move(written.path);
}

CoreResult<void> remove_state_file(const fs::path& state_dir, std::string_view name) {
    KORVAN_TRY_ASSIGN(const fs::path path, state_file_path(state_dir, name));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(io_error("remove", path, errno));
    }
    return {};
}

CoreErr io_error(std::string_view verb, const fs::path& path, int error_number) {
    return io_error_text(verb, path, std::generic_category().message(error_number));
}

std::string random_hex(std::span<const std::uint8_t> bytes) {
    return base::to_hex(bytes);
}

void fill_random(std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        const ssize_t got = ::getrandom(buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            base::stop("the operating system's random generator failed");
        }
        buffer = buffer.subspan(static_cast<std::size_t>(got));
    }
}

} // namespace korvan::core
