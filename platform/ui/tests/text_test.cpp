#include "../src/text_impl.hpp"
#include "fonts.hpp"

#include <korvan/ui/app.hpp>
#include <korvan/ui/text.hpp>

#include <QFontDatabase>
#include <QRawFont>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace korvan::ui {
namespace {

using testing::mono;

class Text : public ::testing::Test {
protected:
    void SetUp() override { testing::register_mono(app.text_system()); }

    TextRun run(std::size_t len, Hsla colour = rgb(0xffffff)) const {
        TextRun r;
        r.len = len;
        r.font = mono();
        r.color = colour;
        return r;
    }

    App app;
    TextSystem& text = app.text_system();
};

TEST_F(Text, FontsComeFromMemoryAndARejectedSetRegistersNothing) {
    EXPECT_TRUE(text.has_family("JetBrains Mono"));
    const std::byte garbage[64] = {};
    const std::span<const std::byte> fonts[] = {testing::font_file("JetBrainsMono-Italic.ttf"),
                                                garbage};
    const auto result = text.add_fonts(fonts);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find("font 2 of 2"), std::string::npos);
}

TEST_F(Text, AdvanceOfOneCharacter) {
    // JetBrains Mono's advance is 600 units of 1000 per em: 8.4 px at 14 px.
    const auto m = text.advance(mono(), 14, U'M');
    ASSERT_TRUE(m.has_value());
    EXPECT_NEAR(*m, 8.4f, 0.01f);
    const auto missing = text.advance(Font{"JetBrains Mono", {}}, 14, U'\U0010FFFD');
    EXPECT_FALSE(missing.has_value());
}

TEST_F(Text, LineGeometryInByteOffsets) {
    // "a", "é" (2 bytes), "€" (3 bytes), "b": four cells of 8.4 px.
    const std::string line_text = "a\xC3\xA9\xE2\x82\xAC"
                                  "b";
    const TextRun runs[] = {run(line_text.size())};
    const ShapedLine line = text.shape_line(line_text, 14, runs);
    constexpr float cell = 8.4f;
    EXPECT_NEAR(line.width(), 4 * cell, 0.05f);
    ASSERT_EQ(line.len(), 7u);

    struct XCase {
        std::size_t index;
        float x;
    };
    for (const XCase c : {XCase{0, 0}, XCase{1, cell}, XCase{3, 2 * cell}, XCase{6, 3 * cell},
                          XCase{7, 4 * cell}, XCase{100, 4 * cell}}) {
        EXPECT_NEAR(line.x_for_index(c.index), c.x, 0.05f) << "x of index " << c.index;
    }

    struct IndexCase {
        float x;
        std::size_t closest;
        std::optional<std::size_t> at;
    };
    for (const IndexCase c :
         {IndexCase{-5, 0, 0}, IndexCase{3, 0, 0}, IndexCase{5, 1, 0}, IndexCase{12, 1, 1},
          IndexCase{20, 3, 3}, IndexCase{28, 6, 6}, IndexCase{4 * cell, 7, std::nullopt},
          IndexCase{99, 7, std::nullopt}}) {
        EXPECT_EQ(line.closest_index_for_x(c.x), c.closest) << "closest to x " << c.x;
        EXPECT_EQ(line.index_for_x(c.x), c.at) << "index at x " << c.x;
    }
}

TEST_F(Text, StyledRunsKeepTheirOwnExtent) {
    const std::string line_text = "abcdef";
    TextRun bold = run(2, rgb(0xff0000));
    bold.font.weight = font_weight::bold;
    bold.underline = UnderlineStyle{rgb(0xff0000), 1, true};
    const TextRun runs[] = {run(3), bold, run(1)};
    const ShapedLine line = text.shape_line(line_text, 14, runs);
    // Shaped advances are in 1/64 px, so six cells may differ from 6 x 8.4 by a little.
    EXPECT_NEAR(line.width(), 6 * 8.4f, 0.1f);
    EXPECT_NEAR(line.x_for_index(3), 3 * 8.4f, 0.1f);
    EXPECT_NEAR(line.x_for_index(5), 5 * 8.4f, 0.1f);
}

