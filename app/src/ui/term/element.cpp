/*
 * Draws a terminal's grid of cells as a UI element. `prepaint` measures a cell, asks the view for
 * a frame at the resulting grid size, turns its snapshot into placed fills, shaped lines and a
 * cursor, and gives the layout back to the view; `paint` draws that result and registers the
 * frame's input. Rows are built from their own origin, so the view's `TermRowCache` can reuse one
 * wherever its content turns up: first by line version among the last frame's rows, then by a hash
 * of the cells, confirmed by comparing them.
 */
#include <korvan/app/ui/term_element.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/ui/view_input.hpp>

#include <QAccessible>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <span>

namespace korvan::app {

namespace {

constexpr std::uint32_t kAccent = 0x60A5FA;
constexpr float kSelectionAlpha = 0.3f;
// The cursor is painted over the backgrounds and under the text, so a translucent block lets the
// cell's own fill show through.
constexpr float kBlockCursorAlpha = 0.55f;
constexpr float kFaintAlpha = 0.6f;

ui::Hsla to_hsla(vt::Rgb color, float alpha = 1.0f) {
    return ui::Hsla::from_rgb8(color.r, color.g, color.b, alpha);
}

// Snaps a logical coordinate to a whole device pixel: at scale 2, 10.3 is 20.6 device pixels,
// rounds to 21 and gives 10.5. The scale must not be zero.
float round_to_device(float value, float scale) {
    return std::round(value * scale) / scale;
}

// Device pixels as the backend takes them: negative or NaN give 0, overflow the largest value.
std::uint32_t to_device_pixels(float value) {
    // Written as a negation because NaN fails every ordered comparison: `value <= 0` would let it
    // through to the cast.
    if (!(value > 0)) {
        return 0;
    }
    // 4294967040 is 2^32 - 256, the largest float below 2^32. Anything greater does not fit in 32
    // bits, and casting it would be undefined behaviour.
    if (value > 4294967040.0f) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

ui::Quad filled(ui::Bounds bounds, ui::Hsla color) {
    ui::Quad quad;
    quad.bounds = bounds;
    quad.background = color;
    return quad;
}

ui::Quad hollow(ui::Bounds bounds, ui::Hsla color) {
    ui::Quad quad;
    quad.bounds = bounds;
    quad.background = ui::transparent();
    quad.border_widths = ui::Edges<float>::all(1.0f);
    quad.border_color = color;
    return quad;
}

// The first code point of a cell's text, as the row texts keep it (one character per column).
std::string_view first_code_point(std::string_view text) {
    return base::first_characters(text, 1);
}

// Lays out one row from the row's origin: its backgrounds as fills, one for each stretch of
// one colour, and its text as one shaped line with a style for each run of equal cells.
struct RowBuilder {
    // Both references must outlive the builder. `prepaint` makes one builder per frame and uses it
    // for each row that has to be built.
    ui::TextSystem& text_system;
    const ui::Font& font;
    float cell_width = 0;
    float line_height = 0;
    // The row's line being gathered: text, clusters (columns from the row's start) and styles.
    std::string text;
    std::vector<ui::GridCluster> clusters;
    // The first `used_styles` are the line's; the room is kept from row to row, so that a run's
    // style does not copy the font (its fallbacks are a vector of names) each time.
    std::vector<ui::TextRun> styles;
    std::size_t used_styles = 0;
    // Where the open run's text and clusters begin, and whether any of its cells has ink.
    std::size_t run_text = 0;
    std::size_t run_clusters = 0;
    bool run_ink = false;

    // Marks where the run begins, so that `end_run` can cut its cells off again. The run before
    // must have been ended first, as `end_run` reads the same marks.
    void begin_run() {
        run_text = text.size();
        run_clusters = clusters.size();
        run_ink = false;
    }

    // The cluster records where the cell's text begins, so it is pushed before the text grows. Its
    // column counts from the start of the row, not of the run, which is why cutting out a blank
    // run leaves the cells after it in their places.
    void add_cell(std::string_view cell_text, std::uint32_t column, bool wide) {
        clusters.push_back(ui::GridCluster{static_cast<std::uint32_t>(text.size()),
                                           static_cast<std::uint32_t>(cell_text.size()), column,
                                           wide ? std::uint8_t{2} : std::uint8_t{1}});
        if (cell_text.size() == 1) {
            text.push_back(cell_text[0]);
        } else {
            text += cell_text;
        }
        // One cell with ink is enough for the whole run, so later cells skip the test.
        if (!run_ink) {
            run_ink = cell_text.size() == 1
                          ? !base::is_white_space(static_cast<unsigned char>(cell_text[0]))
                          : !base::trim_white_space(cell_text).empty();
        }
    }

    // Ends the open run, whose style `run` holds: its fill, and its cells in the row's line
    // unless they draw nothing.
    void end_run(const CellRun& run, TermRowCache::Row& out) {
        const float x = static_cast<float>(run.start_column) * cell_width;
        if (run.has_background) {
            // Neighbouring runs can share a background and differ in text colour or weight. With
            // cells 8 wide, a fill over columns 0 to 2 ends at 24, just where a run from column 3
            // begins, so that fill grows instead of a new one being added. The test is for exact
            // equality; when it fails, the run gets a fill of its own.
            ui::Quad* last = out.backgrounds.empty() ? nullptr : &out.backgrounds.back();
            // A colour that goes on where the last fill ends widens it.
            if (last && last->background == run.background &&
                last->bounds.origin.x + last->bounds.size.width == x) {
                last->bounds.size.width += static_cast<float>(run.columns) * cell_width;
            } else {
                out.backgrounds.push_back(
                    filled({{x, 0}, {static_cast<float>(run.columns) * cell_width, line_height}},
                           run.background));
            }
        }
        // A blank run that is underlined or struck through still draws something, so only bare
        // ones are cut back to the marks. Its fill has been added above by then. A row of nothing
        // but bare runs leaves `used_styles` at 0 and gets no shaped line.
        if (!run_ink && !run.underline && !run.strikethrough) {
            text.resize(run_text);
            clusters.resize(run_clusters);
            return;
        }
        if (used_styles == styles.size()) {
            styles.emplace_back();
            styles.back().font = font;
        }
        // The entry may still hold the style of a run from an earlier row, so whatever a run can
        // change is written or reset here. Without the resets an old underline would show up
        // again.
        ui::TextRun& style = styles[used_styles++];
        // The lengths have to add up to the whole of `text`. They do, because a run that is cut
        // out adds neither text nor a style.
        style.len = text.size() - run_text;
        style.font.weight = run.bold ? ui::font_weight::bold : font.weight;
        style.font.style = run.italic ? ui::FontStyle::Italic : font.style;
        style.color = run.color;
        style.background.reset();
        style.underline.reset();
        if (run.underline) {
            style.underline = ui::UnderlineStyle{run.color, 1.0f, false};
        }
        style.strikethrough.reset();
        if (run.strikethrough) {
            style.strikethrough = ui::StrikethroughStyle{run.color, 1.0f};
        }
    }

    // Shapes the gathered line, if any text was gathered.
    void finish(TermRowCache::Row& out) {
        if (used_styles != 0) {
            out.lines.emplace_back(
                text_system.shape_grid(std::move(text), std::move(clusters), cell_width,
                                       kTermFontSize,
                                       std::span<const ui::TextRun>(styles.data(), used_styles)),
                0.0f);
        }
        // After shaping, both have been moved from and are in an unspecified state; clearing makes
        // them usable for the next row. `styles` keeps its entries, and only the count goes back.
        text.clear();
        clusters.clear();
        used_styles = 0;
    }
};

// Cells that take the same style: equal in everything but their text.
bool same_look(const vt::RenderCell& a, const vt::RenderCell& b) {
    return a.fg == b.fg && a.bg == b.bg && a.bold == b.bold && a.faint == b.faint &&
           a.italic == b.italic && a.underlined == b.underlined &&
           a.strikethrough == b.strikethrough && a.inverse == b.inverse &&
           a.underline == b.underline;
}

// What a cell shows: equal cells draw the same.
bool same_cell(const vt::RenderCell& a, const vt::RenderCell& b) {
    return a.text == b.text && a.fg == b.fg && a.bg == b.bg && a.bold == b.bold &&
           a.faint == b.faint && a.italic == b.italic && a.underlined == b.underlined &&
           a.strikethrough == b.strikethrough && a.inverse == b.inverse &&
           a.invisible == b.invisible && a.wide == b.wide && a.underline == b.underline;
}

// Gives the key into the cache's `rows`. It must not take in anything that `same_cell` ignores, or
// equal rows would get different keys. Different rows may share a key, since the lookup compares
// the cells as well.
std::size_t row_hash(const std::vector<vt::RenderCell>& cells) {
    std::uint64_t seed = cells.size();
    const auto mix = [&](std::uint64_t value) {
        seed = (seed ^ value) * 0x9e3779b97f4a7c15ULL;
        seed ^= seed >> 29;
    };
    const auto colour = [](const std::optional<vt::Rgb>& c) -> std::uint64_t {
        // Bit 24 marks a colour as set, so black (1 << 24) differs from no colour (0).
        return c ? (std::uint64_t{1} << 24) | (std::uint64_t{c->r} << 16) |
                       (std::uint64_t{c->g} << 8) | c->b
                 : 0;
    };
    for (const vt::RenderCell& cell : cells) {
        // A cell's text is mostly one byte, and seldom more than eight: those are taken as a
        // number instead of hashed apart.
        const std::size_t length = cell.text.size();
        if (length <= sizeof(std::uint64_t)) {
            std::uint64_t bytes = 0;
            for (std::size_t i = 0; i < length; ++i) {
                bytes |= std::uint64_t{static_cast<unsigned char>(cell.text[i])} << (8 * i);
            }
            // The first byte is the lowest, so "ab" gives 0x6261. The length, at most 8, is mixed
            // in at bits 59 to 62, which tells an empty text from a single NUL byte.
            mix(bytes ^ (std::uint64_t{length} << 59));
        } else {
            mix(std::hash<std::string_view>{}(cell.text));
        }
        const std::uint64_t flags =
            std::uint64_t{cell.bold} | std::uint64_t{cell.faint} << 1 |
            std::uint64_t{cell.italic} << 2 | std::uint64_t{cell.underlined} << 3 |
            std::uint64_t{cell.strikethrough} << 4 | std::uint64_t{cell.inverse} << 5 |
            std::uint64_t{cell.invisible} << 6 | std::uint64_t{cell.wide} << 7 |
            std::uint64_t{cell.underline} << 10;
        // The parts lie side by side: the foreground in bits 0 to 24, the background in 25 to 49,
        // the flags from 50 up. `underline`, the topmost flag field, then starts at bit 60, which
        // leaves it four bits. A new flag has to fit in this layout.
        mix(colour(cell.fg) ^ (colour(cell.bg) << 25) ^ (flags << 50));
    }
    return static_cast<std::size_t>(seed);
}

// The background colour counts only if there is one, since a run without a background never has it
// filled in. Position and width are no part of the style.
bool same_style(const CellRun& run, const CellRun& cell) {
    return run.bold == cell.bold && run.italic == cell.italic && run.underline == cell.underline &&
           run.strikethrough == cell.strikethrough && run.color == cell.color &&
           run.has_background == cell.has_background &&
           (!run.has_background || run.background == cell.background);
}

// Colours as the framework takes them, converted once per run of equal colour: neighbouring
// cells mostly share theirs.
struct ColourCache {
    vt::Rgb rgb;
    // No caller passes a negative alpha, so the first call converts its colour instead of
    // returning the empty `hsla`.
    float alpha = -1;
    ui::Hsla hsla;

    ui::Hsla operator()(vt::Rgb colour, float a) {
        if (!(alpha == a && rgb == colour)) {
            rgb = colour;
            alpha = a;
            hsla = to_hsla(colour, a);
        }
        return hsla;
    }
};

// One row's runs, rectangles and row text, from the row's origin.
TermRowCache::Row build_row(RowBuilder& builder, const vt::RenderSnapshot& snapshot,
                            const std::vector<vt::RenderCell>& cells) {
    // Two caches, because each holds a single colour: with one for both, text and background would
    // push each other out at every filled cell that is worked out.
    ColourCache text_colour;
    ColourCache background_colour;
    TermRowCache::Row out;
    std::string& row_text = out.text;
    row_text.reserve(cells.size());
    builder.text.reserve(cells.size());
    builder.clusters.reserve(cells.size());
    CellRun run;
    bool open = false;
    // The cell whose style the open run has: a neighbour that looks the same joins it without
    // its colours being worked out again.
    const vt::RenderCell* styled = nullptr;
    for (std::size_t col = 0; col < cells.size(); ++col) {
        const vt::RenderCell& cell = cells[col];
        // The second column of a wide cell, which the cluster before it already covers, so it adds
        // none. The NUL keeps the row text at one character per column.
        if (cell.wide == 2) {
            row_text.push_back('\0');
            continue;
        }
        // A blank cell goes on as a space instead of being skipped, so that it still extends the
        // run's fill, underline and strikethrough.
        const bool blank = cell.text.empty() || cell.wide == 3 || cell.invisible;
        const std::string_view cell_text = blank ? std::string_view(" ") : cell.text;
        // A cell may hold several code points, such as a letter with combining marks. The shaped
        // line gets them all, the row text only the first.
        if (cell_text.size() == 1) {
            row_text.push_back(cell_text[0]);
        } else {
            row_text += first_code_point(cell_text);
        }

        const bool wide = cell.wide == 1;
        // `open` is tested first because `styled` is null until a run has begun. A wide cell has a
        // run to itself: it does not join the run before it, and the next cell does not join it.
        if (!open || wide || run.wide || !same_look(*styled, cell)) {
            CellRun style;
            const vt::Rgb fg = cell.fg.value_or(snapshot.foreground);
            vt::Rgb text_color = fg;
            vt::Rgb background{};
            bool has_background = false;
            // The colours are swapped with the defaults already filled in: an inverse cell with
            // neither colour set gets the default background as its text colour and the default
            // foreground as its fill.
            if (cell.inverse) {
                text_color = cell.bg.value_or(snapshot.background);
                background = fg;
                has_background = true;
            } else if (cell.bg) {
                background = *cell.bg;
                has_background = true;
            }
            // A fill in the default background is dropped, which also lets such a cell join a run
            // that has no background.
            if (has_background && background == snapshot.background) {
                has_background = false;
            }
            style.color = text_colour(text_color, cell.faint ? kFaintAlpha : 1.0f);
            style.has_background = has_background;
            if (has_background) {
                style.background = background_colour(background, 1.0f);
            }
            style.bold = cell.bold;
            style.italic = cell.italic;
            style.strikethrough = cell.strikethrough;
            // Only an `underline` of 5 with `underlined` unset leaves the line out.
            style.underline = cell.underline != 5 || cell.underlined;
            // Cells can look different and still draw alike, for example one without a foreground
            // next to one whose foreground is set to the default colour. Such a cell joins the
            // open run, and `styled` moves on to it for the next comparison.
            if (!open || wide || run.wide || !same_style(run, style)) {
                if (open) {
                    builder.end_run(run, out);
                }
                style.start_column = static_cast<std::uint16_t>(col);
                style.wide = wide;
                run = std::move(style);
                open = true;
                builder.begin_run();
            }
            styled = &cell;
        }
        builder.add_cell(cell_text, static_cast<std::uint32_t>(col), wide);
        // Counts columns, not cells, so the fill behind a wide cell is two columns wide.
        run.columns = static_cast<std::uint16_t>(run.columns + (wide ? 2 : 1));
    }
    // The last run has no following cell to end it. This has to come before `finish`, which shapes
    // only the runs that were ended.
    if (open) {
        builder.end_run(run, out);
    }
    builder.finish(out);
    // The row keeps the cells it was built from, to be told apart from rows of the same hash.
    out.cells = cells;
    for (const auto& [line, x] : out.lines) {
        const ui::Bounds painted = line.paint_bounds({x, 0}, builder.line_height);
        // The union of what the lines paint, which need not match the row's cells, as glyphs can
        // reach past them. An empty `ink` is replaced rather than joined, because joining would
        // stretch the box to the origin. `paint` sizes the row's kept pixels by it.
        out.ink = out.ink.is_empty()
                      ? painted
                      : ui::Bounds::from_corners({std::min(out.ink.left(), painted.left()),
                                                  std::min(out.ink.top(), painted.top())},
                                                 {std::max(out.ink.right(), painted.right()),
                                                  std::max(out.ink.bottom(), painted.bottom())});
        // The two flags hold back different things: an incomplete row is not reused by a later
        // frame, and one with fallback fonts is reused but not painted from kept pixels.
        out.incomplete = out.incomplete || line.is_incomplete();
        out.fallback = out.fallback || line.uses_fallback_fonts();
    }
    return out;
}

bool system_screen_reader() {
    return QAccessible::isActive();
}

} // namespace

// A whole number of device pixels, so that with a snapped origin each row starts on one, which the
// kept pixels in `paint` rely on.
float terminal_line_height(float scale) {
    return std::round(kTermLineHeightFactor * scale) / scale;
}

// Counts the whole cells that fit: 805 by 410 with cells of 8 by 20 gives 100 columns and 20 rows.
// The result is at least one row and two columns, even for an empty pane. `GridPoint` takes the
// row first, hence height before width.
model::GridPoint terminal_grid_size(ui::Size size, float cell_width, float line_height) {
    const auto fit = [](float length, float unit, float least) {
        const float count = std::floor(length / unit);
        // The negation also catches NaN, as from a zero length over a zero unit. A zero unit under
        // a positive length gives infinity, which the cap below brings to 65535, the most a 16-bit
        // field holds.
        if (!(count >= least)) {
            return least;
        }
        return std::min(count, 65535.0f);
    };
    return model::GridPoint{static_cast<std::uint16_t>(fit(size.height, line_height, 1)),
                            static_cast<std::uint16_t>(fit(size.width, cell_width, 2))};
}

// Only "1" turns it on, with white space around it allowed; an unset value, "true" and "01" leave
// it off.
bool a11y_title_enabled(std::optional<std::string_view> value) {
    return value && base::trim_white_space(*value) == "1";
}

bool read_a11y_title_env() {
    // Read once per process: a change to the variable after the first call has no effect. A value
    // that is not valid UTF-8 counts as off.
    static const bool enabled = [] {
        const char* value = std::getenv("KORVAN_A11Y_TITLE");
        if (!value || !base::is_valid_utf8(value)) {
            return false;
        }
        return a11y_title_enabled(std::string_view(value));
    }();
    return enabled;
}

// The first call fixes the zero point for the rest of the process.
std::chrono::steady_clock::time_point a11y_check_epoch() {
    static const auto epoch = std::chrono::steady_clock::now();
    return epoch;
}

namespace {

// One for the whole process, shared by all terminals. The fields are read and written only with
// `lock` held.
struct ScreenReaderCache {
    std::mutex lock;
    std::uint64_t last_ms = 0;
    std::uint8_t answer = 2; // 0 no, 1 yes, 2 never asked
};

ScreenReaderCache& screen_reader_cache() {
    static ScreenReaderCache cache;
    return cache;
}

std::uint64_t ms_since_epoch() {
    const auto elapsed = std::chrono::steady_clock::now() - a11y_check_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    return static_cast<std::uint64_t>(seconds.count()) * 1000 +
           static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

} // namespace

// Asks `query` at most once a second and otherwise repeats the last answer: one obtained at 5000
// serves until 5999, and 6000 asks again. The answer is kept whichever `query` gave it. `query`
// runs with the lock held, so it must not call back in here.
bool screen_reader_active(std::uint64_t now_ms, bool (*query)()) {
    ScreenReaderCache& cache = screen_reader_cache();
    std::lock_guard guard(cache.lock);
    // The order test keeps the unsigned subtraction from wrapping when `now_ms` is earlier than
    // the last check; such a call asks again.
    if (cache.answer != 2 && now_ms >= cache.last_ms && now_ms - cache.last_ms < 1000) {
        return cache.answer == 1;
    }
    const bool answer = query();
    cache.last_ms = now_ms;
    cache.answer = answer ? 1 : 0;
    return answer;
}

std::pair<ui::LayoutId, std::monostate> TerminalElement::request_layout(ui::Window& window,
                                                                        ui::App&) {
    ui::Style style;
    // Takes all the room the parent gives. The cells do not decide the element's size; the size
    // decides the number of cells, in `prepaint`.
    style.size.width = ui::relative(1);
    style.size.height = ui::relative(1);
    return {window.request_layout(style, {}), {}};
}

TerminalPrepaint TerminalElement::prepaint(ui::Bounds bounds, std::monostate&, ui::Window& window,
                                           ui::App& app) {
    TerminalPrepaint out;
    out.hitbox = window.insert_hitbox(bounds);

    const ui::Font font = view_.read(app).font;
    ui::TextSystem& text_system = app.text_system();
    if (!text_system.grid_face_ready(font, kTermFontSize)) {
        // Opening the grid's fonts takes tens of milliseconds: done on the event loop's next
        // turn after this frame, while the pane is idle, rather than in the frame that first
        // draws its text, mostly the echo of the first key typed into it.
        app.post([async = app.to_async(), font] {
            // Runs after this frame has returned, so it holds its own copy of the font and an
            // async handle in place of `app`, and does nothing if the handle yields no app.
            if (ui::App* live = async.get()) {
                live->text_system().prepare_grid(font, kTermFontSize);
            }
        });
    }
    // The grid is monospaced, so the advance of one letter serves for every column.
    const auto advance = text_system.advance(font, kTermFontSize, U'M');
    const float cell_width = advance ? *advance : kTermFallbackCellWidth;
    const float scale = window.scale_factor();
    const float line_height = terminal_line_height(scale);
    out.line_height = line_height;
    const ui::Point origin{round_to_device(bounds.origin.x, scale),
                           round_to_device(bounds.origin.y, scale)};
    const model::GridPoint grid = terminal_grid_size(bounds.size, cell_width, line_height);
    // The view gets the cell in whole device pixels as well: a width of 8.4 at scale 1.5 is 12.6
    // and becomes 13.
    const std::uint32_t cell_px = to_device_pixels(std::round(cell_width * scale));
    const std::uint32_t line_px = to_device_pixels(std::round(line_height * scale));

    PreparedFrame frame = view_.update(app, [&](TermView& view, ui::Context<TermView>&) {
        return view.prepare_frame(cell_width, line_height, scale, window, grid.col, grid.row,
                                  cell_px, line_px);
    });
    // Without a snapshot only the hitbox and the line height are set. `paint` still runs on this
    // result: it draws no cells but registers the input and mouse listeners.
    if (!frame.snapshot) {
        return out;
    }
    const vt::RenderSnapshot& snapshot = *frame.snapshot;

    bool accessibility = false;
    // Only a focused pane asks, and the environment setting comes first, so with it on the screen
    // reader is not queried.
    if (frame.focused) {
        accessibility =
            read_a11y_title_env() || screen_reader_active(ms_since_epoch(), &system_screen_reader);
    }

    std::optional<model::GridPoint> cursor_cell;
    // While text is being composed the view's own cursor is used, so there is a place to draw it
    // even if the snapshot has no cursor. With neither, no cursor is drawn.
    if (frame.preedit) {
        cursor_cell = frame.cursor;
    } else if (snapshot.cursor) {
        cursor_cell = model::GridPoint{snapshot.cursor->y, snapshot.cursor->x};
    }

    // The last frame's row texts, written over in place: most rows keep their length, and the
    // strings their room.
    std::vector<std::string> row_texts;
    std::size_t row_count = 0;
    std::string accessibility_text;
    {
        std::shared_ptr<TermRowCache> cache =
            view_.update(app, [&](TermView& view, ui::Context<TermView>&) {
                // Taken out of the view here and given back by `update_layout` at the end. A
                // return in between would leave the view without its row texts.
                row_texts = std::move(view.row_texts);
                if (!view.row_cache) {
                    view.row_cache = std::make_shared<TermRowCache>();
                }
                return view.row_cache;
            });
        out.text.reserve(snapshot.lines.size());
        // Built rows have the font, the cell size and the default colours worked into them, so a
        // change in one of these drops them all. `shown` has to go too: it is searched by line
        // version alone and would bring back rows of the old look.
        if (!(cache->font == font) || cache->cell_width != cell_width ||
            cache->line_height != line_height || cache->foreground != snapshot.foreground ||
            cache->background != snapshot.background) {
            cache->rows.clear();
            cache->shown.clear();
            cache->font = font;
            cache->cell_width = cell_width;
            cache->line_height = line_height;
            cache->foreground = snapshot.foreground;
            cache->background = snapshot.background;
        }
        const std::uint64_t this_frame = ++cache->frame;
        cache->shaped_last_frame = 0;
        RowBuilder builder{text_system, font, cell_width, line_height, {}, {}, {}, 0, 0, 0, false};
        bool glyphs_pending = false;
        // What the last frame drew, by screen row: a line that moved (the screen scrolled) is
        // found by its version wherever it was.
        std::vector<std::pair<std::uint64_t, std::shared_ptr<TermRowCache::Row>>> last_frame;
        // Swapped out so that `shown` can be filled anew while the old rows are searched. The
        // shared pointers in `last_frame` keep those rows alive through the loop.
        last_frame.swap(cache->shown);
        cache->shown.resize(snapshot.lines.size());
        const auto drawn_last_frame = [&](std::uint64_t version,
                                          std::size_t row) -> std::shared_ptr<TermRowCache::Row> {
            // 0 means that the line has no version, which is also what a row past the end of
            // `line_versions` gets below. It must not match, or unrelated lines would be taken for
            // the same one.
            if (version == 0) {
                return nullptr;
            }
            // The bounds test also covers the neighbours at the edges: for row 0, `row - 1` wraps
            // round to the largest size_t and is refused. An incomplete row does not match, so
            // that it is built again.
            const auto matches = [&](std::size_t at) {
                return at < last_frame.size() && last_frame[at].first == version &&
                       last_frame[at].second && !last_frame[at].second->incomplete;
            };
            // Its own place, then a line either way, then anywhere.
            for (const std::size_t at : {row, row + 1, row - 1}) {
                if (matches(at)) {
                    return last_frame[at].second;
                }
            }
            // Reached when a line moved by more than one row, such as a scroll by five, or is new.
            // A new line costs the full scan before it goes to the hash lookup.
            for (std::size_t at = 0; at < last_frame.size(); ++at) {
                if (matches(at)) {
                    return last_frame[at].second;
                }
            }
            return nullptr;
        };
        for (std::size_t row = 0; row < snapshot.lines.size(); ++row) {
            const std::vector<vt::RenderCell>& cells = snapshot.lines[row];
            // Gathers the text of the cursor's row only, with the same rule for blanks as
            // `build_row`, but with each cell's full text.
            if (accessibility && snapshot.cursor && snapshot.cursor->y == row) {
                for (const vt::RenderCell& cell : cells) {
                    if (cell.wide != 2) {
                        const bool blank = cell.text.empty() || cell.wide == 3 || cell.invisible;
                        accessibility_text += blank ? std::string_view(" ") : cell.text;
                    }
                }
            }
            const std::uint64_t version =
                row < snapshot.line_versions.size() ? snapshot.line_versions[row] : 0;
            auto& [shown_version, shown_row] = cache->shown[row];
            bool kept = true;
            bool drawn_before = false;
            if (std::shared_ptr<TermRowCache::Row> drawn = drawn_last_frame(version, row)) {
                shown_version = version;
                shown_row = std::move(drawn);
                drawn_before = true;
            } else {
                // `found` refers to the slot in the map, which `[]` creates empty for a new hash,
                // so the assignment below stores the row at once. On a collision the new row takes
                // the slot; the old one lives on wherever `shown` or a prepaint still holds it.
                // Equal rows in one frame, such as blank lines, share a single entry.
                std::shared_ptr<TermRowCache::Row>& found = cache->rows[row_hash(cells)];
                if (!found || found->incomplete ||
                    !std::equal(found->cells.begin(), found->cells.end(), cells.begin(),
                                cells.end(), same_cell)) {
                    kept = false;
                    found =
                        std::make_shared<TermRowCache::Row>(build_row(builder, snapshot, cells));
                    if (found->incomplete) {
                        glyphs_pending = true;
                    }
                    ++cache->shaped_last_frame;
                }
                shown_version = version;
                shown_row = found;
            }
            const std::shared_ptr<TermRowCache::Row>& entry = shown_row;
            // Done for rows found by version too: they skip the map lookup, but without the mark
            // their entry would be dropped from the map below.
            entry->frame = this_frame;
            const ui::Point row_origin{origin.x, origin.y + static_cast<float>(row) * line_height};
            for (const ui::Quad& quad : entry->backgrounds) {
                // Moved on a copy, because the entry is shared with other frames and possibly
                // other rows and has to stay relative to its own origin.
                ui::Quad placed = quad;
                placed.bounds.origin.x += row_origin.x;
                placed.bounds.origin.y += row_origin.y;
                out.backgrounds.push_back(placed);
            }
            // A new row's text is painted directly: under a flood most rows are seen once. So
            // is a kept row's the last frame did not draw and that has no pixels yet (its cells
            // came back): its pixels are kept once it stays.
            const bool from_pixels =
                kept && (drawn_before || !entry->layer.pixels.isNull()) && !entry->fallback;
            // A row can have fills and no lines, as a stretch of coloured blanks does; those fills
            // were placed above.
            if (!entry->lines.empty()) {
                out.text.push_back({entry, row_origin, from_pixels});
            }
            if (row_count < row_texts.size()) {
                row_texts[row_count] = entry->text;
            } else {
                row_texts.push_back(entry->text);
            }
            ++row_count;
        }
        // Cuts off the texts left from a last frame that had more rows.
        row_texts.resize(row_count);
        // Some rows were shaped before all their glyphs were there. Both lookups above refuse such
        // rows, so the next prepaint that shows them builds them again.
        if (glyphs_pending) {
            window.on_next_frame([](ui::Window&, ui::App&) {});
        }
        // Rows not seen in this frame or the one before go.
        std::erase_if(cache->rows,
                      [&](const auto& item) { return item.second->frame + 1 < this_frame; });
    }

    if (frame.selection) {
        for (const model::RowSpan& span : model::selection_row_spans(*frame.selection, grid.col)) {
            // `end_col` is exclusive: a span from 3 to 7 covers four cells. Spans with no width
            // and those below the snapshot's last row draw nothing.
            if (span.row >= snapshot.rows || span.end_col <= span.start_col) {
                continue;
            }
            out.selections.push_back(filled(
                {{origin.x + static_cast<float>(span.start_col) * cell_width,
                  origin.y + static_cast<float>(span.row) * line_height},
                 {static_cast<float>(span.end_col - span.start_col) * cell_width, line_height}},
                ui::rgba(kAccent, kSelectionAlpha)));
        }
    }

    if (cursor_cell) {
        const ui::Hsla cursor_color =
            snapshot.cursor_color ? to_hsla(*snapshot.cursor_color) : ui::rgb(kAccent);
        const ui::Point cell_origin{origin.x + static_cast<float>(cursor_cell->col) * cell_width,
                                    origin.y + static_cast<float>(cursor_cell->row) * line_height};
        float cursor_x = cell_origin.x;
        if (frame.preedit) {
            ui::TextRun style;
            style.len = frame.preedit->size();
            style.font = font;
            style.color = to_hsla(snapshot.foreground);
            style.underline = ui::UnderlineStyle{cursor_color, 1.5f, false};
            ui::ShapedLine line =
                text_system.shape_line(*frame.preedit, kTermFontSize, {&style, 1});
            out.preedit_origin = cell_origin;
            // At least one cell wide, so that even a very narrow text covers the whole cell it
            // starts on.
            out.preedit_background =
                filled({cell_origin, {std::max(line.width(), cell_width), line_height}},
                       to_hsla(snapshot.background));
            cursor_x = cell_origin.x + line.width();
            out.preedit_line = std::move(line);
        }
        const ui::Bounds cell{{cursor_x, cell_origin.y}, {cell_width, line_height}};
        // Focus is tested before shape, so an unfocused pane shows an outline whatever shape the
        // snapshot asks for.
        if (!frame.focused) {
            out.cursor = hollow(cell, cursor_color);
        } else if (frame.preedit) {
            out.cursor = filled({cell.origin, {2.0f, line_height}}, cursor_color);
        } else {
            // 0 is a bar at the left edge, 2 a line whose top lies 2 above the cell's bottom, 3 an
            // outline. Every other value, 1 included, gives the block.
            switch (snapshot.cursor ? snapshot.cursor->style.shape : 1) {
            case 0:
                out.cursor = filled({cell.origin, {2.0f, line_height}}, cursor_color);
                break;
            case 2:
                out.cursor = filled(
                    {{cell.origin.x, cell.origin.y + line_height - 2.0f}, {cell_width, 2.0f}},
                    cursor_color);
                break;
            case 3:
                out.cursor = hollow(cell, cursor_color);
                break;
            default:
                out.cursor = filled(cell, cursor_color.with_alpha(kBlockCursorAlpha));
                break;
            }
        }
    }

    const std::string title = window_title(frame.title, accessibility_text, accessibility);
    // The column count comes before the row count here, the reverse of `GridPoint`.
    TerminalLayout layout{origin.x, origin.y, cell_width,  line_height,
                          grid.col, grid.row, frame.cursor};
    // Gives the view its row texts back together with the layout they were drawn in. The result
    // says whether the window's title has to be set, so it is not set on every frame.
    const bool retitle = view_.update(app, [&](TermView& view, ui::Context<TermView>&) {
        return view.update_layout(std::move(row_texts), layout, frame.focused, title);
    });
    if (retitle) {
        window.set_title(title);
    }
    return out;
}

// The order of painting is the stacking: fills, selection, cursor, row text, and last the composed
// text, whose background hides the row text beneath it.
void TerminalElement::paint(ui::Bounds bounds, std::monostate&, TerminalPrepaint& prepaint,
                            ui::Window& window, ui::App& app) {
    ui::handle_view_input(window, view_.read(app).focus_handle, view_, bounds);

    // Element listeners for this frame: they hold the view strongly.
    window.on_mouse<ui::MouseDownEvent>(
        [view = view_, hitbox = prepaint.hitbox](
            const ui::MouseDownEvent& event, ui::DispatchPhase phase, ui::Window& w, ui::App& a) {
            // Only a press over the pane counts, which the hitbox from `prepaint` decides.
            if (phase != ui::DispatchPhase::Bubble || event.button != ui::MouseButton::Left ||
                !hitbox.is_hovered(w)) {
                return;
            }
            view.update(a, [&](TermView& v, ui::Context<TermView>& cx) {
                v.on_mouse_down(event.position, event.click_count, event.modifiers.shift, cx);
            });
        });
    window.on_mouse<ui::MouseMoveEvent>([view = view_](const ui::MouseMoveEvent& event,
                                                       ui::DispatchPhase phase, ui::Window&,
                                                       ui::App& a) {
        // There is no hover test here or on release, unlike on the press: a drag that leaves the
        // pane goes on, and ends wherever the button is let go. Without a drag the view is not
        // updated, so mere pointer movement costs little.
        if (phase != ui::DispatchPhase::Bubble || view.read(a).drag_mode == kDragNone) {
            return;
        }
        view.update(a, [&](TermView& v, ui::Context<TermView>& cx) {
            v.on_mouse_move(event.position, event.pressed_button, cx);
        });
    });
    window.on_mouse<ui::MouseUpEvent>([view = view_](const ui::MouseUpEvent& event,
                                                     ui::DispatchPhase phase, ui::Window&,
                                                     ui::App& a) {
        if (phase != ui::DispatchPhase::Bubble || event.button != ui::MouseButton::Left ||
            view.read(a).drag_mode == kDragNone) {
            return;
        }
        view.update(a, [](TermView& v, ui::Context<TermView>&) { v.drag_mode = kDragNone; });
    });

    for (const ui::Quad& quad : prepaint.backgrounds) {
        window.paint_quad(quad);
    }
    for (const ui::Quad& quad : prepaint.selections) {
        window.paint_quad(quad);
    }
    if (prepaint.cursor) {
        window.paint_quad(*prepaint.cursor);
    }
    const float scale = window.scale_factor();
    for (const TerminalPrepaint::RowText& text : prepaint.text) {
        const TermRowCache::Row& row = *text.row;
        // Used for both ways of painting, so a row drawn directly and one drawn through its layer
        // go through the same steps.
        const auto paint_lines = [&] {
            for (const auto& [line, x] : row.lines) {
                (void)window.paint_shaped_line(line, {text.origin.x + x, text.origin.y},
                                               prepaint.line_height);
            }
        };
        if (!text.from_pixels) {
            paint_lines();
            continue;
        }
        // The kept pixels cover the row's ink out to whole device pixels from the row's origin
        // (itself on one), so its glyphs fall on the pixels they take drawn straight on the
        // window.
        const auto down = [&](float v) { return std::floor(v * scale) / scale; };
        const auto up = [&](float v) { return std::ceil(v * scale) / scale; };
        // Rounded outwards so that no ink is cut off: at scale 2, ink from 1.3 to 9.2 is widened
        // to 1.0 and 9.5, which are device pixels 2 and 19. The rounding is done relative to the
        // row, so the size in pixels stays the same wherever the row is placed.
        const ui::Bounds bounds = ui::Bounds::from_corners(
            {text.origin.x + down(row.ink.left()), text.origin.y + down(row.ink.top())},
            {text.origin.x + up(row.ink.right()), text.origin.y + up(row.ink.bottom())});
        // The layer belongs to the shared row, not to this prepaint, so its pixels are there for
        // later frames as long as the cache keeps the row.
        window.paint_layer(text.row->layer, bounds, paint_lines);
    }
    if (prepaint.preedit_background) {
        window.paint_quad(*prepaint.preedit_background);
    }
    if (prepaint.preedit_line) {
        (void)window.paint_shaped_line(*prepaint.preedit_line, prepaint.preedit_origin,
                                       prepaint.line_height);
    }
}

} // namespace korvan::app
