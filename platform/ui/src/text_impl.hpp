#pragma once

// What a shaped line holds, for the painter.

#include <korvan/ui/text.hpp>

#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QRawFont>
#include <QRectF>
#include <QTextLayout>

#include <memory>
#include <vector>

namespace korvan::ui {

QFont to_qfont(const Font& font, float font_size);

// Room around a line's ink, in logical pixels, for what drawing adds to the glyphs' boxes:
// antialiasing, and glyphs placed on whole device rows and quarter pixels.
inline constexpr float kInkRoom = 2;

struct ShapedLine::Impl {
    struct Run {
        // Laid-out lines: the run's glyphs. Grid runs keep theirs in `groups` instead.
        QList<QGlyphRun> glyphs;
        Hsla color;
        std::optional<Hsla> background;
        std::optional<UnderlineStyle> underline;
        std::optional<StrikethroughStyle> strikethrough;
        float x_start = 0;
        float x_end = 0;
        float underline_offset = 1; // below the baseline
        float strikeout_offset = 0; // above the baseline
        // Grid runs: how far the glyphs and the baseline sit below where the line's box puts
        // them, for a run in a face of other metrics than the line's first.
        float shift = 0;
        float baseline_shift = 0;
        // Grid runs: `color` as the painter takes it, worked out once when shaped.
        QColor ink;
        // Grid runs: the run's glyph groups in the line's `groups`.
        std::uint32_t first_group = 0;
        std::uint32_t group_count = 0;
    };
    // Grid lines: the glyphs of every run in one font, a slice of `glyph_indexes` and
    // `glyph_positions` (glyph runs made to draw through Qt point into them, so they never change
    // once shaped).
    struct GlyphGroup {
        QRawFont font;
        std::uint32_t start = 0;
        std::uint32_t count = 0;
        // In a font other than the run's own (a fallback font, colour emoji among them).
        bool fallback = false;
    };

    std::string text;
    float font_size = 0;
    float width = 0;
    float ascent = 0;
    float descent = 0;
    // What the glyphs, underlines and strikethroughs cover, from the line's origin at the top of
    // its box (where glyph positions start).
    QRectF ink;
    std::vector<Run> runs;
    std::vector<GlyphGroup> groups;
    std::vector<quint32> glyph_indexes;
    std::vector<QPointF> glyph_positions;
    // Set for a grid run: its clusters, and the cell width that places them.
    std::vector<GridCluster> grid;
    float cell_width = 0;
    // A grid run drawn without some of its clusters, which were left for a later frame.
    bool incomplete = false;
    // A grid run with glyphs from fonts other than the grid font.
    bool fallback = false;
    // Byte offset of the text at each UTF-16 index, one entry past the end.
    std::vector<std::uint32_t> byte_of_utf16;
    std::unique_ptr<QTextLayout> layout;

    int utf16_of_byte(std::size_t byte) const;
    // A glyph run of one of the line's groups, pointing into the line's arrays (for drawing
    // through Qt: no copy is made).
    QGlyphRun glyph_run(const GlyphGroup& group) const;
    // The glyph runs of `run`, whichever way the line was shaped.
    QList<QGlyphRun> glyph_runs(const Run& run) const;
};

} // namespace korvan::ui
