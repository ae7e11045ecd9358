/*
 * Converts between bytes and base64 text in the standard and the URL-safe alphabet, with or
 * without padding. Decoding runs through one template that is instantiated per output container,
 * so the plain and the secret variant accept and refuse the same texts. It checks the symbols
 * first, then the length and the padding, and produces bytes last. A text that differs from the
 * exact form asked for is an error. Encoder and decoder both work from the same two symbol
 * strings, which keeps them in step.
 */
#include <korvan/base/base64.hpp>

#include <fmt/format.h>

#include <array>

namespace korvan::base {

namespace {

constexpr std::string_view standard_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t no_symbol = 0xFF;

// Inverts an alphabet: the entry for a symbol's byte is its 6-bit value, and every other entry is
// `no_symbol`. Values end at 63, so 0xFF cannot be mistaken for one.
constexpr std::array<std::uint8_t, 256> decoding_table(std::string_view symbols) {
    std::array<std::uint8_t, 256> table{};
    table.fill(no_symbol);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        table[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto standard_table = decoding_table(standard_symbols);
constexpr auto url_table = decoding_table(url_symbols);

template <class Output>
Result<Output, Base64Error> decode_into(std::string_view text, Base64Form form) {
    const auto& table = form.alphabet == Base64Alphabet::UrlSafe ? url_table : standard_table;
    // Without a "=" `find` gives npos, which the minimum turns into the text's length: the whole
    // text is then symbols.
    const std::size_t first_pad = std::min(text.find('='), text.size());

    for (std::size_t i = 0; i < first_pad; ++i) {
        // A plain char may be signed, so without the cast a byte above 0x7F could become a huge
        // index outside the table.
        if (table[static_cast<unsigned char>(text[i])] == no_symbol) {
            return std::unexpected(
                Base64Error::invalid_byte(i, static_cast<std::uint8_t>(text[i])));
        }
    }
    // From the first "=" on, nothing but "=" may follow: "QQ=A" is reported as a "=" at offset 2.
    for (std::size_t i = first_pad; i < text.size(); ++i) {
        if (text[i] != '=') {
            // Symbols after padding: the padding itself is misplaced.
            return std::unexpected(Base64Error::invalid_byte(first_pad, '='));
        }
    }

    const std::size_t symbols = first_pad;
    const std::size_t padding = text.size() - first_pad;
    const std::size_t remainder = symbols % 4;
    // One leftover symbol carries 6 bits, too few for a byte. Two leftover symbols carry one byte
    // and three carry two.
    if (remainder == 1) {
        return std::unexpected(Base64Error::invalid_length(symbols));
    }
    // Two leftover symbols call for "==", three for "=". The match is exact: a padded form refuses
    // "QQ", an unpadded one refuses "QQ==".
    const std::size_t canonical_padding = remainder == 0 ? 0 : 4 - remainder;
    const bool padding_ok =
        form.padding == Base64Padding::Unpadded ? padding == 0 : padding == canonical_padding;
    if (!padding_ok) {
        return std::unexpected(Base64Error::invalid_padding());
    }

    Output output;
    // Three bytes per whole group plus at most 2 from a partial one, so the reserve covers the
    // entire output.
    output.reserve(symbols / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        accumulator = accumulator << 6 | table[static_cast<unsigned char>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            output.push_back(static_cast<std::uint8_t>(accumulator >> bits));
            accumulator &= (1U << bits) - 1;
        }
    }
    // The leftover bits must be zero, or several texts would stand for the same bytes: "QR" would
    // give the same byte as "QQ". A nonzero rest implies at least one symbol, so `symbols - 1`
    // cannot wrap.
    if (accumulator != 0) {
        const std::size_t last = symbols - 1;
        return std::unexpected(
            Base64Error::invalid_last_symbol(last, static_cast<std::uint8_t>(text[last])));
    }
    return output;
}

} // namespace

std::string Base64Error::to_string() const {
    switch (kind_) {
    case Kind::InvalidByte:
        return fmt::format("Invalid symbol {}, offset {}.", byte_, offset_);
    // Here `offset_` is printed as a length; `decode_into` passes the number of symbols before the
    // padding, not the size of the whole text.
    case Kind::InvalidLength:
        return fmt::format("Invalid input length: {}", offset_);
    case Kind::InvalidLastSymbol:
        return fmt::format("Invalid last symbol {}, offset {}.", byte_, offset_);
    case Kind::InvalidPadding:
        break;
    }
    return "Invalid padding";
}

std::string Base64Error::debug_string() const {
    switch (kind_) {
    case Kind::InvalidByte:
        return fmt::format("InvalidByte({}, {})", offset_, byte_);
    case Kind::InvalidLength:
        return fmt::format("InvalidLength({})", offset_);
    case Kind::InvalidLastSymbol:
        return fmt::format("InvalidLastSymbol({}, {})", offset_, byte_);
    case Kind::InvalidPadding:
        break;
    }
    return "InvalidPadding";
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form) {
    const std::string_view symbols =
        form.alphabet == Base64Alphabet::UrlSafe ? url_symbols : standard_symbols;
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as `i + 3 <= size` because `size - 3` would wrap for inputs shorter than 3 bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group =
            std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        text.push_back(symbols[group >> 18 & 0x3F]);
        text.push_back(symbols[group >> 12 & 0x3F]);
        text.push_back(symbols[group >> 6 & 0x3F]);
        text.push_back(symbols[group & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest != 0) {
        // The missing bytes count as zero bits, which is what the decoder's check of the last
        // symbol requires. The single byte 0x41 gives the symbols 16 and 16, "QQ", and "==" when
        // padded.
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            group |= std::uint32_t{bytes[i + 1]} << 8;
        }
        text.push_back(symbols[group >> 18 & 0x3F]);
        text.push_back(symbols[group >> 12 & 0x3F]);
        if (rest == 2) {
            text.push_back(symbols[group >> 6 & 0x3F]);
        }
        if (form.padding == Base64Padding::Padded) {
            text.append(3 - rest, '=');
        }
    }
    return text;
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                             Base64Form form) {
    return decode_into<std::vector<std::uint8_t>>(text, form);
}

Result<SecretBytes, Base64Error> base64_decode_secret(std::string_view text, Base64Form form) {
    return decode_into<SecretBytes>(text, form);
}

// The order of the forms does not affect the bytes: the alphabets differ only in the symbols for
// 62 and 63, so a text that several forms accept decodes alike in each. A text that mixes "+" with
// "_" fails in every form.
std::optional<std::vector<std::uint8_t>> base64_decode_any_form(std::string_view text) {
    for (Base64Form form :
         {base64_url_unpadded, base64_url, base64_standard, base64_standard_unpadded}) {
        if (auto bytes = base64_decode(text, form)) {
            return std::move(*bytes);
        }
    }
    return std::nullopt;
}

} // namespace korvan::base
