/*
 * Parses absolute URLs with a state machine, normalises their parts and keeps href_ in step with
 * them. Url::parse repairs and trims the text, UrlParser walks it byte by byte and fills the Url
 * directly, and parse_host turns the host text into an address, a domain or an opaque name. The
 * parts are stored already percent-encoded, so the getters and serialise only join them. Setters
 * encode their input and then call serialise, without which href_ would be stale; set_path does so
 * by running the parser again from its path state.
 */
#include <korvan/base/hex.hpp>
#include <korvan/base/url.hpp>
#include <korvan/base/utf8.hpp>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <array>
#include <cstring>
#include <limits>

namespace korvan::base {

namespace {

// Stands for the end of the input where a character is read past it; `at_end` tells them apart.
constexpr char eof = '\0';

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return hex_digit_value(c) >= 0;
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Percent-encode sets, as predicates on one byte of UTF-8.
bool in_c0_control_set(unsigned char c) {
    // Bytes above 0x7E are included, so a multi-byte character is escaped byte by byte: é, which
    // is C3 A9, becomes %C3%A9. This is what lets the parser encode one byte at a time.
    return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
    return in_query_set(c) || c == '\'';
}
// Without "^": the URL parsers of the peers this program talks to (and Node's) leave it as is.
bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
    // The range from '[' to '^' covers the four characters [, \, ] and ^.
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

template <class Set>
void percent_encode_into(std::string& out, std::string_view text, Set in_set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The named sets above do not contain '%', so escapes already in the text pass through
        // unchanged: "%20" stays "%20" and does not become "%2520".
        if (in_set(byte)) {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
}

template <class Set>
std::string percent_encode(std::string_view text, Set in_set) {
    std::string out;
    percent_encode_into(out, text, in_set);
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
           scheme == "ws" || scheme == "wss";
}

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_windows_drive_letter(std::string_view text) {
    // The '|' spelling is accepted on input; the Path state rewrites it to ':' before storing the
    // segment.
    return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_alpha(text[0]) && text[1] == ':';
}
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool is_single_dot(std::string_view segment) {
    // Escaped dots count as dots, otherwise "%2e" would slip past the path normalisation.
    return segment == "." || ascii_equal_ignoring_case(segment, "%2e");
}
bool is_double_dot(std::string_view segment) {
    return segment == ".." || ascii_equal_ignoring_case(segment, ".%2e") ||
           ascii_equal_ignoring_case(segment, "%2e.") ||
           ascii_equal_ignoring_case(segment, "%2e%2e");
}

// ---- Hosts.

struct Host {
    Url::HostKind kind;
    std::string text; // serialised
};

using HostResult = Result<Host, UrlError>;

std::unexpected<UrlError> fail(UrlError::Kind kind) {
    return std::unexpected(UrlError(kind));
}

// An IPv4 number: decimal, "0x" hexadecimal or leading-zero octal. None when it is no number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" is zero. The size checks above leave a lone "0" to the decimal branch, with the
    // same value. Further examples: "010" is 8, and "08" is no number because 8 is not an octal
    // digit.
    if (text.empty()) {
        return 0;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = 0;
        if (radix == 16 && is_hex(c)) {
            digit = hex_digit_value(c);
        } else if (radix != 16 && is_digit(c) && c - '0' < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // Anything of 2^32 or more fails later, so growth can stop there instead of overflowing.
        if (value <= 0xFFFFFFFF) {
            // The largest step is 0xFFFFFFFF * 16 + 15, which fits easily in 64 bits. Once the
            // value is past 32 bits, later digits are still checked for validity but no longer
            // added.
            value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        }
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    // The result has at least one part, so callers may use back(): "" gives one empty part, and
    // "a.b." gives "a", "b" and an empty one.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view text) {
    std::vector<std::string_view> parts = split_dots(text);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        // One trailing dot is ignored, so "1.2.3.4." is judged by its "4".
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Tested apart from parse_ipv4_number because "09" is all digits yet invalid octal. Answering
    // true sends such a host to parse_ipv4, which rejects it, instead of letting it pass as a
    // domain.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

HostResult parse_ipv4(std::string_view text) {
    std::vector<std::string_view> parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return fail(UrlError::Kind::InvalidIpv4Address);
    }
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const std::optional<std::uint64_t> number = parse_ipv4_number(part);
        if (!number) {
            return fail(UrlError::Kind::InvalidIpv4Address);
        }
        numbers.push_back(*number);
    }
    // Every part but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return fail(UrlError::Kind::InvalidIpv4Address);
        }
    }
    // The last part fills all bytes the others leave over. Four parts give a limit of 2^8, two
    // parts 2^24, and a single part 2^32. There are between one and four numbers here, so the
    // shift stays in range.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return fail(UrlError::Kind::InvalidIpv4Address);
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        // "127.1" starts as 1 and gains 127 << 24, which gives 127.0.0.1.
        address += numbers[i] << (8 * (3 - i));
    }
    return Host{Url::HostKind::Ipv4,
                fmt::format("{}.{}.{}.{}", address >> 24 & 0xFF, address >> 16 & 0xFF,
                            address >> 8 & 0xFF, address & 0xFF)};
}

