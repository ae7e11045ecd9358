/*
 * Turns the answer of a version check into an UpdateStatus variant, and reads from that variant
 * the link and the banner title to show. An error, a status word that isn't handled or a missing
 * version ends as Unknown. The link is handed out only after is_https_url() has accepted it, so a
 * status may hold a URL that download_url() refuses.
 */
#include <korvan/base/utf8.hpp>
#include <korvan/model/update_status.hpp>

#include <fmt/format.h>

namespace korvan::model {

UpdateStatus UpdateStatus::from_version_check(const std::expected<VersionInfo, CoreErr>& result) {
    if (!result) {
        return Unknown{};
    }
    const VersionInfo& info = *result;
    if (info.status == "ok") {
        return UpToDate{};
    }
    // The version is dereferenced below, so its presence is part of the condition:
    // "update_available" without latest_version runs on to Unknown.
    if (info.status == "update_available" && info.latest_version) {
        return Available{info.download_url, *info.latest_version};
    }
    if (info.status == "update_required" && info.min_version) {
        return Required{info.download_url, *info.min_version};
    }
    return Unknown{};
}

std::optional<std::string> UpdateStatus::download_url() const {
    const std::optional<std::string>* url = nullptr;
    if (const auto* available = get<Available>()) {
        url = &available->url;
    } else if (const auto* required = get<Required>()) {
        url = &required->url;
    }
    // The order matters: url is null for the other variants, and the optional must hold text
    // before it is dereferenced.
    if (url == nullptr || !url->has_value() || !is_https_url(**url)) {
        return std::nullopt;
    }
    return *url;
}

std::optional<std::string> update_banner_title(const UpdateStatus& status, Language language) {
    const auto* available = status.get<UpdateStatus::Available>();
    if (available == nullptr) {
        return std::nullopt;
    }
    return language == Language::En ? fmt::format("Update Available: {}", available->version)
                                    : fmt::format("Có bản cập nhật: {}", available->version);
}

bool is_https_url(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    // The bare 8-byte scheme is refused too; at least one byte must follow it.
    if (text.size() <= scheme.size()) {
        return false;
    }
    for (std::size_t index = 0; index < scheme.size(); ++index) {
        char byte = text[index];
        if (byte >= 'A' && byte <= 'Z') {
            byte = static_cast<char>(byte - 'A' + 'a');
        }
        if (byte != scheme[index]) {
            return false;
        }
    }
    for (std::size_t offset = 0; offset < text.size();) {
        const auto decoded = base::decode_utf8_at(text, offset);
        // A byte that starts no well-formed character is no part of an address to open.
        if (!decoded.valid || base::is_control(decoded.code_point) ||
            base::is_white_space(decoded.code_point)) {
            return false;
        }
        offset += decoded.length;
    }
    return true;
}

} // namespace korvan::model