TEST_F(Text, TheCacheKeepsWhatTheLastFrameUsed) {
    const TextRun runs[] = {run(5)};
    const ShapedLine first = text.shape_line("hello", 14, runs);
    const ShapedLine again = text.shape_line("hello", 14, runs);
    EXPECT_EQ(first.impl(), again.impl());
    const TextRun other_colour[] = {run(5, rgb(0x00ff00))};
    EXPECT_NE(text.shape_line("hello", 14, other_colour).impl(), first.impl());

    text.finish_frame();
    EXPECT_EQ(text.shape_line("hello", 14, runs).impl(), first.impl()) << "used by the last frame";
    text.finish_frame();
    text.finish_frame();
    EXPECT_EQ(text.cache_size(), 0u);
    EXPECT_NE(text.shape_line("hello", 14, runs).impl(), first.impl());
}

// Clusters one per cell, `columns` each.
std::vector<GridCluster>
cells(const std::vector<std::pair<std::string_view, std::uint8_t>>& parts) {
    std::vector<GridCluster> out;
    std::uint32_t start = 0;
    std::uint32_t column = 0;
    for (const auto& [text, columns] : parts) {
        out.push_back({start, static_cast<std::uint32_t>(text.size()), column, columns});
        start += static_cast<std::uint32_t>(text.size());
        column += columns;
    }
    return out;
}

// A grid line as the frames draw it in the end: new clusters get a few milliseconds of shaping a
// frame, which a font opened for the first time on a busy machine can use up before the line is
// done, so its rest comes in the frames after.
template <typename Shape>
ShapedLine shaped_whole(TextSystem& text, Shape shape) {
    ShapedLine line = shape();
    for (int frame = 0; line.is_incomplete() && frame < 100; ++frame) {
        text.finish_frame();
        line = shape();
    }
    EXPECT_FALSE(line.is_incomplete());
    return line;
}

std::size_t glyph_count(const ShapedLine& line) {
    std::size_t count = 0;
    for (const auto& run : line.impl()->runs) {
        for (const QGlyphRun& glyphs : line.impl()->glyph_runs(run)) {
            count += static_cast<std::size_t>(glyphs.glyphIndexes().size());
        }
    }
    return count;
}

TEST_F(Text, GridRunsPlaceClustersAtTheirColumnsWithoutLigatures) {
    const float cell = 8.4f;
    // "->" and "==" are ligatures in JetBrains Mono; a grid keeps one glyph per cell.
    const auto arrow = cells({{"-", 1}, {">", 1}, {"=", 1}, {"=", 1}});
    text.finish_frame(); // each line below with a frame's time for new clusters
    const ShapedLine line =
        shaped_whole(text, [&] { return text.shape_grid("->==", arrow, cell, 14, run(4)); });
    EXPECT_EQ(glyph_count(line), 4u);
    EXPECT_FLOAT_EQ(line.width(), 4 * cell);

    // A wide character takes two cells; the geometry is that of the cells.
    const std::string wide = "\xE6\x97\xA5x";
    text.finish_frame();
    const ShapedLine mixed = shaped_whole(text, [&] {
        return text.shape_grid(wide, cells({{"\xE6\x97\xA5", 2}, {"x", 1}}), cell, 14,
                               run(wide.size()));
    });
    EXPECT_FLOAT_EQ(mixed.width(), 3 * cell);
    EXPECT_FLOAT_EQ(mixed.x_for_index(3), 2 * cell);
    EXPECT_EQ(mixed.index_for_x(1.5f * cell), 0u);
    EXPECT_EQ(mixed.index_for_x(2.5f * cell), 3u);
    EXPECT_EQ(mixed.closest_index_for_x(0.9f * cell), 0u);
    EXPECT_EQ(mixed.closest_index_for_x(1.1f * cell), 3u);
    EXPECT_FALSE(mixed.index_for_x(3 * cell));
    // The "x" is the glyph furthest right, whichever font the wide character came from.
    qreal rightmost = -1;
    for (const QGlyphRun& glyphs : mixed.impl()->glyph_runs(mixed.impl()->runs[0])) {
        for (const QPointF& position : glyphs.positions()) {
            rightmost = std::max(rightmost, position.x());
        }
    }
    EXPECT_NEAR(rightmost, 2 * cell, 0.01);
}