HostResult parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    // Index of the piece after "::", empty while none has been seen. It marks where the pieces
    // begin that must move to the end of the address.
    std::optional<std::size_t> compress;
    std::size_t i = 0;
    const auto at = [&](std::size_t index) { return index < input.size() ? input[index] : eof; };
    const auto invalid = [] { return fail(UrlError::Kind::InvalidIpv6Address); };
    if (at(i) == ':') {
        if (at(i + 1) != ':') {
            return invalid();
        }
        i += 2;
        // The "::" itself takes up one zero piece, so the count goes up before the position is
        // noted.
        compress = ++piece;
    }
    while (i < input.size()) {
        if (piece == 8) {
            return invalid();
        }
        if (at(i) == ':') {
            // A second "::" would leave it open how many zeros each one stands for.
            if (compress) {
                return invalid();
            }
            ++i;
            compress = ++piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        while (length < 4 && i < input.size() && is_hex(at(i))) {
            value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(at(i)));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            if (length == 0) {
                return invalid();
            }
            // The digits were read as hexadecimal, but a dot shows that they begin an IPv4 tail.
            // They are read again from their start as decimal.
            i -= length;
            // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) {
                return invalid();
            }
            std::size_t numbers_seen = 0;
            while (i < input.size()) {
                std::optional<std::uint32_t> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(i) == '.' && numbers_seen < 4) {
                        ++i;
                    } else {
                        return invalid();
                    }
                }
                if (!is_digit(at(i))) {
                    return invalid();
                }
                while (is_digit(at(i))) {
                    const std::uint32_t number = static_cast<std::uint32_t>(at(i) - '0');
                    if (!ipv4_piece) {
                        // The first digit starts the number. If that digit was 0, another one is
                        // refused below, so "0" is accepted and "01" is not.
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return invalid();
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return invalid();
                    }
                    ++i;
                }
                // Two decimal numbers share one piece: 192.168 becomes 192 * 0x100 + 168, which is
                // c0a8. The piece index therefore moves on after the second and the fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return invalid();
            }
            break;
        }
        if (at(i) == ':') {
            ++i;
            // A single colon at the end, as in "1:", has no piece after it. In "1::" the second
            // colon is still there and is handled at the top of the loop.
            if (i >= input.size()) {
                return invalid();
            }
        } else if (i < input.size()) {
            // Something other than a colon follows the piece, which includes a fifth hex digit.
            return invalid();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after "::" to the end and leaves zeros in the gap. For "1::2" the array
        // holds 1, 0, 2 with piece 3 and compress 2, so there is one swap, between index 7 and
        // index 2, giving 1:0:0:0:0:0:0:2.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return invalid();
    }

    // Serialise: the first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> run_start;
    std::size_t run_length = 0;
    for (std::size_t start = 0; start < 8;) {
        std::size_t end = start;
        while (end < 8 && address[end] == 0) {
            ++end;
        }
        // The strict comparison keeps the first of two equally long runs, and a lone zero piece is
        // left to be written as "0".
        if (end - start > run_length && end - start >= 2) {
            run_start = start;
            run_length = end - start;
        }
        start = end == start ? start + 1 : end;
    }
    std::string text = "[";
    bool ignore_zero = false;
    for (std::size_t index = 0; index < 8; ++index) {
        if (ignore_zero && address[index] == 0) {
            continue;
        }
        ignore_zero = false;
        if (run_start == index) {
            // After an earlier piece its colon is already in the text, so one more completes the
            // "::". At index 0 nothing has been written yet and both are needed. The rest of the
            // zero run is then skipped.
            text += index == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        text += fmt::format("{:x}", address[index]);
        if (index != 7) {
            text += ':';
        }
    }
    text += ']';
    return Host{Url::HostKind::Ipv6, text};
}

