#pragma once

// What the update parts of the UI show, read from the core's `version.check` reply, and the
// check a web address passes before the system is asked to open it.

#include <korvan/model/core_api.hpp>
#include <korvan/model/ui_text.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvan::model {

struct UpdateStatus {
    struct UpToDate {
        bool operator==(const UpToDate&) const = default;
    };
    struct Available {
        std::optional<std::string> url;
        std::string version;
        bool operator==(const Available&) const = default;
    };
    struct Required {
        std::optional<std::string> url;
        std::string version;
        bool operator==(const Required&) const = default;
    };
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };

    UpdateStatus(UpToDate value) : value(value) {}
    UpdateStatus(Available value) : value(std::move(value)) {}
    UpdateStatus(Required value) : value(std::move(value)) {}
    UpdateStatus(Unknown value) : value(value) {}

    // Any core error gives `Unknown`; status texts are compared exactly.
    static UpdateStatus from_version_check(const std::expected<VersionInfo, CoreErr>& result);
    // The address of an `Available` or `Required` status when it passes `is_https_url`.
    std::optional<std::string> download_url() const;

    template <class Variant>
    const Variant* get() const {
        return std::get_if<Variant>(&value);
    }
    bool operator==(const UpdateStatus&) const = default;

    std::variant<UpToDate, Available, Required, Unknown> value;
};

// "Update Available: <version>" for `Available`; none for every other status.
std::optional<std::string> update_banner_title(const UpdateStatus& status, Language language);

// True for valid UTF-8 longer than 8 bytes that starts with "https://" in any letter case (a
// character starting right after it) and holds no control character and no white space.
bool is_https_url(std::string_view text);

} // namespace korvan::model