// A row in several styles is one line: a run for each stretch of one style, glyphs at the
// columns counted from the line's start, spaces with no glyphs, and a shortfall of the styles'
// lengths drawn in the last one.
TEST_F(Text, AGridLineInSeveralStylesKeepsARunPerStyle) {
    const float cell = 8.4f;
    TextRun bold = run(2, rgb(0x0000ff));
    bold.font.weight = font_weight::bold;
    bold.underline = UnderlineStyle{rgb(0x0000ff), 1, false};
    // The last style's length falls short of its text: "cd!" is all drawn bold.
    const std::vector<TextRun> styles = {run(2, rgb(0xff0000)), run(2, rgb(0x00ff00)), bold};
    const std::string row = "ab  cd!";
    std::vector<GridCluster> clusters =
        cells({{"a", 1}, {"b", 1}, {" ", 1}, {" ", 1}, {"c", 1}, {"d", 1}, {"!", 1}});
    // Shifted right by three cells: columns count from the line's start.
    for (GridCluster& cluster : clusters) {
        cluster.column += 3;
    }
    text.finish_frame();
    const ShapedLine line = shaped_whole(text, [&] {
        return text.shape_grid(std::string(row), std::vector(clusters), cell, 14, styles);
    });
    ASSERT_EQ(line.impl()->runs.size(), 3u);
    EXPECT_FLOAT_EQ(line.width(), 10 * cell);
    EXPECT_FALSE(line.uses_fallback_fonts()) << "a bold run is in its own face";
    struct Expected {
        Hsla colour;
        float x_start;
        float x_end;
        std::size_t glyphs;
        bool underline;
    };
    const Expected expected[] = {{rgb(0xff0000), 3 * cell, 5 * cell, 2, false},
                                 {rgb(0x00ff00), 5 * cell, 7 * cell, 0, false},
                                 {rgb(0x0000ff), 7 * cell, 10 * cell, 3, true}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& got = line.impl()->runs[i];
        EXPECT_EQ(got.color, expected[i].colour) << i;
        EXPECT_FLOAT_EQ(got.x_start, expected[i].x_start) << i;
        EXPECT_FLOAT_EQ(got.x_end, expected[i].x_end) << i;
        std::size_t count = 0;
        for (const QGlyphRun& glyphs : line.impl()->glyph_runs(got)) {
            count += static_cast<std::size_t>(glyphs.glyphIndexes().size());
        }
        EXPECT_EQ(count, expected[i].glyphs) << i;
        EXPECT_EQ(got.underline.has_value(), expected[i].underline) << i;
    }
    // Each run's glyphs are those of its clusters shaped alone in its style.
    const ShapedLine alone = shaped_whole(text, [&] {
        return text.shape_grid("cd!", cells({{"c", 1}, {"d", 1}, {"!", 1}}), cell, 14, bold);
    });
    const auto in_row_runs = line.impl()->glyph_runs(line.impl()->runs[2]);
    const auto alone_runs = alone.impl()->glyph_runs(alone.impl()->runs[0]);
    ASSERT_FALSE(in_row_runs.empty());
    ASSERT_FALSE(alone_runs.empty());
    const QGlyphRun in_row = in_row_runs.front();
    const QGlyphRun by_itself = alone_runs.front();
    EXPECT_EQ(in_row.glyphIndexes(), by_itself.glyphIndexes());
    EXPECT_TRUE(in_row.rawFont() == by_itself.rawFont());
    ASSERT_EQ(in_row.positions().size(), 3);
    for (qsizetype i = 0; i < 3; ++i) {
        EXPECT_NEAR(in_row.positions()[i].x(), by_itself.positions()[i].x() + 7 * cell, 0.01);
        EXPECT_NEAR(in_row.positions()[i].y(), by_itself.positions()[i].y(), 0.01);
    }
    EXPECT_EQ(line.index_for_x(7.5f * cell), 4u);
}

TEST_F(Text, GridGlyphsAreShapedOncePerFontAndCluster) {
    const auto four = cells({{"a", 1}, {"b", 1}, {"a", 1}, {"c", 1}});
    text.finish_frame();
    const std::uint64_t before = text.grid_clusters_shaped();
    (void)shaped_whole(text, [&] { return text.shape_grid("abac", four, 8.4f, 14, run(4)); });
    EXPECT_EQ(text.grid_clusters_shaped(), before + 3);
    (void)text.shape_grid("abac", four, 8.4f, 14, run(4, rgb(0x00ff00)));
    EXPECT_EQ(text.grid_clusters_shaped(), before + 3) << "a colour is not another font";
    TextRun bold = run(4);
    bold.font.weight = font_weight::bold;
    text.finish_frame(); // a frame's time for new clusters may be spent
    (void)shaped_whole(text, [&] { return text.shape_grid("abac", four, 8.4f, 14, bold); });
    EXPECT_EQ(text.grid_clusters_shaped(), before + 6);
}