// UTS #46 ToASCII as the URL Standard runs it: no hyphen checks, no DNS length checks,
// non-transitional, with the bidi and joiner rules.
Result<std::string, UrlError> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (char c : domain) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    bool has_punycode = false;
    for (std::string_view label : split_dots(domain)) {
        has_punycode = has_punycode ||
                       (label.size() >= 4 && ascii_equal_ignoring_case(label.substr(0, 4), "xn--"));
    }
    // Plain ASCII needs only lower case here. A label starting with "xn--" is ASCII as well, but
    // its encoded content has to be validated, so it takes the long way through ICU.
    if (ascii && !has_punycode) {
        std::string lowered = domain;
        for (char& c : lowered) {
            c = lower(c);
        }
        return lowered;
    }
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status)) {
        return fail(UrlError::Kind::IdnaError);
    }
    // If the result does not fit, ICU reports an overflow through status, which ends as an
    // IdnaError and not as a cut-off name.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    // Closed before the results are examined, so neither return below leaks the handle.
    uidna_close(idna);
    constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports problems with the name in info.errors while status still reads as success, so
    // both are tested. The ignored bits are the length and hyphen checks named above the function.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) {
        return fail(UrlError::Kind::IdnaError);
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
}

HostResult parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" fails this test too, so the text is at least two characters long when the
        // brackets are cut off.
        if (input.back() != ']') {
            return fail(UrlError::Kind::InvalidIpv6Address);
        }
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Hosts of schemes that are not special are neither decoded, lowercased nor read as IPv4; they
    // are checked and encoded as they stand. An empty one is allowed here, unlike for special
    // schemes.
    if (opaque) {
        for (char c : input) {
            if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
                return fail(UrlError::Kind::InvalidDomainCharacter);
            }
        }
        if (input.empty()) {
            return Host{Url::HostKind::Empty, ""};
        }
        return Host{Url::HostKind::Opaque, percent_encode(input, in_c0_control_set)};
    }
    // Decoding can produce bytes that are not UTF-8, so the text is repaired before it goes on to
    // the domain conversion.
    const std::string domain = to_valid_utf8(percent_decode(input));
    Result<std::string, UrlError> ascii = domain_to_ascii(domain);
    if (!ascii) {
        return std::unexpected(ascii.error());
    }
    if (ascii->empty()) {
        return fail(UrlError::Kind::EmptyHost);
    }
    // Checked after decoding and conversion so that an escaped character is caught as well:
    // "a%2Fb" has become "a/b" and is refused.
    for (char c : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return fail(UrlError::Kind::InvalidDomainCharacter);
        }
    }
    if (ends_in_a_number(*ascii)) {
        return parse_ipv4(*ascii);
    }
    return Host{Url::HostKind::Domain, *ascii};
}

} // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An incomplete or malformed escape, such as "%4" or "%zz", is copied as it stands and is
        // not an error.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) << 4 |
                                            hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// ---- The basic URL parser.

