#pragma once

// What the print paths and the SGR pass share: measuring a run of printable ASCII, and printing one
// letter. Inline here, as both sit on the hottest paths.

#include "engine/state.hpp"

#include <korvan/base/simd.hpp>

#include <bit>
#include <cstddef>

namespace korvan::vt::engine {

// A run of printable ASCII at least this long is left to the parser's bulk path.
inline constexpr std::size_t kLongAscii = 16;

// How many bytes of printable ASCII start at `p`, counted up to kLongAscii, which are all
// readable.
inline std::size_t ascii_run_at(const unsigned char* p) noexcept {
#if KORVAN_SSE2
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i printable = _mm_andnot_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)),
                                               _mm_cmpgt_epi8(bytes, _mm_set1_epi8(0x1F)));
    return static_cast<std::size_t>(
        std::countr_one(static_cast<unsigned>(_mm_movemask_epi8(printable))));
#else
    std::size_t run = 0;
    while (run < kLongAscii && p[run] >= 0x20 && p[run] < 0x7F) {
        ++run;
    }
    return run;
#endif
}

inline void EmulatorState::print_letter(unsigned char letter) {
    Screen& screen = *screen_;
    if (!screen.print_plain(letter, 1, screen.pen_style())) {
        screen.print(letter, 1, false);
    }
    last_printed_ = letter;
    previous_code_point_ = letter;
    grapheme_state_ = 0;
}

} // namespace korvan::vt::engine