TEST_F(Text, AGridFacePreparedWhenIdleHoldsAsciiAndTakesNoFramesShapingTime) {
    // Between frames (as a pane's owner prepares it) and in the middle of one that has spent
    // some of its time: either way the frames keep the time they had.
    const float sizes[] = {17, 19};
    for (const float size : sizes) {
        SCOPED_TRACE(size);
        text.finish_frame();
        if (size == sizes[1]) {
            (void)text.shape_grid("q", cells({{"q", 1}}), 8.4f, 14, run(1));
        }
        const auto spent = text.grid_shaping_this_frame();
        ASSERT_FALSE(text.grid_face_ready(mono(), size));
        text.prepare_grid(mono(), size);
        EXPECT_TRUE(text.grid_face_ready(mono(), size));
        EXPECT_EQ(text.grid_shaping_this_frame(), spent);
        const std::uint64_t shaped = text.grid_clusters_shaped();
        const ShapedLine line = text.shape_grid(
            "$ ls~", cells({{"$", 1}, {" ", 1}, {"l", 1}, {"s", 1}, {"~", 1}}), 8.4f, size, run(5));
        EXPECT_EQ(text.grid_clusters_shaped(), shaped) << "ASCII was shaped beforehand";
        EXPECT_FALSE(line.is_incomplete());
    }
}

TEST_F(Text, NewClustersPastAFramesShapingTimeWaitForTheNextFrame) {
    // Enough never-seen clusters, one run each, to take more than a frame's few milliseconds.
    std::vector<std::string> texts;
    for (char base = 'a'; base <= 'z'; ++base) {
        for (char16_t mark = 0x300; mark < 0x314; ++mark) {
            texts.push_back((QString(QChar(base)) + QChar(mark)).toStdString());
        }
    }
    std::size_t incomplete = 0;
    for (const std::string& t : texts) {
        incomplete += text.shape_grid(t, cells({{t, 1}}), 8.4f, 14, run(t.size())).is_incomplete();
    }
    EXPECT_GT(incomplete, 0u);
    text.finish_frame();
    EXPECT_FALSE(text.shape_grid(texts.back(), cells({{texts.back(), 1}}), 8.4f, 14,
                                 run(texts.back().size()))
                     .is_incomplete());
}

// What a line draws: each group's font, glyphs and their places.
std::string glyphs_of(const ShapedLine& line) {
    std::string out;
    for (const auto& group : line.impl()->groups) {
        out += group.font.familyName().toStdString() + ":";
        for (std::uint32_t i = group.start; i < group.start + group.count; ++i) {
            const QPointF at = line.impl()->glyph_positions[i];
            out += std::to_string(line.impl()->glyph_indexes[i]) + "@" +
                   std::to_string(std::lround(at.x() * 64)) + "," +
                   std::to_string(std::lround(at.y() * 64)) + " ";
        }
    }
    return out;
}

