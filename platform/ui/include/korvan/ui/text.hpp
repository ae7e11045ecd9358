#pragma once

// The text system: fonts registered from memory, font resolution with fallbacks, the advance of a
// character, shaping of one line from styled runs, line geometry in byte offsets of the line's
// UTF-8 text, ellipsis truncation, word wrapping, and caches of shaped lines, wraps and
// truncations that keep what the last frame used.

#include <korvan/ui/color.hpp>
#include <korvan/ui/style.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvan::ui {

struct TextError {
    std::string message;
    std::string to_string() const { return message; }
    std::string debug_string() const { return "TextError(" + message + ")"; }
};

struct UnderlineStyle {
    Hsla color;
    float thickness = 1;
    bool wavy = false;
    friend bool operator==(const UnderlineStyle&, const UnderlineStyle&) = default;
};

struct StrikethroughStyle {
    Hsla color;
    float thickness = 1;
    friend bool operator==(const StrikethroughStyle&, const StrikethroughStyle&) = default;
};

// `len` bytes of the line's UTF-8 text drawn in one style.
struct TextRun {
    std::size_t len = 0;
    Font font;
    Hsla color;
    std::optional<Hsla> background;
    std::optional<UnderlineStyle> underline;
    std::optional<StrikethroughStyle> strikethrough;
    friend bool operator==(const TextRun&, const TextRun&) = default;
};

struct FontMetrics {
    float ascent = 0;
    float descent = 0;
    float line_height = 0;
};

// One shaped line: glyphs placed by the fonts' advances from x = 0, no wrapping, no forced width.
// Cheap to copy; the layout is shared.
class ShapedLine {
public:
    struct Impl;

    ShapedLine() = default;

    float width() const;
    float ascent() const;
    float descent() const;
    float font_size() const;
    // Length in bytes of the line's text.
    std::size_t len() const;
    const std::string& text() const;

    // The x of the first glyph whose text index is at or after `index`; the width when none is.
    float x_for_index(std::size_t index) const;
    // The glyph boundary nearest to x; the line's length when x lies past its end.
    std::size_t closest_index_for_x(float x) const;
    // None when x is at or past the width; otherwise the index of the last glyph that starts at or
    // before x, or 0 before the first glyph.
    std::optional<std::size_t> index_for_x(float x) const;

    // Where painting the line at `origin` in a line `line_height` high may touch: the line's box
    // and backgrounds, and its glyphs and decorations wherever they reach (marks stacked above
    // or below, tall glyphs of fallback fonts, overhangs), with room for their edges.
    Bounds paint_bounds(Point origin, float line_height) const;