class UrlParser {
public:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        PathOrAuthority,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    // Keeps a reference to the Url and a view of the input, so both must outlive the parser.
    // States write into the Url as they go, so a failed run leaves it partly filled; Url::parse
    // returns only the error in that case.
    UrlParser(Url& url, std::string_view input, std::optional<State> state_override)
        : url_(url), input_(input), override_(state_override) {}

    Result<void, UrlError> run(State state) {
        state_ = state;
        // A state that steps the pointer back by one makes the next state see the same character
        // again. The pointer is signed because it may be set to -1, which this increment turns
        // into the start of the input.
        for (pointer_ = 0;; ++pointer_) {
            const char c = pointer_ < static_cast<std::ptrdiff_t>(input_.size())
                               ? input_[static_cast<std::size_t>(pointer_)]
                               : eof;
            const bool at_end = pointer_ >= static_cast<std::ptrdiff_t>(input_.size());
            Result<bool, UrlError> step = run_state(c, at_end);
            if (!step) {
                return std::unexpected(step.error());
            }
            if (!*step) {
                return {};
            }
            if (at_end && pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) {
                return {};
            }
        }
    }

private:
    std::string_view remaining() const {
        const auto next = static_cast<std::size_t>(pointer_ + 1);
        return next < input_.size() ? input_.substr(next) : std::string_view();
    }
    bool special() const { return special_scheme(url_.scheme_); }

    void shorten_path() {
        if (url_.scheme_ == "file" && url_.path_.size() == 1 &&
            is_normalized_windows_drive_letter(url_.path_[0])) {
            return;
        }
        if (!url_.path_.empty()) {
            url_.path_.pop_back();
        }
    }

