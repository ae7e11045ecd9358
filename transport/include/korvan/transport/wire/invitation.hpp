#pragma once

// Enrollment invitation links: "zarn://enroll/" and the invitation as JSON in base64url without
// padding. Everything the first connect by invitation relies on is checked here, before any
// network traffic: the format version, the expiry, that the daemon key matches its fingerprint,
// that the secret is a 32-byte key, and the bootstrap relay routes.

#include <korvan/base/json.hpp>
#include <korvan/base/secret.hpp>
#include <korvan/transport/wire/errors.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::transport {

inline constexpr std::string_view enrollment_uri_prefix = "zarn://enroll/";
inline constexpr std::size_t max_enrollment_payload = 16384;
inline constexpr std::size_t max_bootstrap_routes = 2;

struct EnrollmentRelayAccess {
    // A relay route URL; it must also be among the invitation's route hints.
    std::string route;
    // The daemon's relay slot on that route.
    std::string slot;
    // The relay credential for that route.
    base::SecretString ticket;
};

// Texts as they were read. The secret stays in its text form; the connect decodes it again
// (`decode_invitation_secret`).
struct EnrollmentInvitation {
    std::uint32_t version = 0;
    std::string id;
    base::SecretString secret;
    std::string daemon_public_key;
    std::string daemon_fingerprint;
    std::string daemon_name;
    std::uint64_t expires_at_unix = 0;
    std::vector<std::string> route_hints;
    std::vector<EnrollmentRelayAccess> relay_access;
    // The Mac's approval flag, carried as read.
    bool approval_required = false;
};

// Reads and checks an invitation link whose surrounding white space the caller has removed. The
// link text holds the secret: the caller wipes it afterwards.
std::expected<EnrollmentInvitation, IdentityError> parse_enrollment_uri(std::string_view text);
// The same against a given wall-clock time.
std::expected<EnrollmentInvitation, IdentityError>
parse_enrollment_uri(std::string_view text, std::chrono::system_clock::time_point now);

// At most two bootstrap routes, each a valid URL with a relay scheme, unique and present among
// the hints by its serialized form, with a valid slot and ticket.
std::expected<void, IdentityError>
check_bootstrap_routes(std::span<const std::string> route_hints,
                       std::span<const EnrollmentRelayAccess> relay_access);

} // namespace korvan::transport

namespace korvan::base::json {

template <>
struct Record<transport::EnrollmentRelayAccess> {
    using R = transport::EnrollmentRelayAccess;
    static constexpr std::string_view name = "EnrollmentRelayAccess";
    static constexpr auto fields =
        std::tuple{field("route", &R::route), field("slot", &R::slot), field("ticket", &R::ticket)};
};

template <>
struct Record<transport::EnrollmentInvitation> {
    using R = transport::EnrollmentInvitation;
    static constexpr std::string_view name = "EnrollmentInvitation";
    static constexpr auto fields = std::tuple{
        field("version", &R::version),
        field("id", &R::id),
        field("secret", &R::secret),
        field("daemon_public_key", &R::daemon_public_key),
        field("daemon_fingerprint", &R::daemon_fingerprint),
        field("daemon_name", &R::daemon_name),
        field("expires_at_unix", &R::expires_at_unix),
        field("route_hints", &R::route_hints),
        field("relay_access", &R::relay_access, defaulted),
        field("approval_required", &R::approval_required),
    };
};

} // namespace korvan::base::json
