#include <korvan/app/cwd.hpp>
#include <korvan/base/hex.hpp>
#include <korvan/base/url.hpp>
#include <korvan/base/utf8.hpp>

#include <utf8proc.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvan::app {

namespace {

// A lookup is reused for less than this, so a checkout shows at the next render after it.
constexpr std::uint64_t branch_cache_ms = 2000;

// No ".git" file or HEAD is longer than a path and a short prefix; PATH_MAX is 4096.
constexpr std::size_t git_file_limit = 8192;

// Folders looked at from the path upwards.
constexpr int git_walk_depth = 64;

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string with_backslashes(std::string text) {
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

bool starts_with_drive(std::string_view text) {
    return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

// One character of a UTF-8 text: its code point and its length in bytes. A byte that starts no
// valid sequence stands for itself (code point -1 never matches a valid one).
struct Character {
    utf8proc_int32_t code_point;
    std::size_t length;
    unsigned char byte;
};

Character next_character(std::string_view text, std::size_t at) {
    utf8proc_int32_t code_point = -1;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                   static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
    if (length <= 0) {
        return {-1, 1, static_cast<unsigned char>(text[at])};
    }
    return {code_point, static_cast<std::size_t>(length), 0};
}

// The full lower-case mapping of one character. U+0130 is the only character whose
// unconditional full mapping differs from the simple one.
std::vector<utf8proc_int32_t> full_lower(utf8proc_int32_t code_point) {
    if (code_point == 0x130) {
        return {0x69, 0x307};
    }
    return {utf8proc_tolower(code_point)};
}

bool same_character(const Character& left, const Character& right, bool fold_case) {
    if (left.code_point < 0 || right.code_point < 0) {
        return left.code_point == right.code_point && left.byte == right.byte;
    }
    if (!fold_case) {
        return left.code_point == right.code_point;
    }
    return full_lower(left.code_point) == full_lower(right.code_point);
}

// A folder or file may be looked at only when it is an absolute local path: no network path
// ("//server/share", or a Windows form) and nothing a NUL would cut short.
bool is_local_absolute(std::string_view path) {
    return path.starts_with('/') && !path.starts_with("//") &&
           path.find('\0') == std::string_view::npos;
}

std::string join(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    if (!joined.ends_with('/')) {
        joined += '/';
    }
    joined += name;
    return joined;
}

// The folder above `folder`, or none above the root.
std::optional<std::string> parent_folder(std::string_view folder) {
    while (folder.size() > 1 && folder.ends_with('/')) {
        folder.remove_suffix(1);
    }
    std::size_t slash = folder.rfind('/');
    if (folder == "/" || slash == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view parent = folder.substr(0, slash);
    while (parent.size() > 1 && parent.ends_with('/')) {
        parent.remove_suffix(1);
    }
    return std::string(parent.empty() ? "/" : parent);
}

enum class Kind { missing, folder, file, other };

Kind kind_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) < 0) {
        return Kind::missing;
    }
    if (S_ISDIR(info.st_mode)) {
        return Kind::folder;
    }
    return S_ISREG(info.st_mode) ? Kind::file : Kind::other;
}

// A small regular file as UTF-8 text. The open cannot wait (O_NONBLOCK) and the type is checked
// again on the open descriptor, so a FIFO or device swapped in after the stat is refused too.
std::optional<std::string> read_small_text_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) <= git_file_limit) {
        std::string bytes(git_file_limit + 1, '\0');
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            filled += static_cast<std::size_t>(count);
        }
        bytes.resize(filled);
        if (filled <= git_file_limit && base::is_valid_utf8(bytes)) {
            text = std::move(bytes);
        }
    }
    ::close(fd);
    return text;
}