    // One step; false ends the parse successfully (a state override that is done).
    Result<bool, UrlError> run_state(char c, bool at_end) {
        switch (state_) {
        case State::SchemeStart:
            if (!at_end && is_alpha(c)) {
                buffer_.push_back(lower(c));
                state_ = State::Scheme;
            } else {
                state_ = State::NoScheme;
                // Stepping back also keeps the loop going at the end of the input, so an empty
                // string reaches NoScheme and fails there.
                --pointer_;
            }
            return true;
        case State::Scheme:
            if (!at_end && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                buffer_.push_back(lower(c));
                return true;
            }
            if (!at_end && c == ':') {
                url_.scheme_ = buffer_;
                buffer_.clear();
                if (url_.scheme_ == "file") {
                    state_ = State::File;
                } else if (special()) {
                    state_ = State::SpecialAuthoritySlashes;
                } else if (remaining().starts_with('/')) {
                    state_ = State::PathOrAuthority;
                    ++pointer_;
                } else {
                    // Neither a special scheme nor a slash, as in "mailto:x": the rest is one
                    // opaque string instead of a list of segments.
                    url_.opaque_path_ = std::string();
                    state_ = State::OpaquePath;
                }
                return true;
            }
            buffer_.clear();
            state_ = State::NoScheme;
            // Starts over from the first character; NoScheme then fails because there is no base
            // URL.
            pointer_ = -1;
            return true;
        case State::NoScheme:
            // Without a base URL every relative reference fails.
            return fail(UrlError::Kind::RelativeUrlWithoutBase);
        case State::SpecialAuthoritySlashes:
            state_ = State::SpecialAuthorityIgnoreSlashes;
            if (!at_end && c == '/' && remaining().starts_with('/')) {
                ++pointer_;
            } else {
                --pointer_;
            }
            return true;
        case State::SpecialAuthorityIgnoreSlashes:
            if (at_end || (c != '/' && c != '\\')) {
                state_ = State::Authority;
                --pointer_;
            }
            return true;
        case State::PathOrAuthority:
            if (!at_end && c == '/') {
                state_ = State::Authority;
            } else {
                state_ = State::Path;
                --pointer_;
            }
            return true;
        case State::Authority:
            if (!at_end && c == '@') {
                if (at_sign_seen_) {
                    // A further "@" shows that the previous one belonged to the credentials. For
                    // "a@b@c" the first round stores the username "a", the second appends "%40b",
                    // and "c" remains as the host.
                    buffer_.insert(0, "%40");
                }
                at_sign_seen_ = true;
                for (char b : buffer_) {
                    // Only the first colon separates username from password; later ones are
                    // encoded, so "u:p:q@" gives the password "p%3Aq".
                    if (b == ':' && !password_token_seen_) {
                        password_token_seen_ = true;
                        continue;
                    }
                    percent_encode_into(password_token_seen_ ? url_.password_ : url_.username_,
                                        std::string_view(&b, 1), in_userinfo_set);
                }
                buffer_.clear();
                return true;
            }
            if (at_end || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen_ && buffer_.empty()) {
                    return fail(UrlError::Kind::EmptyHost);
                }
                // Goes back to the start of the buffered text so that the Host state can read it
                // again. The extra one makes up for the loop's increment. The buffer is as long as
                // the input it came from, because the "%40" above is added just before the buffer
                // is cleared.
                pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                buffer_.clear();
                state_ = State::Host;
                return true;
            }
            buffer_.push_back(c);
            return true;
        case State::Host:
            // Colons inside brackets belong to an IPv6 address and do not start a port.
            if (!at_end && c == ':' && !inside_brackets_) {
                if (buffer_.empty()) {
                    return fail(UrlError::Kind::EmptyHost);
                }
                if (auto set = set_host(); !set) {
                    return std::unexpected(set.error());
                }
                state_ = State::Port;
                return true;
            }
            if (at_end || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --pointer_;
                if (special() && buffer_.empty()) {
                    return fail(UrlError::Kind::EmptyHost);
                }
                if (auto set = set_host(); !set) {
                    return std::unexpected(set.error());
                }
                state_ = State::PathStart;
                return true;
            }
            if (c == '[') {
                inside_brackets_ = true;
            } else if (c == ']') {
                inside_brackets_ = false;
            }
            buffer_.push_back(c);
            return true;
        case State::Port:
            if (!at_end && is_digit(c)) {
                buffer_.push_back(c);
                return true;
            }
            if (at_end || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer_.empty()) {
                    // Leading zeros are dropped first, so "00080" is 80 and the length check below
                    // keeps stoul within range. For all zeros the search finds nothing, the
                    // minimum gives the buffer's length, and the port is 0.
                    const std::size_t first =
                        std::min(buffer_.find_first_not_of('0'), buffer_.size());
                    const std::string_view digits = std::string_view(buffer_).substr(first);
                    if (digits.size() > 5) {
                        return fail(UrlError::Kind::InvalidPort);
                    }
                    const unsigned long port = digits.empty() ? 0 : std::stoul(std::string(digits));
                    if (port > 65535) {
                        return fail(UrlError::Kind::InvalidPort);
                    }
                    url_.port_ = static_cast<std::uint16_t>(port);
                    if (url_.port_ == default_port(url_.scheme_)) {
                        url_.port_.reset();
                    }
                    buffer_.clear();
                }
                state_ = State::PathStart;
                --pointer_;
                return true;
            }
            return fail(UrlError::Kind::InvalidPort);
        case State::File:
            url_.host_kind_ = Url::HostKind::Empty;
            url_.host_.clear();
            if (!at_end && (c == '/' || c == '\\')) {
                state_ = State::FileSlash;
            } else {
                state_ = State::Path;
                --pointer_;
            }
            return true;
        case State::FileSlash:
            if (!at_end && (c == '/' || c == '\\')) {
                state_ = State::FileHost;
            } else {
                state_ = State::Path;
                --pointer_;
            }
            return true;
        case State::FileHost:
            if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer_;
                if (is_windows_drive_letter(buffer_)) {
                    // "file://c:/": the drive letter is the path's first segment, not a host.
                    state_ = State::Path;
                    // The buffer is not cleared on this way out: the Path state goes on with "c:"
                    // as the text of its first segment.
                    return true;
                }
                if (buffer_.empty()) {
                    url_.host_kind_ = Url::HostKind::Empty;
                    url_.host_.clear();
                } else {
                    if (auto set = set_host(); !set) {
                        return std::unexpected(set.error());
                    }
                    if (url_.host_ == "localhost") {
                        url_.host_kind_ = Url::HostKind::Empty;
                        url_.host_.clear();
                    }
                }
                buffer_.clear();
                state_ = State::PathStart;
                return true;
            }
            buffer_.push_back(c);
            return true;
        case State::PathStart:
            if (special()) {
                state_ = State::Path;
                if (at_end || (c != '/' && c != '\\')) {
                    --pointer_;
                }
            } else if (!override_ && !at_end && c == '?') {
                url_.query_ = std::string();
                state_ = State::Query;
            } else if (!override_ && !at_end && c == '#') {
                url_.fragment_ = std::string();
                state_ = State::Fragment;
            } else if (!at_end) {
                state_ = State::Path;
                if (c != '/') {
                    --pointer_;
                }
            } else if (override_ && url_.host_kind_ == Url::HostKind::None) {
                url_.path_.emplace_back();
            }
            return true;
        case State::Path: {
            const bool slash = !at_end && (c == '/' || (special() && c == '\\'));
            // With a state override '?' and '#' do not end the path. They fall through to the
            // encoding below and are stored as %3F and %23.
            if (at_end || slash || (!override_ && (c == '?' || c == '#'))) {
                if (is_double_dot(buffer_)) {
                    shorten_path();
                    // ".." at the end leaves an empty segment for the closing slash: "/a/b/.."
                    // drops "b" and becomes "/a/". When a slash follows, the next segment provides
                    // it.
                    if (!slash) {
                        url_.path_.emplace_back();
                    }
                } else if (is_single_dot(buffer_) && !slash) {
                    url_.path_.emplace_back();
                } else if (!is_single_dot(buffer_)) {
                    if (url_.scheme_ == "file" && url_.path_.empty() &&
                        is_windows_drive_letter(buffer_)) {
                        buffer_[1] = ':';
                    }
                    url_.path_.push_back(buffer_);
                }
                buffer_.clear();
                if (!at_end && c == '?') {
                    url_.query_ = std::string();
                    state_ = State::Query;
                } else if (!at_end && c == '#') {
                    url_.fragment_ = std::string();
                    state_ = State::Fragment;
                }
                return true;
            }
            percent_encode_into(buffer_, std::string_view(&c, 1), in_path_set);
            return true;
        }
        case State::OpaquePath:
            if (!at_end && c == '?') {
                url_.query_ = std::string();
                state_ = State::Query;
            } else if (!at_end && c == '#') {
                url_.fragment_ = std::string();
                state_ = State::Fragment;
            } else if (!at_end) {
                // Only controls and bytes above 0x7E are encoded in an opaque path; spaces and
                // quotes stay as they are.
                percent_encode_into(*url_.opaque_path_, std::string_view(&c, 1), in_c0_control_set);
            }
            return true;
        case State::Query:
            if ((!override_ && !at_end && c == '#') || at_end) {
                // The query is collected raw and encoded in one go, with the apostrophe added to
                // the set for special schemes.
                percent_encode_into(*url_.query_, buffer_,
                                    special() ? in_special_query_set : in_query_set);
                buffer_.clear();
                if (!at_end) {
                    url_.fragment_ = std::string();
                    state_ = State::Fragment;
                }
                return true;
            }
            buffer_.push_back(c);
            return true;
        case State::Fragment:
            if (!at_end) {
                percent_encode_into(*url_.fragment_, std::string_view(&c, 1), in_fragment_set);
            }
            return true;
        }
        return true;
    }

    Result<void, UrlError> set_host() {
        HostResult host = parse_host(buffer_, !special());
        if (!host) {
            return std::unexpected(host.error());
        }
        url_.host_kind_ = host->kind;
        url_.host_ = std::move(host->text);
        // The Port state collects its digits in the same buffer and would otherwise find the host
        // in front of them.
        buffer_.clear();
        return {};
    }

    Url& url_;
    std::string_view input_;
    // Set when the parser runs on behalf of a setter, to keep it from going on into the query or
    // the fragment.
    std::optional<State> override_;
    State state_ = State::SchemeStart;
    std::ptrdiff_t pointer_ = 0;
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

