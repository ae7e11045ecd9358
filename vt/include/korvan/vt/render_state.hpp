#pragma once

// The emulator's screen as plain data the UI paints: every visible row as cells, the cursor, the
// default colours and which rows changed since the last snapshot. Rows are converted only when
// the emulator refreshed them; every row carries a version that a consumer compares with the one
// it saw, so no reader of the dirty flags can hide a change from another.

#include <korvan/vt/color.hpp>
#include <korvan/vt/emulator.hpp>
#include <korvan/vt/kitty.hpp>
#include <korvan/vt/vt_error.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvan::vt {

class Terminal;

struct StyleColor {
    std::uint8_t kind = 0; // 0 none, 1 palette, 2 direct RGB
    std::uint8_t value[3] = {0, 0, 0};

    friend bool operator==(const StyleColor&, const StyleColor&) = default;
};

struct CursorStyle {
    std::uint8_t shape = 1; // 0 bar, 1 block, 2 underline, 3 hollow block
    bool blink = false;

    friend bool operator==(const CursorStyle&, const CursorStyle&) = default;
};

struct RenderCell {
    std::string text;      // the grapheme as UTF-8; empty when the cell holds no code point
    std::optional<Rgb> fg; // resolved through the palette; absent for the default colour
    std::optional<Rgb> bg;
    StyleColor style_fg;
    StyleColor style_bg;
    bool bold = false;
    bool faint = false;
    bool italic = false;
    bool underlined = false;
    bool strikethrough = false;
    bool inverse = false;
    bool blink = false;
    bool invisible = false;
    std::uint8_t wide = 0;      // 0 narrow, 1 wide, 2 spacer tail, 3 spacer head
    std::uint8_t underline = 5; // 0 single, 1 double, 2 curly, 3 dotted, 4 dashed; 5 none

    friend bool operator==(const RenderCell&, const RenderCell&) = default;
};

struct RenderCursor {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    CursorStyle style;
};

// A snapshot's rows, read like a vector of rows. They are shared with the render state that
// converted them and with every other snapshot that holds them, never copied: a frame reads
// every row, and copying them all cost a frame's time. A row once converted is never changed;
// a refreshed row is converted into another.
class RenderLines {
public:
    using Line = std::vector<RenderCell>;
    using value_type = Line;

    // Rows are read in order (range-for, std::find, std::equal, a vector built from them).
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Line;
        using difference_type = std::ptrdiff_t;
        using pointer = const Line*;
        using reference = const Line&;

        const_iterator() = default;
        reference operator*() const noexcept { return **at_; }
        pointer operator->() const noexcept { return at_->get(); }
        const_iterator& operator++() noexcept { return ++at_, *this; }
        const_iterator operator++(int) noexcept { return const_iterator(at_++); }
        friend bool operator==(const_iterator, const_iterator) = default;

    private:
        friend class RenderLines;
        explicit const_iterator(const std::shared_ptr<const Line>* at) noexcept : at_(at) {}
        const std::shared_ptr<const Line>* at_ = nullptr;
    };
    using iterator = const_iterator;

    RenderLines() = default;
    // Every row must be present.
    explicit RenderLines(std::vector<std::shared_ptr<const Line>> rows) noexcept
        : rows_(std::move(rows)) {}

    std::size_t size() const noexcept { return rows_.size(); }
    bool empty() const noexcept { return rows_.empty(); }
    const Line& operator[](std::size_t row) const noexcept { return *rows_[row]; }
    const Line& at(std::size_t row) const { return *rows_.at(row); }
    const_iterator begin() const noexcept { return const_iterator(rows_.data()); }
    const_iterator end() const noexcept { return const_iterator(rows_.data() + rows_.size()); }

    friend bool operator==(const RenderLines& a, const RenderLines& b) noexcept {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t r = 0; r < a.size(); ++r) {
            if (a.rows_[r] != b.rows_[r] && *a.rows_[r] != *b.rows_[r]) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<std::shared_ptr<const Line>> rows_;
};

