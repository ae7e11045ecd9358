/*
 * Writes files atomically, reads them with a size cap, creates folders and removes files,
 * reporting failures as a FileError that holds the step and the error code. A write fills a
 * temporary file in the target's folder, syncs and closes it, gives it the target's name by rename
 * or link, and finally syncs the folder. That order keeps a half-written file from appearing under
 * the target's name.
 */
#include <korvan/base/hex.hpp>
#include <korvan/base/state_file.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvan::base {

namespace {

FileError file_error(FileStep step, int code, const std::filesystem::path& path,
                     std::string detail = {}) {
    FileError error{step, code, path, {}, std::move(detail)};
    return error;
}

constexpr mode_t file_mode = 0600;
constexpr mode_t folder_mode = 0700;

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    // Closes now and reports the result.
    int close() noexcept {
        const int result = ::close(fd_);
        // The descriptor is given up even when close fails, so the destructor does not close a
        // number that may by then belong to another open file.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

std::string random_temp_suffix() {
    std::array<std::uint8_t, 16> random{};
    std::size_t filled = 0;
    while (filled < random.size()) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop continues from what is already filled.
        const ssize_t got = ::getrandom(random.data() + filled, random.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            stop(fmt::format("the system's random generator failed: {}", std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(got);
    }
    return ".tmp." + to_hex(random);
}

Result<void, FileError> sync_folder(const std::filesystem::path& folder,
                                    const std::filesystem::path& target) {
    // Syncing a file does not make its name durable; the folder entry needs its own fsync. Errors
    // name the target, not the folder.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(file_error(FileStep::Fsync, errno, target));
    }
    Descriptor directory(fd);
    if (::fsync(directory.get()) != 0) {
        return std::unexpected(file_error(FileStep::Fsync, errno, target));
    }
    return {};
}

} // namespace

std::string_view verb(FileStep step) noexcept {
    switch (step) {
    case FileStep::Read:
        return "read";
    case FileStep::CreateFolder:
        return "mkdir";
    case FileStep::Remove:
        return "remove";
    case FileStep::CreateTemp:
        return "create temp";
    case FileStep::Write:
        return "write";
    case FileStep::Fsync:
        return "fsync";
    case FileStep::Link:
        return "link";
    case FileStep::Rename:
        break;
    }
    // Rename leaves the switch and shares this return with values outside the enum, so every path
    // yields a string.
    return "rename";
}

std::string FileError::reason() const {
    // A detail stands in where the code is 0 and strerror would describe a success, as for "not a
    // regular file".
    if (!detail.empty()) {
        return detail;
    }
    return std::strerror(code);
}

std::string FileError::to_string() const {
    return fmt::format("{} {}: {}", verb(step), path.string(), reason());
}

std::string FileError::debug_string() const {
    return fmt::format("FileError {{ step: {}, code: {}, path: \"{}\" }}", verb(step), code,
                       path.string());
}

Result<WriteOutcome, FileError> write_file_atomic(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> bytes,
                                                  const AtomicWriteOptions& options) {
    // A bare name such as "state" has no parent path; "." gives the folder sync something to open.
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string temp_name = options.temp_name.empty()
                                      ? target.filename().string() + random_temp_suffix()
                                      : options.temp_name;
    // The same folder means the same file system in the ordinary case, which rename and link both
    // require.
    const std::filesystem::path temp = folder / temp_name;
    // The error code arrives by value, so the unlink inside cannot change the errno being
    // reported.
    const auto failure = [&](FileStep step, int code, std::string detail = {}) {
        ::unlink(temp.c_str()); // the target keeps what it had; nothing else stays behind
        return std::unexpected(FileError{step, code, target, temp, std::move(detail)});
    };

    // A random name must be new, so an existing file is an error. A name given by the caller is
    // truncated and reused only when reuse_stale_temp is set.
    const bool exclusive = options.temp_name.empty() || !options.reuse_stale_temp;
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(temp.c_str(), flags, file_mode);
    if (fd < 0) {
        // Nothing of ours was created, so there is nothing to remove.
        return std::unexpected(FileError{FileStep::CreateTemp, errno, target, temp, {}});
    }
    Descriptor file(fd);
    // The mode given to open is reduced by the umask; make it exactly owner read and write.
    if (::fchmod(file.get(), file_mode) != 0) {
        return failure(FileStep::CreateTemp, errno);
    }

    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure(FileStep::Write, errno);
        }
        // No progress without an error would otherwise keep this loop running forever.
        if (count == 0) {
            return failure(FileStep::Write, 0, "failed to write whole buffer");
        }
        written += static_cast<std::size_t>(count);
    }
    // Without this sync before the rename or link, a crash could leave the target's name on
    // contents that never reached the disk.
    if (::fsync(file.get()) != 0) {
        return failure(FileStep::Fsync, errno);
    }
    // Closing can report a delayed write error, so it is checked while the target is still
    // untouched.
    if (file.close() != 0) {
        return failure(FileStep::Write, errno);
    }