namespace {

struct UrlErrorText {
    UrlError::Kind kind;
    std::string_view text;
    std::string_view name;
};

// The texts of the URL library the peers' messages were written against.
constexpr std::array<UrlErrorText, 7> url_error_texts = {{
    {UrlError::Kind::EmptyHost, "empty host", "EmptyHost"},
    {UrlError::Kind::IdnaError, "invalid international domain name", "IdnaError"},
    {UrlError::Kind::InvalidPort, "invalid port number", "InvalidPort"},
    {UrlError::Kind::InvalidIpv4Address, "invalid IPv4 address", "InvalidIpv4Address"},
    {UrlError::Kind::InvalidIpv6Address, "invalid IPv6 address", "InvalidIpv6Address"},
    {UrlError::Kind::InvalidDomainCharacter, "invalid domain character", "InvalidDomainCharacter"},
    {UrlError::Kind::RelativeUrlWithoutBase, "relative URL without a base",
     "RelativeUrlWithoutBase"},
}};

const UrlErrorText& error_text(UrlError::Kind kind) {
    // Indexes by the enum value without comparing the kind field, so the table has to keep the
    // order of UrlError::Kind.
    return url_error_texts[static_cast<std::size_t>(kind)];
}

} // namespace

std::string UrlError::to_string() const {
    return std::string(error_text(kind_).text);
}
std::string UrlError::debug_string() const {
    return std::string(error_text(kind_).name);
}

