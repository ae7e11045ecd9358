/*
 * Turns the text of an enrollment URI into an EnrollmentInvitation, or into the IdentityError of
 * the first check that fails. The checks run from the outside in: prefix, size, base64, JSON,
 * version, expiry, daemon key, secret and relay routes, and the later ones read what the earlier
 * ones decoded. The one-argument overload supplies the system clock and leaves the rest to the
 * other. check_bootstrap_routes needs only the route hints and relay entries, and no state is kept
 * between calls.
 */
#include <korvan/base/base64.hpp>
#include <korvan/base/url.hpp>
#include <korvan/transport/wire/invitation.hpp>
#include <korvan/transport/wire/keys.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace korvan::transport {

namespace {

std::unexpected<IdentityError> invalid(std::string text) {
    return std::unexpected(IdentityError{IdentityError::Invalid{std::move(text)}});
}

// Compared as whole names, so a plain "wss" or "https" route is refused here even when the route
// hints list it.
constexpr std::array<std::string_view, 4> relay_schemes = {"relay+ws", "relay+wss", "relay+https",
                                                           "relay+do"};

// 1 to 256 bytes, none of them a control character or a space; bytes from 0x80 up pass.
bool valid_slot(std::string_view slot) {
    return !slot.empty() && slot.size() <= 256 && std::ranges::none_of(slot, [](char c) {
        // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20; the
        // cast lets it pass.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

// 1 to 4096 visible ASCII bytes.
bool valid_ticket(std::string_view ticket) {
    return !ticket.empty() && ticket.size() <= 4096 && std::ranges::all_of(ticket, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x21 && byte <= 0x7E;
    });
}

} // namespace

// An empty relay_access passes whatever the hints hold. Otherwise the first bad entry ends the
// check.
std::expected<void, IdentityError>
check_bootstrap_routes(std::span<const std::string> route_hints,
                       std::span<const EnrollmentRelayAccess> relay_access) {
    if (relay_access.size() > max_bootstrap_routes) {
        return invalid(fmt::format("an invitation can bootstrap at most {} relay routes",
                                   max_bootstrap_routes));
    }
    // Holds the parsed form of the routes, so two spellings that parse to the same href count as
    // duplicates.
    std::unordered_set<std::string> seen;
    for (const EnrollmentRelayAccess& access : relay_access) {
        const auto route = base::Url::parse(access.route);
        if (!route) {
            return invalid("relay bootstrap route is invalid");
        }
        if (!seen.insert(route->href()).second) {
            return invalid("relay bootstrap routes must be unique");
        }
        // Both sides are compared by href, so a hint may be spelled differently from the route. A
        // hint that does not parse matches nothing and is no error in itself.
        const bool hinted = std::ranges::any_of(route_hints, [&](const std::string& hint) {
            const auto parsed = base::Url::parse(hint);
            return parsed && parsed->href() == route->href();
        });
        if (!hinted) {
            return invalid("relay bootstrap route is not present in invitation route hints");
        }
        if (std::ranges::find(relay_schemes, route->scheme()) == relay_schemes.end()) {
            return invalid("relay bootstrap route does not use a relay scheme");
        }
        if (!valid_slot(access.slot)) {
            return invalid("relay bootstrap slot is invalid");
        }
        if (!valid_ticket(access.ticket.view())) {
            return invalid("relay bootstrap ticket is invalid");
        }
    }
    return {};
}

std::expected<EnrollmentInvitation, IdentityError>
parse_enrollment_uri(std::string_view text, std::chrono::system_clock::time_point now) {
    if (!text.starts_with(enrollment_uri_prefix)) {
        return invalid("enrollment URI has the wrong scheme");
    }
    const std::string_view payload = text.substr(enrollment_uri_prefix.size());
    // Measured on the encoded text, so an oversized payload is refused before anything is decoded.
    if (payload.size() > max_enrollment_payload) {
        return invalid("enrollment URI is too large");
    }
    // The decoded JSON holds the secret and the relay tickets.
    auto decoded = base::base64_decode_secret(payload, base::base64_url_unpadded);
    if (!decoded) {
        return std::unexpected(IdentityError{IdentityError::Base64{decoded.error()}});
    }
    auto invitation = base::json::from_text<EnrollmentInvitation>(
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    if (!invitation) {
        return std::unexpected(IdentityError{IdentityError::Json{std::move(invitation).error()}});
    }
    // Runs after the whole JSON has been read, so an invitation of another version whose fields do
    // not parse reports a Json error instead of this one.
    if (invitation->version != 1) {
        return invalid(fmt::format("invitation version {} is unsupported", invitation->version));
    }
    const auto since_epoch = now.time_since_epoch();
    // A negative count must stop here: the unsigned cast below would turn -1 second into 2^64 - 1
    // and report the invitation as expired.
    if (since_epoch.count() < 0) {
        return invalid("system clock is before Unix epoch: second time provided was later than "
                       "self");
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // The expiry second itself is already too late. With expires_at_unix at 1000, a clock at 999.9
    // s truncates to 999 and passes, and one at 1000.0 s is expired.
    if (static_cast<std::uint64_t>(seconds) >= invitation->expires_at_unix) {
        return std::unexpected(IdentityError{IdentityError::InvitationExpired{invitation->id}});
    }
    const auto daemon_key = decode_key32(invitation->daemon_public_key);
    if (!daemon_key) {
        return std::unexpected(daemon_key.error());
    }
    if (key_fingerprint(*daemon_key) != invitation->daemon_fingerprint) {
        return invalid("invitation daemon key does not match its fingerprint");
    }
    // Only proves that the secret decodes to 32 bytes. The decoded copy ends with this statement,
    // and the returned invitation keeps the text form.
    if (auto secret = decode_invitation_secret(invitation->secret.view()); !secret) {
        return std::unexpected(secret.error());
    }
    KORVAN_TRY(check_bootstrap_routes(invitation->route_hints, invitation->relay_access));
    return std::move(*invitation);
}

std::expected<EnrollmentInvitation, IdentityError> parse_enrollment_uri(std::string_view text) {
    return parse_enrollment_uri(text, std::chrono::system_clock::now());
}

} // namespace korvan::transport