// Text only in fallback fonts (ideographs, emoji, symbols) keeps to the same bounds as the grid
// font's: a stream of more distinct clusters than a face keeps never grows the cache past its cap,
// a frame shapes what its time allows and leaves the rest for later frames, and once every line is
// complete it draws what each line drawn on its own, with nothing to bound it, draws.
TEST_F(Text, ClustersOnlyInFallbackFontsKeepTheCacheCapAndTheFramesShapingTime) {
    if (!QFontDatabase::families().contains("Noto Sans CJK SC")) {
        GTEST_SKIP() << "no CJK font installed (tools/setup installs fonts-noto-cjk)";
    }
    struct Line {
        std::string text;
        std::vector<GridCluster> clusters;
        ShapedLine shaped;
    };
    constexpr std::size_t kClustersPerLine = 100;
    constexpr std::size_t kLinesPerFrame = 50;
    // Ideographs past the cap, then emoji and symbols mixed.
    const std::size_t ideographs = TextSystem::kMostGridClustersPerFace + 2000;
    std::vector<Line> lines;
    for (std::size_t n = 0; n < ideographs + 6 * kClustersPerLine; ++n) {
        if (n % kClustersPerLine == 0) {
            lines.emplace_back();
        }
        const std::size_t k = n - ideographs;
        const char32_t c = n < ideographs ? U'\u4E00' + static_cast<char32_t>(n)
                           : k % 2 == 0   ? U'\U0001F600' + static_cast<char32_t>(k / 2 % 80)
                                          : U'\u2600' + static_cast<char32_t>(k / 2);
        Line& line = lines.back();
        const std::string cluster = QString::fromUcs4(&c, 1).toStdString();
        line.clusters.push_back({static_cast<std::uint32_t>(line.text.size()),
                                 static_cast<std::uint32_t>(cluster.size()),
                                 static_cast<std::uint32_t>(2 * line.clusters.size()), 2});
        line.text += cluster;
    }
    const auto shape = [](TextSystem& system, const Line& line) {
        return system.shape_grid(line.text, line.clusters, 8.4f, 14, [&] {
            TextRun r;
            r.len = line.text.size();
            r.font = mono();
            r.color = rgb(0xffffff);
            return r;
        }());
    };

    // A screen of new lines a frame, and again whatever earlier frames left out, until every
    // line is whole.
    text.finish_frame();
    std::size_t next = 0;
    std::size_t most_kept = 0;
    for (std::size_t frame = 0;; ++frame) {
        const std::uint64_t shaped_before = text.grid_clusters_shaped();
        std::size_t given = 0;
        const auto shape_again = [&](Line& line) {
            line.shaped = shape(text, line);
            given += line.clusters.size();
            most_kept = std::max(most_kept, text.grid_clusters_kept());
        };
        for (std::size_t i = 0; i < next; ++i) {
            if (lines[i].shaped.is_incomplete()) {
                shape_again(lines[i]);
            }
        }
        for (const std::size_t end = std::min(next + kLinesPerFrame, lines.size()); next < end;
             ++next) {
            shape_again(lines[next]);
        }
        if (frame == 0) {
            EXPECT_LT(text.grid_clusters_shaped() - shaped_before, given)
                << "a screen of clusters never seen is more than a frame's shaping";
        }
        text.finish_frame();
        if (next == lines.size() && std::none_of(lines.begin(), lines.end(), [](const Line& line) {
                return line.shaped.is_incomplete();
            })) {
            break;
        }
        ASSERT_LT(frame, 2000u) << "lines still incomplete";
    }
    EXPECT_LE(most_kept, TextSystem::kMostGridClustersPerFace);

    // Each line on its own, in a text system of its own, with frames to spare.
    for (const Line& line : lines) {
        TextSystem alone;
        ShapedLine drawn;
        for (int frame = 0; frame < 100 && (drawn.is_empty() || drawn.is_incomplete()); ++frame) {
            alone.finish_frame();
            drawn = shape(alone, line);
        }
        ASSERT_FALSE(drawn.is_incomplete());
        EXPECT_EQ(glyphs_of(line.shaped), glyphs_of(drawn)) << line.text;
    }
}

TEST_F(Text, EmojiPresentationPrefersTheColourEmojiFont) {
    if (!QFontDatabase::families().contains("Noto Color Emoji")) {
        GTEST_SKIP() << "no colour emoji font installed (tools/setup installs "
                        "fonts-noto-color-emoji)";
    }
    struct Case {
        std::string_view cluster;
        std::uint8_t columns;
        bool colour;
    };
    const Case cases[] = {
        {"\xF0\x9F\x98\x80", 2, true},          // grinning face
        {"\xF0\x9F\x9A\x80", 2, true},          // rocket
        {"\xE2\x9A\xA1", 2, true},              // high voltage, emoji by default
        {"\xE2\x98\xBA\xEF\xB8\x8F", 2, true},  // smiling face with VS16
        {"\xE2\x98\xBA", 1, false},             // smiling face, text by default
        {"\xE2\x9A\xA1\xEF\xB8\x8E", 1, false}, // high voltage with VS15
        {"A", 1, false},
    };
    for (const Case& c : cases) {
        text.finish_frame(); // each case with a frame's time for new clusters
        const std::string text_of(c.cluster);
        const ShapedLine line = text.shape_grid(text_of, cells({{c.cluster, c.columns}}), 8.4f, 14,
                                                run(text_of.size()));
        const QList<QGlyphRun> glyphs = line.impl()->glyph_runs(line.impl()->runs[0]);
        ASSERT_FALSE(glyphs.isEmpty()) << text_of;
        const QString family = glyphs.front().rawFont().familyName();
        EXPECT_EQ(family == "Noto Color Emoji", c.colour)
            << text_of << " from " << family.toStdString();
    }
}