    WriteOutcome outcome{target, true};
    if (options.placement == Placement::Replace) {
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            return failure(FileStep::Rename, errno);
        }
    } else {
        // Unlike rename, link refuses to replace an existing target. That case counts as success
        // with created set to false, and the file already there is kept.
        if (::link(temp.c_str(), target.c_str()) != 0) {
            if (errno != EEXIST) {
                return failure(FileStep::Link, errno);
            }
            outcome.created = false;
        }
        // The data now lives only under the target's name (or was not needed).
        ::unlink(temp.c_str());
    }
    // A failure here comes after the target got its name, so the error does not mean that the old
    // contents are still in place.
    if (auto synced = sync_folder(folder, target); !synced) {
        return std::unexpected(std::move(synced).error());
    }
    return outcome;
}

Result<std::optional<SecretBytes>, FileError> read_file_capped(const std::filesystem::path& path,
                                                               std::size_t limit) {
    // O_NONBLOCK: opening a FIFO without a writer must not wait; fstat then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A missing file is an empty optional, which differs from an empty file: that one gives a
        // present but empty SecretBytes.
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        return std::unexpected(file_error(FileStep::Read, errno, path));
    }
    Descriptor file(fd);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return std::unexpected(file_error(FileStep::Read, errno, path));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(file_error(FileStep::Read, 0, path, "not a regular file"));
    }
    SecretBytes content;
    // One byte beyond the limit is read so that the caller can recognise a file that is too large:
    // with a limit of 100, a result of 101 bytes means more than 100.
    const std::size_t wanted = limit + 1;
    // The reported size is only a hint for the allocation; the loop still reads to the end of the
    // file or the cap if the file changes meanwhile.
    content.reserve(std::min<std::size_t>(wanted, static_cast<std::size_t>(status.st_size) + 1));
    std::array<std::uint8_t, 16384> chunk{};
    while (content.size() < wanted) {
        const std::size_t room = std::min(chunk.size(), wanted - content.size());
        const ssize_t count = ::read(file.get(), chunk.data(), room);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            secure_wipe(chunk.data(), chunk.size());
            return std::unexpected(file_error(FileStep::Read, errno, path));
        }
        if (count == 0) {
            break;
        }
        content.append(std::span(chunk.data(), static_cast<std::size_t>(count)));
    }
    // The stack buffer held file contents, so it is wiped here as on the read error path.
    secure_wipe(chunk.data(), chunk.size());
    return std::optional(std::move(content));
}

Result<void, FileError> create_folders(const std::filesystem::path& folder) {
    std::filesystem::path built;
    for (const std::filesystem::path& part : folder) {
        built /= part;
        // EEXIST is also what a plain file gives. In the middle of the path the next mkdir then
        // fails; at the end the stat below finds that it is no folder.
        if (::mkdir(built.c_str(), folder_mode) == 0 || errno == EEXIST) {
            continue;
        }
        return std::unexpected(file_error(FileStep::CreateFolder, errno, folder));
    }
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return std::unexpected(file_error(FileStep::CreateFolder, errno, folder));
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::unexpected(file_error(FileStep::CreateFolder, ENOTDIR, folder));
    }
    return {};
}

Result<void, FileError> remove_file(const std::filesystem::path& path) {
    // A file that is already gone, or whose parent is no folder, counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        return std::unexpected(file_error(FileStep::Remove, errno, path));
    }
    return {};
}

} // namespace korvan::base
