// The core's enrollment-invite reader and sealed-invite opener under untrusted text. Each input is
// read as an invitation link (and, unless it is one, as the JSON inside one), as sealed text (and
// as the bytes of a sealed blob, so the checks behind the base64 layer are reached), and, as the
// body of a link, sealed and opened again: the opener must give back exactly what was sealed
// when it is UTF-8, and refuse it otherwise.

#include <korvan/base/base64.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/core/device_key.hpp>
#include <korvan/core/invite.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

namespace {

namespace base = korvan::base;
namespace core = korvan::core;

constexpr std::string_view pairing_id = "pairing-1";

base::SecretBytes fixed_secret(std::uint8_t fill) {
    base::SecretBytes secret(32);
    for (std::size_t i = 0; i < secret.size(); ++i) {
        secret[i] = static_cast<std::uint8_t>(fill + i);
    }
    return secret;
}

void read_link(std::string_view link) {
    if (const auto invite = core::parse_enrollment_invite(link)) {
        if (invite->route.empty() || invite->slot.empty() || invite->daemon_fingerprint.empty()) {
            std::abort(); // an accepted invitation always names a route, a slot and a daemon
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The seed sealed.txt is sealed for this device key and the pairing id above.
    static const base::SecretBytes device = fixed_secret(1);
    static const core::PublicKey requester = core::device_public_key(device);
    static const base::SecretBytes ephemeral = fixed_secret(101);
    static constexpr std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

    const std::string_view input(reinterpret_cast<const char*>(data), size);

    read_link(input);
    if (!input.starts_with(core::invite_prefix)) {
        read_link(std::string(core::invite_prefix) +
                  base::base64_encode(input, base::base64_url_unpadded));
    }

    (void)core::open_sealed_invite(device, pairing_id, input);
    (void)core::open_sealed_invite(device, pairing_id,
                                   base::base64_encode(input, base::base64_url_unpadded));

    std::string link(core::invite_prefix);
    link.append(input.substr(0, core::invite_link_limit - core::invite_prefix.size()));
    const auto sealed = core::seal_invite_with(requester, pairing_id, link, ephemeral, nonce);
    if (!sealed) {
        std::abort(); // a link within the limit always seals for a valid key
    }
    const auto opened = core::open_sealed_invite(device, pairing_id, *sealed);
    if (opened.has_value() != base::is_valid_utf8(link) || (opened && *opened != link)) {
        std::abort(); // the opener lost, changed or wrongly refused what the sealer wrote
    }
    if (opened) {
        read_link(*opened);
    }
    return 0;
}
