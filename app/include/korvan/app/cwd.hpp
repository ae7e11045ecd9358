#pragma once

// Where a local shell is and on which git branch: the working directory that the shell's prompt
// hook reports (OSC 7), shortened under the home folder for display, and the branch of the
// repository that holds it.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvan::app {

// The path a "file://" URL names: any host is accepted and skipped, the path is percent-decoded
// byte by byte (invalid UTF-8 becomes U+FFFD). Drive paths ("/C:/x") come back in Windows form
// ("C:\x"), "///srv/share" as "\\srv\share"; any other path keeps its forward slashes.
std::optional<std::string> cwd_from_osc7(std::string_view url);

struct DisplayPath {
    std::string text;
    bool from_path = false; // the text was derived from the path, not given

    friend bool operator==(const DisplayPath&, const DisplayPath&) = default;
};

// A given text wins; else the path with the home folder shortened to "~" ("~/src", "~\src", or
// "~" alone). Drive paths compare by Unicode lower case, everything else exactly.
std::optional<DisplayPath> display_path(const std::optional<std::string>& path,
                                        const std::optional<std::string>& given,
                                        const std::optional<std::string>& home);

struct BranchCacheEntry {
    std::uint64_t checked_ms = 0; // monotonic milliseconds of the lookup
    std::optional<std::string> branch;
};

// One per caller: path text exactly as passed -> the last lookup for it. Paths come from program
// output, so only the most recently used ones are kept.
class BranchCache {
public:
    static constexpr std::size_t default_capacity = 64;

    explicit BranchCache(std::size_t capacity = default_capacity);

    // The entry for exactly this path text, which becomes the most recently used; none when the
    // path has no entry.
    const BranchCacheEntry* find(std::string_view path);
    // Replaces the path's entry; past the capacity the least recently used entry goes.
    void store(std::string_view path, BranchCacheEntry entry);
    std::size_t size() const { return index_.size(); }

private:
    using Entries = std::list<std::pair<std::string, BranchCacheEntry>>; // most recent first

    std::size_t capacity_;
    Entries entries_;
    std::unordered_map<std::string, Entries::iterator> index_;
};

// The branch of the repository holding `path` (its name, or the first 7 hexadecimal digits of a
// detached head), found by walking up the folders from it. The path comes from program output,
// so only an absolute local path is looked at, only folders and regular files are opened, and
// reads and the walk up the folders are bounded. The file system may still be slow (a network
// or automounted folder): run it off the UI thread.
std::optional<std::string> look_up_branch(std::string_view path);

// The same through the cache: a lookup younger than 2 seconds is reused. Blocks while it walks.
std::optional<std::string> git_branch(BranchCache& cache, std::string_view path,
                                      std::uint64_t now_ms);

// What the cache knows of `path` without touching the file system: the last branch found, and
// whether a new lookup is due (none yet, or the last is 2 seconds old or more).
struct CachedBranch {
    std::optional<std::string> branch;
    bool due = true;
};
CachedBranch cached_branch(BranchCache& cache, std::string_view path, std::uint64_t now_ms);

} // namespace korvan::app