struct RenderSnapshot {
    std::vector<std::uint16_t> dirty_rows;
    RenderLines lines;
    // One per line: a number taken afresh, process-wide, each time the line's cells are converted.
    // Two lines with the same version hold the same cells, whichever render state, row or
    // snapshot they came from.
    std::vector<std::uint64_t> line_versions;
    // Images and placements as of the last kitty refresh, and what changed in the image set
    // then; shared with the render state, never copied per frame.
    std::shared_ptr<const KittySnapshot> kitty;
    std::shared_ptr<const KittyImageDelta> kitty_delta;
    std::uint64_t generation = 0;
    std::optional<Rgb> cursor_color;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    CursorStyle cursor_style;
    std::optional<RenderCursor> cursor;
    Rgb background;
    Rgb foreground{255, 255, 255};
    std::uint8_t dirty = 0; // 0 clean, 1 partial, 2 full
};

class RenderState {
public:
    static std::expected<RenderState, VtError> create();

    // Refreshes the copy of the terminal's viewport and its colour tables.
    std::expected<void, VtError> update(Terminal& terminal);
    // Copies the screen into a snapshot and clears the dirty flags it reports. Only rows the
    // emulator refreshed since they were last converted are converted again.
    std::expected<RenderSnapshot, VtError> snapshot();
    // The text of every visible row, trailing white space stripped; clears only per-row flags.
    std::expected<std::vector<std::string>, VtError> row_texts();

    const Palette& palette() const noexcept { return palette_; }
    // The second colour table: the base palette the program's OSC 104 returns to.
    const Palette& palette_alt() const noexcept { return palette_alt_; }

private:
    RenderState() = default;
    void convert_row(const FrameRow& row, std::vector<RenderCell>& cells) const;
    // Converts row `r` into storage no snapshot holds: the room of `spare` when only this
    // render state holds it, or new storage.
    void convert_into(std::size_t r, std::shared_ptr<std::vector<RenderCell>> spare);
    // Brings every stale row up to date: from an earlier conversion of equal cells, or anew.
    void reuse_or_convert();
    std::expected<void, VtError> update_kitty(Terminal& terminal);

    ScreenFrame frame_;
    // Every row as last converted, its version, and whether the emulator refreshed it since.
    // The marks are taken in update, from the frame's flags before any reader clears them. A
    // converted row is shared with the snapshots taken since and is not changed while any of
    // them holds it.
    std::vector<std::shared_ptr<std::vector<RenderCell>>> lines_;
    std::vector<std::uint64_t> line_versions_;
    std::vector<std::uint8_t> stale_;
    // The frame rows `lines_` were converted from: a refreshed row equal to one of them (the
    // screen scrolled, or only the cursor moved) takes that conversion and its version.
    std::vector<FrameRow> sources_;
    // What the rows held before a refresh, while it moves them to their new places: members, so
    // that a refresh reuses their room instead of allocating the lists anew.
    std::vector<std::shared_ptr<std::vector<RenderCell>>> old_lines_;
    std::vector<std::uint64_t> old_versions_;
    std::vector<FrameRow> old_sources_;
    std::int64_t last_shift_ = 1;
    // The palette changed since the rows were converted.
    bool recolour_ = false;
    Palette palette_{};
    Palette palette_alt_{};
    std::uint64_t generation_ = 0;

    // The kitty step of update: whether one ran yet, for which terminal, and what it left.
    bool kitty_synced_ = false;
    std::uint64_t kitty_terminal_ = 0;
    std::shared_ptr<const KittySnapshot> kitty_ = std::make_shared<const KittySnapshot>();
    std::shared_ptr<const KittyImageDelta> kitty_delta_ =
        std::make_shared<const KittyImageDelta>(KittyImageDelta::initial());
    ImageCache image_cache_;
};

} // namespace korvan::vt
