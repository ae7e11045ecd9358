#pragma once

// The units the text models count in: UTF-8 byte offsets inside the models, UTF-16 code units at
// the input-method interface, and terminal cells for caret moves and geometry.

#include <cstddef>

namespace korvan::model {

// Byte offsets into a UTF-8 text, on character boundaries.
struct ByteRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// Offsets in UTF-16 code units, as the UI framework's input-method interface counts them.
struct Utf16Range {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const Utf16Range&) const = default;
};

// 0 for controls, combining marks, zero-width spaces and joiners and variation selectors; 2 for
// the wide East Asian and emoji blocks; 1 for everything else.
int char_cell_width(char32_t code);

// Not a control, and 0 cells wide: the caret steps over these together with the character
// before them.
bool is_zero_width(char32_t code);

} // namespace korvan::model
