#include "shell_rc.hpp"

#include <korvan/os/environment.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace korvan::app {

namespace {

// Reports the working directory before every prompt as OSC 7 (file://host/path, ESC \). Every
// byte of the path outside A-Z a-z 0-9 / . _ ~ - is percent-encoded, so a folder named "50%41"
// comes back as itself; $? is kept for the prompt after it. An existing PROMPT_COMMAND, string
// or array, runs after the hook.
constexpr std::string_view working_directory_hook = R"rc(__korvan_osc7() {
    local status=$? LC_ALL=C path=$PWD encoded= char index
    for ((index = 0; index < ${#path}; index++)); do
        char=${path:index:1}
        case $char in
        [A-Za-z0-9/._~-]) encoded+=$char ;;
        *) printf -v char '%%%02X' "'$char"; encoded+=$char ;;
        esac
    done
    printf '\033]7;file://%s%s\033\\' "${HOSTNAME:-}" "$encoded"
    return $status
}
if [[ "$(declare -p PROMPT_COMMAND 2>/dev/null)" == "declare -a"* ]]; then
    PROMPT_COMMAND=(__korvan_osc7 "${PROMPT_COMMAND[@]}")
else
    PROMPT_COMMAND="__korvan_osc7${PROMPT_COMMAND:+; $PROMPT_COMMAND}"
fi
)rc";

constexpr std::string_view interactive_start = R"rc(# Start-up file of Korvan's local shells.
if [ -r ~/.bashrc ]; then . ~/.bashrc; fi
)rc";

constexpr std::string_view self_test_start = R"rc(# Start-up file of Korvan's self-tests.
unset HISTFILE
PS1='PS \w> '
)rc";

const char* file_name(ShellRc kind) {
    return kind == ShellRc::interactive ? "shell.bashrc" : "self-test.bashrc";
}

vt::TerminalError system_error(std::string what) {
    return vt::TerminalError{fmt::format("{}: {}", what, std::strerror(errno)), {}, {}};
}

struct Folder {
    std::string path;
    int fd = -1;
};

// The folder for the start-up files, which must be this user's own and closed to everyone
// else: bash runs what it finds there.
std::expected<Folder, vt::TerminalError> open_private_folder() {
    std::string path;
    auto runtime = os::env_var("XDG_RUNTIME_DIR");
    if (runtime && runtime->starts_with('/')) {
        path = *runtime + "/korvan";
    } else {
        path = fmt::format("/tmp/korvan-{}", ::geteuid());
    }
    if (::mkdir(path.c_str(), 0700) < 0 && errno != EEXIST) {
        return std::unexpected(system_error(fmt::format("mkdir {}", path)));
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(system_error(fmt::format("open {}", path)));
    }
    struct stat info {};
    bool private_folder = ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
                          ((info.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
    if (!private_folder) {
        ::close(fd);
        return std::unexpected(vt::TerminalError{
            fmt::format("{} is not a private folder of this user", path), {}, {}});
    }
    return Folder{path, fd};
}

// Writes the file under a temporary name and renames it into place, so a shell starting in
// another process never reads half a file.
std::expected<void, vt::TerminalError> write_file(const Folder& folder, const std::string& name,
                                                  std::string_view text) {
    std::string temporary = fmt::format(".{}.{}", name, ::getpid());
    ::unlinkat(folder.fd, temporary.c_str(), 0);
    int fd = ::openat(folder.fd, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(system_error(fmt::format("create {}/{}", folder.path, temporary)));
    }
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            auto error = system_error(fmt::format("write {}/{}", folder.path, temporary));
            ::close(fd);
            ::unlinkat(folder.fd, temporary.c_str(), 0);
            return std::unexpected(error);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
    if (::renameat(folder.fd, temporary.c_str(), folder.fd, name.c_str()) < 0) {
        auto error = system_error(fmt::format("rename {}/{}", folder.path, name));
        ::unlinkat(folder.fd, temporary.c_str(), 0);
        return std::unexpected(error);
    }
    return {};
}

} // namespace

std::string shell_rc_text(ShellRc kind) {
    std::string text(kind == ShellRc::interactive ? interactive_start : self_test_start);
    text += working_directory_hook;
    return text;
}

std::expected<std::string, vt::TerminalError> shell_rc_path(ShellRc kind) {
    // Written for every shell, so a file removed by a cleaner of temporary folders comes back;
    // the lock keeps two panes opening at once from sharing a temporary name.
    static std::mutex lock;
    std::lock_guard guard(lock);
    auto folder = open_private_folder();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    auto result = write_file(*folder, file_name(kind), shell_rc_text(kind));
    ::close(folder->fd);
    if (!result) {
        return std::unexpected(result.error());
    }
    return fmt::format("{}/{}", folder->path, file_name(kind));
}

} // namespace korvan::app
