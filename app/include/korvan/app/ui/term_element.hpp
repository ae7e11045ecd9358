#pragma once

// The element that draws one terminal over its whole box: it sizes the grid from the font, has
// the view prepare a frame, turns the snapshot into rectangles, shaped runs, a cursor and the
// input-method composition, and hands the geometry and the window title back to the view.

#include <korvan/app/ui/term_view.hpp>
#include <korvan/ui/color.hpp>
#include <korvan/ui/element.hpp>
#include <korvan/ui/text.hpp>
#include <korvan/ui/window.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace korvan::app {

inline constexpr float kTermFontSize = 14.0f;
inline constexpr float kTermFallbackCellWidth = 8.4f;
inline constexpr float kTermLineHeightFactor = 18.2f;

// A stretch of one row drawn in one style.
struct CellRun {
    bool has_background = false;
    ui::Hsla background;
    ui::Hsla color;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikethrough = false;
    std::uint16_t start_column = 0;
    std::uint16_t columns = 0;
    bool wide = false;
};

// What one row gave the last frames: its cells as drawn, its row text, and its rectangles and
// shaped runs placed from the row's origin. A row whose cells, colours and font are unchanged
// is taken from here and not shaped again, wherever it moved on the screen.
struct TermRowCache {
    struct Row {
        std::vector<vt::RenderCell> cells;
        std::string text;
        std::vector<ui::Quad> backgrounds;
        std::vector<std::pair<ui::ShapedLine, float>> lines;
        // Where its lines may paint, from the row's origin: marks stacked on its glyphs and tall
        // glyphs of fallback fonts reach past the row.
        ui::Bounds ink;
        // Some glyphs were left for a later frame: the row is built again then.
        bool incomplete = false;
        // Some glyphs come from fallback fonts: the row's text is always painted directly.
        bool fallback = false;
        // The row's text drawn once, over its ink, for the frames that show it unchanged.
        ui::PaintLayer layer;
        std::uint64_t frame = 0;
    };
    // What every cached row depends on besides its cells.
    ui::Font font;
    float cell_width = 0;
    float line_height = 0;
    vt::Rgb foreground;
    vt::Rgb background;
    std::uint64_t frame = 0;
    std::unordered_map<std::size_t, std::shared_ptr<Row>> rows;
    // By screen row: the line version the last frame drew there and the row it used. A line
    // the last frame drew, there or elsewhere, is neither hashed nor compared again.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Row>>> shown;
    // Rows shaped (not taken from the cache) by the last frame; for tests and benchmarks.
    std::size_t shaped_last_frame = 0;
};

struct TerminalPrepaint {
    // A row's text at the row's origin: painted from its kept pixels, or its lines anew.
    struct RowText {
        std::shared_ptr<TermRowCache::Row> row;
        ui::Point origin;
        bool from_pixels = false;
    };
    std::optional<ui::ShapedLine> preedit_line;
    ui::Point preedit_origin;
    // Every row's backgrounds, then the selection and the cursor, lie under every row's text,
    // which goes in row order: a row's glyphs may reach over its neighbours'.
    std::vector<ui::Quad> backgrounds;
    std::vector<ui::Quad> selections;
    std::vector<RowText> text;
    ui::Hitbox hitbox;
    std::optional<ui::Quad> cursor;
    std::optional<ui::Quad> preedit_background;
    float line_height = 0;
};

class TerminalElement final : public ui::CustomElement<std::monostate, TerminalPrepaint> {
public:
    explicit TerminalElement(ui::Entity<TermView> view) : view_(std::move(view)) {}

    std::pair<ui::LayoutId, std::monostate> request_layout(ui::Window& window,
                                                           ui::App& app) override;
    TerminalPrepaint prepaint(ui::Bounds bounds, std::monostate& layout, ui::Window& window,
                              ui::App& app) override;
    void paint(ui::Bounds bounds, std::monostate& layout, TerminalPrepaint& prepaint,
               ui::Window& window, ui::App& app) override;

private:
    ui::Entity<TermView> view_;
};

// round(18.2 x scale) / scale, halves away from zero: a whole number of device pixels.
float terminal_line_height(float scale);
// The grid that fits `size` with these cells: at least 2 x 1, at most 65535 x 65535.
model::GridPoint terminal_grid_size(ui::Size size, float cell_width, float line_height);

// True exactly when the value is present and, trimmed of white space, is "1".
bool a11y_title_enabled(std::optional<std::string_view> value);
// a11y_title_enabled of KORVAN_A11Y_TITLE (valid UTF-8 only), read once per process.
bool read_a11y_title_env();
// The instant the screen-reader check measures from, taken the first time it is asked for.
std::chrono::steady_clock::time_point a11y_check_epoch();
// Whether a screen reader runs, asked of the system at most once per 1000 ms (`now_ms` counts
// from the epoch); an earlier clock reading asks again.
bool screen_reader_active(std::uint64_t now_ms, bool (*query)());

} // namespace korvan::app