    bool is_empty() const { return impl_ == nullptr; }
    // A grid run whose new clusters did not all fit in this frame's shaping time: shape it again
    // in a later frame.
    bool is_incomplete() const;
    // A grid run with glyphs from fonts other than the grid font (fallback, emoji): such glyphs
    // may come out differently when drawn into kept pixels than straight onto the window.
    bool uses_fallback_fonts() const;
    const Impl* impl() const { return impl_.get(); }

private:
    friend class TextSystem;
    explicit ShapedLine(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// One cell of a monospace grid run: `len` bytes of the run's text from `start` (one grapheme
// cluster, never empty), drawn from `column` (counted from the run's first cell) over `columns`
// cells.
struct GridCluster {
    std::uint32_t start = 0;
    std::uint32_t len = 0;
    std::uint32_t column = 0;
    std::uint8_t columns = 1;
};

// One line of a wrapped text: a byte range of the text and its width.
struct WrappedLine {
    std::size_t start = 0;
    std::size_t end = 0;
    float width = 0;
};

class TextSystem {
public:
    TextSystem();
    ~TextSystem();
    TextSystem(const TextSystem&) = delete;
    TextSystem& operator=(const TextSystem&) = delete;

    // Registers fonts from memory, all or none reported: the bytes are used in place and must stay
    // valid for the life of the process.
    std::expected<void, TextError> add_fonts(std::span<const std::span<const std::byte>> fonts);
    // Whether a family of that name is known (registered or installed).
    bool has_family(std::string_view family) const;

    // The advance of `character` at `font_size` pixels; an error when the font has no glyph.
    std::expected<float, TextError> advance(const Font& font, float font_size,
                                            char32_t character) const;
    FontMetrics metrics(const Font& font, float font_size) const;

    // Shapes `text` as one line; the runs' lengths add up to the text's length (a shortfall is
    // drawn in the last run's style). Served from the cache when the same line was shaped in
    // this frame or the last one.
    ShapedLine shape_line(std::string_view text, float font_size, std::span<const TextRun> runs);
    ShapedLine shape_line_uncached(std::string_view text, float font_size,
                                   std::span<const TextRun> runs) const;

    // A run of grid cells in one style, each cluster placed at its column x `cell_width` without
    // ligatures. A monospace grid needs no shaping call per run: the glyphs of each cluster are
    // kept per (font, size, cluster), and only a cluster never seen in that font is shaped, on
    // its own. A cluster with emoji presentation prefers a colour emoji font when one is
    // installed. The line's width is the cells' width; its text geometry (x_for_index and the
    // like) is that of the cells. New clusters get a few milliseconds of shaping a frame (a
    // frame ends at finish_frame); a line that needed more is incomplete.
    ShapedLine shape_grid(std::string_view text, std::span<const GridCluster> clusters,
                          float cell_width, float font_size, const TextRun& style);
    // The same, keeping the caller's text and clusters instead of copies of them.
    ShapedLine shape_grid(std::string&& text, std::vector<GridCluster>&& clusters, float cell_width,
                          float font_size, const TextRun& style);
    // A row of grid cells in several styles: the styles cover the text in order, `len` bytes
    // each (the last one also whatever is left), and each cluster is drawn in the style its first
    // byte falls in. Cluster columns count from the line's first cell.
    ShapedLine shape_grid(std::string&& text, std::vector<GridCluster>&& clusters, float cell_width,
                          float font_size, std::span<const TextRun> styles);
    // How many clusters shape_grid has shaped (cache misses) since the start; for tests and
    // benchmarks.
    std::uint64_t grid_clusters_shaped() const;
    // Whether grid runs in this font and size have their face: its font, and the installed
    // fonts that stand in for characters it lacks, opened.
    bool grid_face_ready(const Font& font, float font_size) const;
    // Opens the face, which takes tens of milliseconds the first time for a size (every
    // installed font is opened then), and shapes printable ASCII into it: a grid's owner calls
    // it when idle, so that the frame that first draws the grid's text (the echo of a first
    // key) does not wait for it. Does nothing when the face is ready. Its shaping is no frame's:
    // it takes nothing from the shaping time of the frame in progress or the next one.
    void prepare_grid(const Font& font, float font_size);
    // The time shape_grid has spent this frame shaping clusters not seen before; for tests.
    std::chrono::steady_clock::duration grid_shaping_this_frame() const;
    // How many fonts grid faces and their fallbacks have opened since the start; for tests.
    std::uint64_t grid_fonts_loaded() const;
    // The most clusters a face (font and size) keeps, whichever font drew them: past it the
    // face starts afresh.
    static constexpr std::size_t kMostGridClustersPerFace = 16384;
    // How many clusters the faces keep now, all together; for tests.
    std::size_t grid_clusters_kept() const;

    // `text` cut at the end with "…" so that it fits in `width` pixels; unchanged when it fits.
    // Served from the cache when the same cut was asked for in this frame or the last one.
    std::string truncate_end(std::string_view text, const Font& font, float font_size,
                             float width) const;
    std::string truncate_end_uncached(std::string_view text, const Font& font, float font_size,
                                      float width) const;
    // Breaks `text` between words into lines no wider than `width` (a word wider than that stands
    // alone); a width of 0 gives one word per line. Served from the cache when the same wrap was
    // asked for in this frame or the last one.
    std::vector<WrappedLine> wrap(std::string_view text, const Font& font, float font_size,
                                  float width) const;
    std::vector<WrappedLine> wrap_uncached(std::string_view text, const Font& font, float font_size,
                                           float width) const;

    // Ends a frame: lines, wraps and truncations not used since the last call are dropped from
    // the caches.
    void finish_frame();
    // Ends a frame that drew only part of the window: only the shaping budget starts again,
    // and the caches are swept only once they have grown well past the last whole frame's.
    void finish_partial_frame();
    // Shaped lines kept.
    std::size_t cache_size() const;
    // Wraps and truncations kept.
    std::size_t measurements_kept() const;
    // How many lines, wraps and truncations were laid out through Qt (cache misses) since the
    // start; for tests and benchmarks.
    std::uint64_t text_layouts_made() const;

private:
    struct CacheKey;
    struct CacheKeyHash;
    struct Cache;
    struct GlyphCache;
    std::unique_ptr<Cache> cache_;
    std::unique_ptr<GlyphCache> glyphs_;
};

} // namespace korvan::ui
