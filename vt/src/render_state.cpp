#include <korvan/base/utf8.hpp>
#include <korvan/vt/render_state.hpp>
#include <korvan/vt/terminal.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <type_traits>

namespace korvan::vt {
namespace {

// Shared by every render state: a version never names two different conversions, even across
// terminals (a pane's terminal is replaced on respawn while its view keeps its row cache).
std::atomic<std::uint64_t> last_line_version{0};

using base::append_utf8;

StyleColor style_color(CellColor color) {
    StyleColor out;
    switch (color.tag()) {
    case ColorTag::palette:
        out.kind = 1;
        out.value[0] = color.index();
        break;
    case ColorTag::rgb: {
        const Rgb rgb = color.rgb();
        out.kind = 2;
        out.value[0] = rgb.r;
        out.value[1] = rgb.g;
        out.value[2] = rgb.b;
        break;
    }
    case ColorTag::none:
        break;
    }
    return out;
}

std::optional<Rgb> resolved(CellColor color, const Palette& palette) {
    switch (color.tag()) {
    case ColorTag::palette:
        return palette[color.index()];
    case ColorTag::rgb:
        return color.rgb();
    case ColorTag::none:
        break;
    }
    return std::nullopt;
}

// Frame cells are compared as bytes: they have no padding.
static_assert(std::has_unique_object_representations_v<Cell>);

bool same_row(const FrameRow& a, const FrameRow& b) {
    return a.cells.size() == b.cells.size() &&
           (a.cells.empty() ||
            std::memcmp(a.cells.data(), b.cells.data(), a.cells.size() * sizeof(Cell)) == 0) &&
           a.clusters == b.clusters;
}

} // namespace

std::expected<RenderState, VtError> RenderState::create() {
    try {
        return RenderState();
    } catch (const std::bad_alloc&) {
        return std::unexpected(VtError::out_of_memory());
    }
}

std::expected<void, VtError> RenderState::update(Terminal& terminal) {
    try {
        terminal.emulator().update_frame(frame_);
        const std::size_t rows = frame_.lines.size();
        // Converted colours come from the palette: a new one makes every row stale.
        const bool all = lines_.size() != rows || stale_.size() != rows ||
                         line_versions_.size() != rows || frame_.palette != palette_;
        lines_.resize(rows);
        line_versions_.resize(rows, 0);
        stale_.resize(rows, 1);
        if (frame_.palette != palette_) {
            recolour_ = true;
        }
        for (std::size_t r = 0; r < rows; ++r) {
            if (all || frame_.lines[r].dirty) {
                stale_[r] = 1;
            }
        }
    } catch (const std::bad_alloc&) {
        // Some rows may have been refreshed without a mark: none is trusted.
        std::fill(stale_.begin(), stale_.end(), 1);
        return std::unexpected(VtError::out_of_memory());
    }
    palette_ = frame_.palette;
    palette_alt_ = frame_.base_palette;
    return update_kitty(terminal);
}

std::expected<void, VtError> RenderState::update_kitty(Terminal& terminal) {
    // A render state that has not refreshed yet, or last refreshed another terminal, rebuilds
    // everything and tells consumers to drop what they hold.
    const bool force = !kitty_synced_ || kitty_terminal_ != terminal.id();
    try {
        auto refreshed = refresh_kitty(terminal.kitty_graphics(), image_cache_, force);
        if (!refreshed) {
            return std::unexpected(refreshed.error());
        }
        if (refreshed->has_value()) {
            kitty_delta_ = std::make_shared<const KittyImageDelta>(
                next_kitty_delta(*kitty_delta_, *kitty_, **refreshed, !force));
            kitty_ = std::make_shared<const KittySnapshot>(std::move(**refreshed));
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(VtError::out_of_memory());
    }
    kitty_synced_ = true;
    kitty_terminal_ = terminal.id();
    return {};
}

void RenderState::convert_row(const FrameRow& row, std::vector<RenderCell>& cells) const {
    cells.resize(row.cells.size());
    // Neighbouring cells mostly share their colours: each is resolved when it differs from the
    // cell before's.
    CellColor last_fg = row.cells.empty() ? CellColor{} : row.cells.front().fg;
    CellColor last_bg = row.cells.empty() ? CellColor{} : row.cells.front().bg;
    std::optional<Rgb> fg = resolved(last_fg, frame_.palette);
    std::optional<Rgb> bg = resolved(last_bg, frame_.palette);
    StyleColor style_fg = style_color(last_fg);
    StyleColor style_bg = style_color(last_bg);
    for (std::size_t col = 0; col < row.cells.size(); ++col) {
        const Cell& cell = row.cells[col];
        RenderCell& out = cells[col];
        // A cell without a cluster holds its one code point itself, mostly ASCII.
        if (!cell.has_cluster && cell.content < 0x80) {
            if (cell.content == 0) {
                out.text.clear();
            } else if (out.text.size() == 1) {
                // A row converted into the room of another mostly held one byte there too.
                out.text[0] = static_cast<char>(cell.content);
            } else {
                out.text.assign(1, static_cast<char>(cell.content));
            }
        } else {
            out.text.clear();
            char32_t single = 0;
            for (const char32_t code_point :
                 row.code_points(static_cast<std::uint16_t>(col), single)) {
                append_utf8(out.text, code_point);
            }
        }
        if (cell.fg.bits != last_fg.bits) {
            last_fg = cell.fg;
            fg = resolved(last_fg, frame_.palette);
            style_fg = style_color(last_fg);
        }
        if (cell.bg.bits != last_bg.bits) {
            last_bg = cell.bg;
            bg = resolved(last_bg, frame_.palette);
            style_bg = style_color(last_bg);
        }
        out.fg = fg;
        out.bg = bg;
        out.style_fg = style_fg;
        out.style_bg = style_bg;
        out.bold = (cell.attributes & attribute::bold) != 0;
        out.faint = (cell.attributes & attribute::faint) != 0;
        out.italic = (cell.attributes & attribute::italic) != 0;
        out.strikethrough = (cell.attributes & attribute::strikethrough) != 0;
        out.inverse = (cell.attributes & attribute::inverse) != 0;
        out.blink = (cell.attributes & attribute::blink) != 0;
        out.invisible = (cell.attributes & attribute::invisible) != 0;
        const auto underline = static_cast<std::uint8_t>(cell.underline());
        out.underlined = underline >= 1 && underline <= 5;
        out.underline = out.underlined ? static_cast<std::uint8_t>(underline - 1) : 5;
        out.wide = static_cast<std::uint8_t>(cell.wide);
    }
}

void RenderState::convert_into(std::size_t r, std::shared_ptr<std::vector<RenderCell>> spare) {
    // Only this render state holds the room: no snapshot can see it change. The fence pairs with
    // the release of the last snapshot that held it, wherever that snapshot was dropped.
    if (spare && spare.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
    } else {
        spare = std::make_shared<std::vector<RenderCell>>();
    }
    convert_row(frame_.lines[r], *spare);
    lines_[r] = std::move(spare);
    sources_[r] = frame_.lines[r];
    line_versions_[r] = last_line_version.fetch_add(1, std::memory_order_relaxed) + 1;
}

void RenderState::reuse_or_convert() {
    const std::size_t rows = frame_.lines.size();
    // An update that ran out of memory may have left the marks short: no row is trusted.
    if (stale_.size() != rows) {
        stale_.assign(rows, 1);
    }
    if (std::find(stale_.begin(), stale_.end(), 1) == stale_.end()) {
        return;
    }
    // What the rows held before, taken apart so that a row can move to another place.
    auto& old_lines = old_lines_;
    auto& old_versions = old_versions_;
    auto& old_sources = old_sources_;
    old_lines.swap(lines_);
    old_versions.swap(line_versions_);
    old_sources.swap(sources_);
    lines_.assign(rows, nullptr);
    line_versions_.assign(rows, 0);
    sources_.clear();
    sources_.resize(rows);
    std::vector<std::uint8_t> taken(old_lines.size(), 0);
    // Conversions made under another palette hold other colours: none is taken.
    const bool keep = !recolour_;
    recolour_ = false;
    const auto known = [&](std::size_t old) {
        return keep && old < old_lines.size() && old < old_sources.size() &&
               old < old_versions.size() && old_versions[old] != 0;
    };
    const auto take = [&](std::size_t r, std::size_t old) {
        lines_[r] = std::move(old_lines[old]);
        sources_[r] = std::move(old_sources[old]);
        line_versions_[r] = old_versions[old];
        taken[old] = 1;
    };
    std::vector<std::size_t> unmatched;
    // Rows the emulator left alone keep their place first.
    for (std::size_t r = 0; r < rows; ++r) {
        if (stale_[r] == 0 && known(r)) {
            take(r, r);
        } else {
            stale_[r] = 1;
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        if (stale_[r] == 0) {
            continue;
        }
        const FrameRow& row = frame_.lines[r];
        // The same place, then where the screen last moved from, then a line either way.
        bool found = false;
        for (const std::int64_t shift :
             {std::int64_t{0}, last_shift_, std::int64_t{1}, std::int64_t{-1}}) {
            const std::int64_t old = static_cast<std::int64_t>(r) + shift;
            if (old < 0 || !known(static_cast<std::size_t>(old))) {
                continue;
            }
            const auto at = static_cast<std::size_t>(old);
            if (taken[at] == 0 && same_row(old_sources[at], row)) {
                take(r, at);
                if (shift != 0) {
                    last_shift_ = shift;
                }
                found = true;
                break;
            }
        }
        if (found) {
            stale_[r] = 0;
        } else {
            unmatched.push_back(r);
        }
    }
    // Rows that matched nothing are converted into the room of rows nobody took, when no
    // snapshot still holds them: their cells and texts are overwritten instead of made and
    // freed. A row stays stale until its conversion is done.
    std::size_t spare = 0;
    for (const std::size_t r : unmatched) {
        while (spare < old_lines.size() && taken[spare] != 0) {
            ++spare;
        }
        std::shared_ptr<std::vector<RenderCell>> room;
        if (spare < old_lines.size()) {
            room = std::move(old_lines[spare]);
            if (spare < old_sources.size()) {
                sources_[r] = std::move(old_sources[spare]);
            }
            taken[spare] = 1;
        }
        convert_into(r, std::move(room));
        stale_[r] = 0;
    }
    // Rows nobody took go now, as they went with lists of the refresh's own.
    old_lines.clear();
    old_versions.clear();
    old_sources.clear();
}

std::expected<RenderSnapshot, VtError> RenderState::snapshot() {
    try {
        RenderSnapshot snapshot;
        snapshot.dirty = static_cast<std::uint8_t>(frame_.dirty);
        snapshot.cols = frame_.cols;
        snapshot.rows = frame_.rows;
        snapshot.cursor_style = {static_cast<std::uint8_t>(frame_.cursor_shape),
                                 frame_.cursor_blinking};
        if (frame_.cursor_visible && frame_.cursor_in_viewport) {
            snapshot.cursor =
                RenderCursor{frame_.cursor.col, frame_.cursor.row, snapshot.cursor_style};
        }
        snapshot.cursor_color = frame_.cursor_color;
        snapshot.background = frame_.background;
        snapshot.foreground = frame_.foreground;
        reuse_or_convert();
        for (std::size_t r = 0; r < frame_.lines.size(); ++r) {
            const FrameRow& row = frame_.lines[r];
            if (row.dirty) {
                snapshot.dirty_rows.push_back(static_cast<std::uint16_t>(r));
            }
        }
        snapshot.lines = RenderLines(std::vector<std::shared_ptr<const std::vector<RenderCell>>>(
            lines_.begin(), lines_.end()));
        snapshot.line_versions = line_versions_;
        if (frame_.dirty == DirtyKind::full) {
            snapshot.dirty_rows.resize(snapshot.lines.size());
            for (std::size_t r = 0; r < snapshot.lines.size(); ++r) {
                snapshot.dirty_rows[r] = static_cast<std::uint16_t>(r);
            }
        }
        for (FrameRow& row : frame_.lines) {
            row.dirty = false;
        }
        frame_.dirty = DirtyKind::clean;
        snapshot.kitty = kitty_;
        snapshot.kitty_delta = kitty_delta_;
        snapshot.generation = ++generation_;
        return snapshot;
    } catch (const std::bad_alloc&) {
        return std::unexpected(VtError::out_of_memory());
    }
}

std::expected<std::vector<std::string>, VtError> RenderState::row_texts() {
    try {
        std::vector<std::string> texts;
        texts.reserve(frame_.lines.size());
        for (FrameRow& row : frame_.lines) {
            std::string text;
            for (std::size_t col = 0; col < row.cells.size(); ++col) {
                char32_t single = 0;
                const auto code_points = row.code_points(static_cast<std::uint16_t>(col), single);
                if (code_points.empty()) {
                    text.push_back(' ');
                }
                for (const char32_t code_point : code_points) {
                    append_utf8(text, code_point);
                }
            }
            // Row texts end without Unicode white space.
            text.resize(base::trim_end_white_space(text).size());
            texts.push_back(std::move(text));
            row.dirty = false;
        }
        return texts;
    } catch (const std::bad_alloc&) {
        return std::unexpected(VtError::out_of_memory());
    }
}

} // namespace korvan::vt