Result<Url, UrlError> Url::parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
    std::string input = to_valid_utf8(raw);
    // The set holds the 33 bytes from 0x00 to 0x20. Its length is given because the leading zero
    // byte would end a plain C string at once.
    const std::size_t first = input.find_first_not_of(
        std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11"
                         "\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F\x20",
                         33));
    if (first == std::string::npos) {
        input.clear();
    } else {
        const std::size_t last = input.find_last_not_of(
            std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10"
                             "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F\x20",
                             33));
        input = input.substr(first, last - first + 1);
    }
    std::erase_if(input, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });

    Url url;
    UrlParser parser(url, input, std::nullopt);
    if (auto parsed = parser.run(UrlParser::State::SchemeStart); !parsed) {
        return std::unexpected(parsed.error());
    }
    url.serialise();
    return url;
}

bool Url::is_special() const noexcept {
    return special_scheme(scheme_);
}

std::optional<std::string> Url::host() const {
    if (host_kind_ == HostKind::None) {
        return std::nullopt;
    }
    return host_;
}

std::optional<std::uint16_t> Url::port_or_known_default() const noexcept {
    return port_ ? port_ : default_port(scheme_);
}

std::string Url::path() const {
    if (opaque_path_) {
        return *opaque_path_;
    }
    std::string text;
    // An empty last segment produces the closing slash: the segments "a" and "" give "/a/". An
    // empty list gives an empty path.
    for (const std::string& segment : path_) {
        text += '/';
        text += segment;
    }
    return text;
}

std::string Url::host_and_port() const {
    if (host_kind_ == HostKind::None) {
        return "";
    }
    return port_ ? host_ + ":" + std::to_string(*port_) : host_;
}

std::string Url::search() const {
    // A bare "?" yields an empty string here, while serialise keeps the "?" in href_. hash treats
    // a bare "#" in the same way.
    return query_ && !query_->empty() ? "?" + *query_ : "";
}
std::string Url::hash() const {
    return fragment_ && !fragment_->empty() ? "#" + *fragment_ : "";
}