// The value of the first "gitdir:" line of a ".git" file.
std::optional<std::string> gitdir_line(std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("gitdir:")) {
            return std::string(base::trim_white_space(line.substr(7)));
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

enum class Walk { found, not_here, give_up };

// Where folder F's repository keeps HEAD, when F holds a ".git" folder or a ".git" file.
Walk head_file_of(const std::string& folder, std::string& head) {
    std::string dot_git = join(folder, ".git");
    switch (kind_of(dot_git)) {
    case Kind::folder:
        head = join(dot_git, "HEAD");
        return Walk::found;
    case Kind::file: {
        auto text = read_small_text_file(dot_git);
        auto gitdir = text ? gitdir_line(*text) : std::nullopt;
        if (!gitdir) {
            return Walk::not_here;
        }
        std::string repository = gitdir->starts_with('/') ? *gitdir : join(folder, *gitdir);
        if (!is_local_absolute(repository)) {
            return Walk::give_up;
        }
        head = join(repository, "HEAD");
        return Walk::found;
    }
    case Kind::missing:
    case Kind::other: // a FIFO, device or socket named ".git" is never opened
        break;
    }
    return Walk::not_here;
}

std::optional<std::string> branch_from_head(std::string_view head) {
    head = base::trim_white_space(head);
    if (head.starts_with("ref:")) {
        std::string_view reference = base::trim_white_space(head.substr(4));
        constexpr std::string_view heads = "refs/heads/";
        if (!reference.starts_with(heads)) {
            return std::nullopt;
        }
        return std::string(reference.substr(heads.size()));
    }
    bool hexadecimal =
        std::all_of(head.begin(), head.end(), [](char c) { return base::hex_digit_value(c) >= 0; });
    if ((head.size() == 40 || head.size() == 64) && hexadecimal) {
        return std::string(head.substr(0, 7));
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> look_up_branch(std::string_view path) {
    if (!is_local_absolute(path)) {
        return std::nullopt;
    }
    std::optional<std::string> folder{std::string(path)};
    std::string head;
    for (int depth = 0; folder && depth < git_walk_depth; ++depth) {
        Walk step = head_file_of(*folder, head);
        if (step == Walk::give_up) {
            return std::nullopt;
        }
        if (step == Walk::found) {
            auto text = read_small_text_file(head);
            return text ? branch_from_head(*text) : std::nullopt;
        }
        folder = parent_folder(*folder);
    }
    return std::nullopt;
}

std::optional<std::string> cwd_from_osc7(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (!url.starts_with(scheme)) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(scheme.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    std::string path = base::to_valid_utf8(base::percent_decode(rest.substr(slash)));
    if (path.size() >= 3 && is_ascii_letter(path[1]) && path[2] == ':' &&
        (path.size() == 3 || path[3] == '/')) {
        std::string drive = with_backslashes(path.substr(1));
        return path.size() == 3 ? drive + "\\" : drive;
    }
    if (path.starts_with("///")) {
        return with_backslashes(path.substr(1));
    }
    return path;
}

std::optional<DisplayPath> display_path(const std::optional<std::string>& path,
                                        const std::optional<std::string>& given,
                                        const std::optional<std::string>& home) {
    if (given) {
        return DisplayPath{*given, false};
    }
    if (!path) {
        return std::nullopt;
    }
    DisplayPath unchanged{*path, true};
    if (!home || home->empty()) {
        return unchanged;
    }
    std::string_view folder = *home;
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) {
        folder.remove_suffix(1);
    }
    if (folder.empty()) {
        return unchanged;
    }
    bool fold_case = starts_with_drive(*path) && starts_with_drive(folder);
    std::size_t at = 0;
    for (std::size_t home_at = 0; home_at < folder.size();) {
        if (at >= path->size()) {
            return unchanged;
        }
        Character home_character = next_character(folder, home_at);
        Character path_character = next_character(*path, at);
        if (!same_character(home_character, path_character, fold_case)) {
            return unchanged;
        }
        home_at += home_character.length;
        at += path_character.length;
    }
    if (at == path->size()) {
        return DisplayPath{"~", true};
    }
    if ((*path)[at] == '/' || (*path)[at] == '\\') {
        return DisplayPath{"~" + path->substr(at), true};
    }
    return unchanged;
}

BranchCache::BranchCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

const BranchCacheEntry* BranchCache::find(std::string_view path) {
    const auto found = index_.find(std::string(path));
    if (found == index_.end()) {
        return nullptr;
    }
    entries_.splice(entries_.begin(), entries_, found->second);
    return &found->second->second;
}

void BranchCache::store(std::string_view path, BranchCacheEntry entry) {
    std::string key(path);
    if (const auto found = index_.find(key); found != index_.end()) {
        found->second->second = std::move(entry);
        entries_.splice(entries_.begin(), entries_, found->second);
        return;
    }
    entries_.emplace_front(key, std::move(entry));
    index_.emplace(std::move(key), entries_.begin());
    if (entries_.size() > capacity_) {
        index_.erase(entries_.back().first);
        entries_.pop_back();
    }
}

CachedBranch cached_branch(BranchCache& cache, std::string_view path, std::uint64_t now_ms) {
    const BranchCacheEntry* found = cache.find(path);
    if (found == nullptr) {
        return {};
    }
    // A clock that went backwards counts as no time at all.
    const std::uint64_t elapsed = now_ms >= found->checked_ms ? now_ms - found->checked_ms : 0;
    return {found->branch, elapsed >= branch_cache_ms};
}

std::optional<std::string> git_branch(BranchCache& cache, std::string_view path,
                                      std::uint64_t now_ms) {
    CachedBranch cached = cached_branch(cache, path, now_ms);
    if (!cached.due) {
        return cached.branch;
    }
    std::optional<std::string> branch = look_up_branch(path);
    cache.store(path, BranchCacheEntry{now_ms, branch});
    return branch;
}

} // namespace korvan::app
