#pragma once

// Base64 of RFC 4648 in both alphabets, with and without padding. Every decoder is strict: a
// character outside its alphabet, a missing, misplaced or superfluous "=", or non-zero bits left
// over in the last character make it refuse.

#include <korvan/base/result.hpp>
#include <korvan/base/secret.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::base {

enum class Base64Alphabet { Standard, UrlSafe }; // "+/" or "-_"
enum class Base64Padding { Padded, Unpadded };   // canonical "=" required, or no "=" at all

struct Base64Form {
    Base64Alphabet alphabet;
    Base64Padding padding;
};

inline constexpr Base64Form base64_standard{Base64Alphabet::Standard, Base64Padding::Padded};
inline constexpr Base64Form base64_standard_unpadded{Base64Alphabet::Standard,
                                                     Base64Padding::Unpadded};
inline constexpr Base64Form base64_url{Base64Alphabet::UrlSafe, Base64Padding::Padded};
inline constexpr Base64Form base64_url_unpadded{Base64Alphabet::UrlSafe, Base64Padding::Unpadded};

class Base64Error {
public:
    enum class Kind {
        InvalidByte,       // a character outside the alphabet, or "=" before the end
        InvalidLength,     // a count of symbols that no byte string encodes to
        InvalidLastSymbol, // the last symbol carries bits beyond the encoded bytes
        InvalidPadding,    // padding where none is allowed, or not the canonical amount
    };

    static Base64Error invalid_byte(std::size_t offset, std::uint8_t byte) {
        return {Kind::InvalidByte, offset, byte};
    }
    static Base64Error invalid_length(std::size_t symbols) {
        return {Kind::InvalidLength, symbols, 0};
    }
    static Base64Error invalid_last_symbol(std::size_t offset, std::uint8_t byte) {
        return {Kind::InvalidLastSymbol, offset, byte};
    }
    static Base64Error invalid_padding() { return {Kind::InvalidPadding, 0, 0}; }

    Kind kind() const noexcept { return kind_; }
    // The offset of the offending character, or the number of symbols for InvalidLength.
    std::size_t offset() const noexcept { return offset_; }
    std::uint8_t byte() const noexcept { return byte_; }

    // "Invalid symbol 61, offset 3.", "Invalid input length: 5", "Invalid last symbol 66, offset
    // 42.", "Invalid padding".
    std::string to_string() const;
    // "InvalidByte(3, 61)", "InvalidLength(5)", "InvalidLastSymbol(42, 66)", "InvalidPadding".
    std::string debug_string() const;

    friend bool operator==(const Base64Error&, const Base64Error&) = default;

private:
    Base64Error(Kind kind, std::size_t offset, std::uint8_t byte)
        : kind_(kind), offset_(offset), byte_(byte) {}

    Kind kind_;
    std::size_t offset_;
    std::uint8_t byte_;
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form);
inline std::string base64_encode(std::string_view text, Base64Form form) {
    return base64_encode(std::span<const std::uint8_t>(
                             reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                         form);
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                             Base64Form form);
// The same, into a buffer that is wiped when dropped (keys, pre-shared secrets).
Result<SecretBytes, Base64Error> base64_decode_secret(std::string_view text, Base64Form form);

// Reading a key that may come in any of the four forms: URL-safe unpadded, URL-safe padded,
// standard padded, standard unpadded, in that order; the first form that accepts the text gives
// the bytes. None when no form accepts it.
std::optional<std::vector<std::uint8_t>> base64_decode_any_form(std::string_view text);

} // namespace korvan::base
