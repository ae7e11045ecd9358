#pragma once

// A byte-driven VT parser after the DEC/ANSI state diagram of vt100.net, written as a table of
// (state, byte) -> (action, next state). UTF-8 is decoded in the ground state; 8-bit C1 bytes are
// never controls (the terminal binding rewrites the string introducers before they get here).
// All state lives here and survives between calls to feed(): partial sequences, partial strings
// and partial UTF-8 characters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvan::vt::engine {

// Parameters beyond this count (sub-parameters included) are dropped, as xterm drops them.
inline constexpr std::size_t kMaxParams = 32;
// Intermediate bytes kept; a sequence with more is ignored.
inline constexpr std::size_t kMaxIntermediates = 2;
// Parameter values saturate here.
inline constexpr std::uint32_t kMaxParamValue = 65535;
// OSC payloads longer than this are dropped whole (titles, colours and working directories are far
// shorter; clipboard writes, which can be longer, are ignored anyway).
inline constexpr std::size_t kMaxOscBytes = 64 * 1024;
// DCS payloads (status-string requests) longer than this are dropped.
inline constexpr std::size_t kMaxDcsBytes = 4 * 1024;
// APC payloads (graphics commands) longer than this are dropped. A chunked transmission sends at
// most 4096 base64 bytes per command; the cap leaves room for programs that send a whole image in
// one command, up to 1 MiB.
inline constexpr std::size_t kMaxApcBytes = 1024 * 1024;

struct Sequence {
    std::array<std::uint16_t, kMaxParams> params{};
    // Bit i set: parameter i followed a ':' and belongs to the parameter before it.
    std::uint32_t subparam_mask = 0;
    std::uint8_t param_count = 0;
    std::uint8_t prefix = 0; // private marker '<' '=' '>' '?' or 0
    std::array<std::uint8_t, kMaxIntermediates> intermediates{};
    std::uint8_t intermediate_count = 0;
    bool too_many_intermediates = false;

    // Parameter i, or `fallback` when it is missing or 0.
    std::uint16_t param(std::size_t i, std::uint16_t fallback) const noexcept {
        return i < param_count && params[i] != 0 ? params[i] : fallback;
    }
    // Parameter i as given (0 when missing).
    std::uint16_t raw(std::size_t i) const noexcept { return i < param_count ? params[i] : 0; }
    bool is_subparam(std::size_t i) const noexcept {
        return i < param_count && ((subparam_mask >> i) & 1) != 0;
    }
    std::uint8_t intermediate() const noexcept {
        return intermediate_count > 0 ? intermediates[0] : 0;
    }
};

// What the parser reports. Runs of printable ASCII come as one call.
class ParserActions {
public:
    virtual ~ParserActions() = default;
    virtual void print_ascii(std::string_view run) = 0; // bytes 0x20..0x7E
    virtual void print(char32_t code_point) = 0;        // anything else printable, or U+FFFD
    // Printable text decoded in one go: code points, ASCII among them. The same as print() for
    // each in turn.
    virtual void print_run(std::u32string_view code_points) {
        for (const char32_t code_point : code_points) {
            print(code_point);
        }
    }
    // Printable text straight from the bytes, starting with a multi-byte character: prints as
    // much well-formed UTF-8 (and the short runs of printable ASCII within it) as it takes in one
    // go and returns where it stopped, before a control, a cut or malformed character or a long
    // run of ASCII; `begin` when it takes nothing. The same as print() for each character. It may
    // go on past CR and LF, taking them as execute() would in the ground state.
    virtual const char* print_utf8(const char* begin, const char* /*end*/) { return begin; }
    // A CSI straight from the bytes, `begin` at its ESC, for the commonest one, SGR: when all of
    // it up to the final 'm' lies before `end` and is plain digits and semicolons, takes it and
    // returns the byte after the 'm'; otherwise returns `begin` having changed nothing, and the
    // parser takes the bytes as usual. The same as csi_dispatch() with the parsed sequence. It
    // may go on with the printable ASCII after the 'm' and the SGRs and text after that, as
    // print_ascii() and csi_dispatch() would take them in the ground state, and returns where it
    // stopped.
    virtual const char* graphic_rendition(const char* begin, const char* /*end*/) { return begin; }
    virtual void execute(std::uint8_t control) = 0; // C0 controls
    virtual void esc_dispatch(const Sequence& sequence, std::uint8_t final_byte) = 0;
    virtual void csi_dispatch(const Sequence& sequence, std::uint8_t final_byte) = 0;
    // `bel_terminated`: the string ended with BEL rather than ST; replies use the same ending.
    virtual void osc_dispatch(std::string_view payload, bool bel_terminated) = 0;
    virtual void dcs_dispatch(const Sequence& sequence, std::uint8_t final_byte,
                              std::string_view payload) = 0;
    virtual void apc_dispatch(std::string_view payload) = 0;
};

enum class ParserState : std::uint8_t {
    ground,
    escape,
    escape_intermediate,
    csi_entry,
    csi_param,
    csi_intermediate,
    csi_ignore,
    dcs_entry,
    dcs_param,
    dcs_intermediate,
    dcs_passthrough,
    dcs_ignore,
    osc_string,
    sos_pm_string,
    apc_string,
    count,
};

class Parser {
public:
    void feed(std::string_view bytes, ParserActions& actions);

private:
    void transition(std::uint8_t byte, ParserActions& actions);
    void enter(ParserState next, ParserActions& actions);
    void leave(ParserActions& actions);
    void param_byte(std::uint8_t byte) noexcept;
    void clear_sequence() noexcept;
    void decode_utf8(std::uint8_t byte, ParserActions& actions);
    void string_put(std::string_view bytes) noexcept;
    const char* complete_csi(const char* position, const char* end, ParserActions& actions);
    const char* complete_utf8(const char* position, const char* end, ParserActions& actions);

    ParserState state_ = ParserState::ground;
    Sequence sequence_;
    bool params_full_ = false; // a separator past the cap was seen
    std::uint8_t dcs_final_ = 0;
    bool string_overflow_ = false;
    bool osc_bel_ = false;
    std::string string_; // OSC, DCS or APC payload being collected
    std::size_t string_limit_ = 0;
    // UTF-8 decoder: code point so far, continuation bytes still expected, and the range the next
    // one must fall in (narrower after E0, ED, F0 and F4, which rules out overlongs and
    // surrogates).
    char32_t utf8_code_point_ = 0;
    std::uint8_t utf8_remaining_ = 0;
    std::uint8_t utf8_lower_ = 0x80;
    std::uint8_t utf8_upper_ = 0xBF;
};

} // namespace korvan::vt::engine