void Url::serialise() {
    href_ = scheme_ + ":";
    if (host_kind_ != HostKind::None) {
        href_ += "//";
        // A password without a username still needs this block and is written as ":password@".
        if (!username_.empty() || !password_.empty()) {
            href_ += username_;
            if (!password_.empty()) {
                href_ += ":" + password_;
            }
            href_ += "@";
        }
        href_ += host_;
        if (port_) {
            href_ += ":" + std::to_string(*port_);
        }
    } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
        href_ += "/."; // keeps "//" at the start of the path from reading as an authority
    }
    href_ += path();
    if (query_) {
        href_ += "?" + *query_;
    }
    if (fragment_) {
        href_ += "#" + *fragment_;
    }
}

namespace {
bool cannot_have_credentials(const Url& url) {
    // Credentials are written in front of a host, so without a usable one the setters refuse and
    // leave the URL unchanged.
    return url.host_kind() == Url::HostKind::None || url.host_kind() == Url::HostKind::Empty ||
           url.scheme() == "file";
}
} // namespace

bool Url::set_username(std::string_view username) {
    if (cannot_have_credentials(*this)) {
        return false;
    }
    username_ = percent_encode(to_valid_utf8(username), in_userinfo_set);
    serialise();
    return true;
}

bool Url::set_password(std::optional<std::string_view> password) {
    if (cannot_have_credentials(*this)) {
        return false;
    }
    // No password and an empty one have the same effect: both clear it, and serialise then leaves
    // out the colon.
    password_ = percent_encode(to_valid_utf8(password.value_or("")), in_userinfo_set);
    serialise();
    return true;
}

void Url::set_path(std::string_view path) {
    if (opaque_path_) {
        return;
    }
    // The Path state appends to the existing segments, so the old ones must go first.
    path_.clear();
    const std::string input = to_valid_utf8(path);
    // The parser only views the repaired text, which is why it is held in a named variable.
    UrlParser parser(*this, input, UrlParser::State::PathStart);
    (void)parser.run(UrlParser::State::PathStart); // path states never fail
    serialise();
}

void Url::set_query(std::optional<std::string_view> query) {
    if (!query) {
        // Removes the "?" as well, whereas an empty string keeps a bare "?" in href_. set_fragment
        // makes the same distinction for "#".
        query_.reset();
    } else {
        query_ = percent_encode(to_valid_utf8(*query),
                                is_special() ? in_special_query_set : in_query_set);
    }
    serialise();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
    if (!fragment) {
        fragment_.reset();
    } else {
        fragment_ = percent_encode(to_valid_utf8(*fragment), in_fragment_set);
    }
    serialise();
}

bool Url::clear_path_segments() {
    if (opaque_path_) {
        return false;
    }
    path_.clear();
    // URLs with a host or a special scheme keep at least "/"; for others the path becomes empty.
    if (host_kind_ != HostKind::None || is_special()) {
        path_.emplace_back(); // "/"
    }
    serialise();
    return true;
}

bool Url::push_path_segment(std::string_view segment) {
    if (opaque_path_) {
        return false;
    }
    // A dot segment would be resolved away when href_ is parsed again, so it is skipped. The
    // result is still true, because false is kept for URLs with an opaque path.
    if (segment == "." || segment == "..") {
        return true;
    }
    const bool special = is_special();
    std::string encoded = percent_encode(to_valid_utf8(segment), [special](unsigned char c) {
        // Slash and percent are encoded as well, so the text stays one segment and is taken
        // literally: "a/b%20" is stored as "a%2Fb%2520". Special schemes also treat the backslash
        // as a separator, so there it is encoded too.
        return in_path_set(c) || c == '/' || c == '%' || (special && c == '\\');
    });
    if (path_.size() == 1 && path_.front().empty()) {
        path_.front() = std::move(encoded); // "/" becomes "/segment"
    } else {
        path_.push_back(std::move(encoded));
    }
    serialise();
    return true;
}

} // namespace korvan::base
