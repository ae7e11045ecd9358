#pragma once

// Where a local shell is and on which git branch: the working directory that the shell's prompt
// hook reports (OSC 7), shortened under the home folder for display, and the branch of the
// repository that holds it.

#include <cstdint>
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

// One per caller: path text exactly as passed -> the last lookup for it.
using BranchCache = std::unordered_map<std::string, BranchCacheEntry>;

// The branch of the repository holding `path` (its name, or the first 7 hexadecimal digits of a
// detached head), reusing a lookup younger than 2 seconds. The path comes from program output,
// so only an absolute local path is looked at, only folders and regular files are opened, and
// reads and the walk up the folders are bounded: nothing here can block or flood the caller.
std::optional<std::string> git_branch(BranchCache& cache, std::string_view path,
                                      std::uint64_t now_ms);

} // namespace korvan::app
