/*
 * Maps integer result codes to VtError kinds and gives each error two texts, a sentence for people
 * and a bare identifier for debugging.
 */
#include <korvan/vt/vt_error.hpp>

#include <fmt/format.h>

namespace korvan::vt {

VtError VtError::from_code(std::int32_t code) noexcept {
    switch (code) {
    case kResultOutOfMemory:
        return {VtErrorKind::OutOfMemory, code};
    case kResultInvalidValue:
        return {VtErrorKind::InvalidValue, code};
    case kResultOutOfSpace:
        return {VtErrorKind::OutOfSpace, code};
    case kResultNoValue:
        return {VtErrorKind::NoValue, code};
    default:
        // Keeps the number, which is all that tells one unlisted code from another.
        return {VtErrorKind::Unknown, code};
    }
}

std::string VtError::to_string() const {
    switch (kind) {
    case VtErrorKind::OutOfMemory:
        return "vt: out of memory";
    case VtErrorKind::InvalidValue:
        return "vt: invalid value";
    case VtErrorKind::OutOfSpace:
        return "vt: buffer too small";
    case VtErrorKind::NoValue:
        return "vt: no value";
    // Leaves the switch instead of returning, so that a kind value outside the enumerators ends in
    // the same fallback. An unlisted code 99 gives "vt: unknown error 99".
    case VtErrorKind::Unknown:
        break;
    }
    return fmt::format("vt: unknown error {}", code);
}

std::string VtError::debug_string() const {
    switch (kind) {
    case VtErrorKind::OutOfMemory:
        return "OutOfMemory";
    case VtErrorKind::InvalidValue:
        return "InvalidValue";
    case VtErrorKind::OutOfSpace:
        return "OutOfSpace";
    case VtErrorKind::NoValue:
        return "NoValue";
    case VtErrorKind::Unknown:
        break;
    }
    return fmt::format("Unknown({})", code);
}

} // namespace korvan::vt
