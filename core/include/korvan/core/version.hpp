#pragma once

// Semantic Versioning 2.0.0 with a strict parser: nothing is trimmed, no leading "v", exactly
// three numeric components without leading zeros; build metadata is checked and then ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvan::core {

// Numeric (a number) or alphanumeric (text); a numeric one ranks below any alphanumeric one.
using PreReleaseId = std::variant<std::uint64_t, std::string>;

struct SemVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<PreReleaseId> pre_release; // empty for a release
    bool operator==(const SemVersion&) const = default;
};

std::optional<SemVersion> parse_semver(std::string_view text);

// True when both texts parse and `a` ranks below `b`; false when `b` is absent or either text is
// not a version.
bool version_is_older(std::string_view a, const std::optional<std::string>& b);

} // namespace korvan::core
