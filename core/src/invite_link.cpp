/*
 * Parses an enrollment invite link into the route, slot and daemon fingerprint it carries. The
 * text after the prefix is decoded from base64 to JSON, and each later check relies on the earlier
 * ones having passed. Every refusal gives the same empty result, without a reason.
 */
#include "records.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/core/invite.hpp>

#include <algorithm>
#include <array>

namespace korvan::core {

namespace {

constexpr std::array<std::string_view, 4> relay_schemes = {"relay+ws", "relay+wss", "relay+https",
                                                           "relay+do"};
constexpr std::size_t slot_limit = 256;

bool is_relay_route(std::string_view route) {
    const std::size_t separator = route.find("://");
    if (separator == std::string_view::npos) {
        return false;
    }
    const std::string_view scheme = route.substr(0, separator);
    return std::find(relay_schemes.begin(), relay_schemes.end(), scheme) != relay_schemes.end();
}

// 1 to 256 bytes, no space and no control character; bytes from 128 up are allowed.
bool is_usable_slot(std::string_view slot) {
    if (slot.empty() || slot.size() > slot_limit) {
        return false;
    }
    return std::all_of(slot.begin(), slot.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 33 && byte != 127;
    });
}

} // namespace

std::optional<EnrollmentInvite> parse_enrollment_invite(std::string_view link) {
    if (!link.starts_with(invite_prefix)) {
        return std::nullopt;
    }
    const auto decoded =
        base::base64_decode_secret(link.substr(invite_prefix.size()), base::base64_url_unpadded);
    if (!decoded) {
        return std::nullopt;
    }
    const auto view = base::json::from_text<detail::InviteView>(
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    if (!view || view->version != 1) {
        return std::nullopt;
    }
    const auto key = base::base64_decode(view->daemon_public_key, base::base64_url_unpadded);
    // 32 bytes take 43 unpadded base64 characters. The size must be settled before the copy below,
    // which writes as many bytes as the key has.
    if (!key || key->size() != 32) {
        return std::nullopt;
    }
    PublicKey daemon_key{};
    std::copy(key->begin(), key->end(), daemon_key.begin());
    // The fingerprint is computed again from the key, so a link whose two fields disagree is
    // refused. The emptiness test has to come before front() is called.
    if (view->daemon_fingerprint != daemon_key_fingerprint(daemon_key) ||
        view->relay_access.empty()) {
        return std::nullopt;
    }
    // Only the first relay entry is used; further ones are neither checked nor returned.
    const detail::RelayAccessView& first = view->relay_access.front();
    if (!is_relay_route(first.route) || !is_usable_slot(first.slot)) {
        return std::nullopt;
    }
    return EnrollmentInvite{first.route, first.slot, view->daemon_fingerprint};
}

} // namespace korvan::core
