/*
 * Parses semantic versions and decides whether one ranks below another. parse_semver splits the
 * text into three numbers and a list of pre-release identifiers, and version_is_older compares two
 * such results from the most significant part down. Parsing is strict: one bad piece rejects the
 * whole text, and the comparison then answers false.
 */
#include <korvan/core/version.hpp>

#include <algorithm>
#include <charconv>

namespace korvan::core {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_text(std::string_view text) {
    // Refusing empty text is what rejects "1.0.0-", "1.0.0+" and doubled dots such as
    // "1.0.0-a..b".
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Digits only, no leading zero unless the text is "0", at most 18446744073709551615.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit) ||
        (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // from_chars reports overflow as an error, so 18446744073709551616 is rejected and does not
    // wrap to 0.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (true) {
        const std::size_t at = text.find(separator);
        // Empty pieces are kept so that callers can reject them: "1.2." gives "1", "2" and "", and
        // empty text gives one empty piece. The pieces are views into the caller's text.
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(at + 1);
    }
}

// -1, 0 or 1 as a ranks below, equal to or above b.
int compare(const PreReleaseId& a, const PreReleaseId& b) {
    const auto* a_number = std::get_if<std::uint64_t>(&a);
    const auto* b_number = std::get_if<std::uint64_t>(&b);
    if (a_number != nullptr && b_number != nullptr) {
        return *a_number < *b_number ? -1 : (*a_number > *b_number ? 1 : 0);
    }
    // A numeric identifier ranks below a textual one whatever its value, so 999 comes before
    // "alpha".
    if (a_number != nullptr) {
        return -1;
    }
    if (b_number != nullptr) {
        return 1;
    }
    // Text is compared byte by byte, so upper case ranks before lower case: "Beta" is below
    // "alpha". The result is reduced to its sign because compare may return other magnitudes.
    const int order = std::get<std::string>(a).compare(std::get<std::string>(b));
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

} // namespace

std::optional<SemVersion> parse_semver(std::string_view text) {
    // Build metadata must be cut off before the search for '-', since it may contain hyphens:
    // "1.0.0+a-b" has no pre-release. It is checked but not stored, so it has no effect on
    // ordering.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        for (std::string_view piece : split(text.substr(plus + 1), '.')) {
            if (!is_identifier_text(piece)) {
                return std::nullopt;
            }
        }
        text = text.substr(0, plus);
    }

    std::string_view core = text;
    std::optional<std::string_view> pre_release;
    // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-x-y" has
    // the single identifier "x-y".
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        pre_release = text.substr(dash + 1);
    }

    const std::vector<std::string_view> components = split(core, '.');
    if (components.size() != 3) {
        return std::nullopt;
    }
    SemVersion version;
    std::uint64_t* targets[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < components.size(); ++i) {
        const auto number = parse_number(components[i]);
        if (!number) {
            return std::nullopt;
        }
        *targets[i] = *number;
    }

    if (pre_release) {
        for (std::string_view identifier : split(*pre_release, '.')) {
            if (!is_identifier_text(identifier)) {
                return std::nullopt;
            }
            // Digits alone are stored as a number so that they compare by value. This also applies
            // the leading zero rule: "rc.01" is rejected, while "0a" is ordinary text.
            if (std::all_of(identifier.begin(), identifier.end(), is_digit)) {
                const auto number = parse_number(identifier);
                if (!number) {
                    return std::nullopt;
                }
                version.pre_release.emplace_back(*number);
            } else {
                version.pre_release.emplace_back(std::string(identifier));
            }
        }
    }
    return version;
}

bool version_is_older(std::string_view a, const std::optional<std::string>& b) {
    // A missing or unparsable version gives false, so false does not prove that a is equal or
    // newer.
    if (!b) {
        return false;
    }
    const auto left = parse_semver(a);
    const auto right = parse_semver(*b);
    if (!left || !right) {
        return false;
    }
    if (left->major != right->major) {
        return left->major < right->major;
    }
    if (left->minor != right->minor) {
        return left->minor < right->minor;
    }
    if (left->patch != right->patch) {
        return left->patch < right->patch;
    }
    // The numbers are equal from here on. A version without a pre-release is the highest of its
    // number, so it can't be older; with the next test, 1.0.0-rc.1 is older than 1.0.0.
    if (left->pre_release.empty()) {
        return false;
    }
    if (right->pre_release.empty()) {
        return true;
    }
    const std::size_t shared = std::min(left->pre_release.size(), right->pre_release.size());
    for (std::size_t i = 0; i < shared; ++i) {
        // The first difference decides. For rc.2 and rc.10 the text matches and 2 < 10 makes the
        // first older, where a text comparison would say the opposite.
        if (const int order = compare(left->pre_release[i], right->pre_release[i]); order != 0) {
            return order < 0;
        }
    }
    // When the shared identifiers match, the shorter list ranks lower: "alpha" is older than
    // "alpha.1". Equal lengths mean equal rank, so the result is false.
    return left->pre_release.size() < right->pre_release.size();
}

} // namespace korvan::core
