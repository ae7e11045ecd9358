/*
 * Gives the number of terminal cells a code point takes, 0, 1 or 2, by searching fixed tables of
 * inclusive ranges.
 */
#include <korvan/base/utf8.hpp>
#include <korvan/model/text_units.hpp>

#include <array>
#include <utility>

namespace korvan::model {

namespace {

using Range = std::pair<char32_t, char32_t>; // inclusive

constexpr std::array zero_width_ranges{
    Range{0x0300, 0x036F}, Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF}, Range{0x200B, 0x200F},
    Range{0x20D0, 0x20FF}, Range{0xFE00, 0xFE0F}, Range{0xFE20, 0xFE2F},
};

constexpr std::array wide_ranges{
    Range{0x1100, 0x115F},   Range{0x2E80, 0x303E},   Range{0x3041, 0x33FF},
    Range{0x3400, 0x4DBF},   Range{0x4E00, 0x9FFF},   Range{0xA000, 0xA4CF},
    Range{0xAC00, 0xD7A3},   Range{0xF900, 0xFAFF},   Range{0xFE30, 0xFE4F},
    Range{0xFF00, 0xFF60},   Range{0xFFE0, 0xFFE6},   Range{0x1F300, 0x1F64F},
    Range{0x1F900, 0x1F9FF}, Range{0x20000, 0x3FFFD},
};

template <std::size_t size>
constexpr bool in_ranges(const std::array<Range, size>& ranges, char32_t code) {
    for (const auto& [first, last] : ranges) {
        if (code >= first && code <= last) {
            return true;
        }
    }
    return false;
}

} // namespace

// Zero width is tested first, and whatever is in neither table takes one cell: 0x0301 gives 0,
// 0x4E00 gives 2 and 0x41 gives 1.
int char_cell_width(char32_t code) {
    if (base::is_control(code) || in_ranges(zero_width_ranges, code)) {
        return 0;
    }
    return in_ranges(wide_ranges, code) ? 2 : 1;
}

// Control characters also have width 0 but are excluded here, so caret movement does not treat
// them as attached to the preceding character.
bool is_zero_width(char32_t code) {
    return !base::is_control(code) && char_cell_width(code) == 0;
}

} // namespace korvan::model
