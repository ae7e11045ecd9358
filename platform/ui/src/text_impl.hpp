#pragma once

// What a shaped line holds, for the painter.

#include <korvan/ui/text.hpp>

#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QTextLayout>

#include <memory>
#include <vector>

namespace korvan::ui {

QFont to_qfont(const Font& font, float font_size);

struct ShapedLine::Impl {
    struct Run {
        QList<QGlyphRun> glyphs;
        Hsla color;
        std::optional<Hsla> background;
        std::optional<UnderlineStyle> underline;
        std::optional<StrikethroughStyle> strikethrough;
        float x_start = 0;
        float x_end = 0;
        float underline_offset = 1; // below the baseline
        float strikeout_offset = 0; // above the baseline
    };

    std::string text;
    float font_size = 0;
    float width = 0;
    float ascent = 0;
    float descent = 0;
    std::vector<Run> runs;
    // Set for a grid run: its clusters, and the cell width that places them.
    std::vector<GridCluster> grid;
    float cell_width = 0;
    // Byte offset of the text at each UTF-16 index, one entry past the end.
    std::vector<std::uint32_t> byte_of_utf16;
    std::unique_ptr<QTextLayout> layout;

    int utf16_of_byte(std::size_t byte) const;
};

} // namespace korvan::ui