TEST_F(Text, TruncationAndWrapping) {
    const std::string title = "A very long terminal title that cannot fit";
    const std::string cut = text.truncate_end(title, mono(), 14, 100);
    ASSERT_GE(cut.size(), 3u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
    const TextRun runs[] = {run(cut.size())};
    EXPECT_LE(text.shape_line(cut, 14, runs).width(), 100.0f);
    EXPECT_EQ(text.truncate_end("short", mono(), 14, 100), "short");

    // "alpha beta gamma" in cells of 8.4 px: 11 cells fit "alpha beta ".
    const auto lines = text.wrap("alpha beta gamma", mono(), 14, 11 * 8.4f + 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].start, 0u);
    EXPECT_EQ(lines[1].start, 11u);
    EXPECT_EQ(lines[1].end, 16u);
    EXPECT_EQ(text.wrap("alpha beta gamma", mono(), 14, 0).size(), 3u);
}

TEST_F(Text, WrapsAndCutsAreKeptForTheLastFrameAndAgreeWithTheUncached) {
    // Frames that take turns between two sets of widths keep evicting what the other set kept.
    const std::vector<std::string> texts = {"",
                                            "one",
                                            "alpha beta gamma",
                                            "YOUR MACHINES",
                                            "\xC2\xB7 this PC",
                                            "word\xE2\x80\x94word \xE6\xBC\xA2\xE5\xAD\x97 fin",
                                            "a-very-long-word-that-cannot-break and more"};
    const std::vector<float> widths[] = {{0, 30, 84.5f}, {1, 50, 1e6f}};
    for (int frame = 0; frame < 6; ++frame) {
        SCOPED_TRACE(frame);
        for (const float width : widths[frame % 3 == 0 ? 0 : 1]) {
            for (const std::string& t : texts) {
                SCOPED_TRACE(t + " at " + std::to_string(width));
                const auto wrapped = text.wrap(t, mono(), 14, width);
                const auto plain = text.wrap_uncached(t, mono(), 14, width);
                ASSERT_EQ(wrapped.size(), plain.size());
                for (std::size_t i = 0; i < plain.size(); ++i) {
                    EXPECT_EQ(wrapped[i].start, plain[i].start);
                    EXPECT_EQ(wrapped[i].end, plain[i].end);
                    EXPECT_EQ(wrapped[i].width, plain[i].width);
                }
                EXPECT_EQ(text.truncate_end(t, mono(), 14, width),
                          text.truncate_end_uncached(t, mono(), 14, width));
            }
        }
        text.finish_frame();
    }

    // Asked again in the same frame and the next: laid out once. Another font, size or width
    // is another measurement.
    text.finish_frame();
    text.finish_frame();
    EXPECT_EQ(text.measurements_kept(), 0u);
    const std::uint64_t before = text.text_layouts_made();
    (void)text.wrap("alpha beta gamma", mono(), 14, 0);
    (void)text.truncate_end("alpha beta gamma", mono(), 14, 40);
    EXPECT_EQ(text.text_layouts_made(), before + 2);
    (void)text.wrap("alpha beta gamma", mono(), 14, 0);
    text.finish_frame();
    (void)text.wrap("alpha beta gamma", mono(), 14, 0);
    (void)text.truncate_end("alpha beta gamma", mono(), 14, 40);
    EXPECT_EQ(text.text_layouts_made(), before + 2);
    Font bold = mono();
    bold.weight = font_weight::bold;
    (void)text.wrap("alpha beta gamma", bold, 14, 0);
    (void)text.wrap("alpha beta gamma", mono(), 13, 0);
    (void)text.wrap("alpha beta gamma", mono(), 14, 1);
    EXPECT_EQ(text.text_layouts_made(), before + 5);
    text.finish_frame();
    text.finish_frame();
    EXPECT_EQ(text.measurements_kept(), 0u);
}

} // namespace
} // namespace korvan::ui
