/*
 * Ties a VT terminal, a render state, a key encoder and a host together behind TerminalCore. Keys
 * and pastes become bytes for the host, and the view is scrolled to the bottom before they are
 * written. Replies to terminal queries take another way, through the callback that create()
 * installs. Screen content is read through the render state, which must be updated from the
 * terminal before each read. A new size goes to the terminal first, then to the host, and is
 * remembered only when both took it.
 */
#include <korvan/vt/paste.hpp>
#include <korvan/vt/terminal_core.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace korvan::vt {
namespace {

TerminalError with_cause(std::string message, const VtError& cause) {
    return TerminalError{std::move(message), cause.to_string(), cause.debug_string()};
}

} // namespace

// The prepared bytes are a string of their own, so the shared text is given up before the write
// instead of being held through it. If preparing leaves nothing, the host's write is not called.
void TerminalHost::write_paste(base::SharedBytes text, bool bracketed) {
    const std::string bytes = prepare_paste(text.view(), bracketed);
    text.reset();
    if (!bytes.empty()) {
        write(bytes);
    }
}

// Needs a non-null text, which is dereferenced at once. The pending object is destroyed as soon as
// its bytes are taken; no bytes, or an empty paste, ends here without a write.
void TerminalHost::write_paste_later(std::unique_ptr<base::PendingBytes> text, bool bracketed) {
    std::optional<base::SharedBytes> bytes = text->take();
    text.reset();
    if (bytes && !paste_is_empty(bytes->view())) {
        write_paste(std::move(*bytes), bracketed);
    }
}

std::expected<TerminalCore, TerminalError> TerminalCore::create(TerminalHostHandle host,
                                                                std::uint16_t cols,
                                                                std::uint16_t rows,
                                                                bool answer_queries) {
    TerminalCallbacks callbacks;
    // Without this the write_back callback stays unset and query replies do not reach the host.
    if (answer_queries) {
        // A second handle on the host, released with the terminal.
        callbacks.write_back = [writer = host](std::string_view bytes) {
            writer->write_reply(bytes);
        };
    }
    auto terminal = Terminal::create(cols, rows, kTerminalScrollback, std::move(callbacks));
    if (!terminal) {
        return std::unexpected(with_cause("failed to create VT terminal", terminal.error()));
    }
    terminal->set_default_colors(kTerminalForeground, kTerminalBackground, kTerminalCursor);
    // Entries past the end of kTerminalPalette stay nullopt, so only the listed colours are given
    // a value.
    std::array<std::optional<Rgb>, kPaletteSize> palette{};
    for (std::size_t i = 0; i < kTerminalPalette.size(); ++i) {
        palette[i] = kTerminalPalette[i];
    }
    terminal->set_palette(palette);

    auto render = RenderState::create();
    if (!render) {
        return std::unexpected(with_cause("failed to create render state", render.error()));
    }
    auto keys = KeyEncoder::create();
    if (!keys) {
        return std::unexpected(with_cause("failed to create key encoder", keys.error()));
    }
    return TerminalCore(std::move(*terminal), std::move(*render), std::move(*keys), std::move(host),
                        cols, rows);
}

TerminalCore::TerminalCore(Terminal terminal, RenderState render, KeyEncoder keys,
                           TerminalHostHandle host, std::uint16_t cols, std::uint16_t rows)
    : host_(std::move(host)), keys_(std::move(keys)), render_(std::move(render)),
      terminal_(std::move(terminal)), cols_(cols), rows_(rows) {}

// The encoder is synced from the terminal before each key, because the bytes for a key can depend
// on modes the program has switched. An unknown name, a failed encoding and a key that yields no
// bytes all give nullopt.
std::optional<std::string> TerminalCore::encode_key(std::string_view name, std::string_view typed) {
    const std::optional<KeyEvent> event = key_event_from_name(name, typed);
    if (!event) {
        return std::nullopt;
    }
    keys_.sync_from_terminal(terminal_);
    std::string bytes;
    if (!keys_.encode(*event, bytes) || bytes.empty()) {
        return std::nullopt;
    }
    return bytes;
}

// A key without bytes returns false before the view is scrolled, so it leaves a scrolled-back view
// where it was.
bool TerminalCore::send_key(std::string_view name) {
    const std::optional<std::string> bytes = encode_key(name);
    if (!bytes) {
        return false;
    }
    terminal_.scroll_to_bottom();
    host_->write(*bytes);
    return true;
}

// Tests for emptiness first, so that an empty paste neither copies the text nor scrolls the view.
void TerminalCore::paste(std::string_view text) {
    if (!paste_is_empty(text)) {
        send_paste(base::SharedBytes::copy_of(text));
    }
}

void TerminalCore::paste(base::SharedBytes text) {
    if (!paste_is_empty(text.view())) {
        send_paste(std::move(text));
    }
}

// Mode 2004 (bracketed paste) is read now, not when the bytes arrive, and the view scrolls now
// too, even if the pending text turns out empty.
void TerminalCore::paste_later(std::unique_ptr<base::PendingBytes> text) {
    const bool bracketed = terminal_.mode(2004, false);
    terminal_.scroll_to_bottom();
    host_->write_paste_later(std::move(text), bracketed);
}

void TerminalCore::send_paste(base::SharedBytes text) {
    const bool bracketed = terminal_.mode(2004, false);
    terminal_.scroll_to_bottom();
    host_->write_paste(std::move(text), bracketed);
}

std::expected<void, TerminalError> TerminalCore::resize(std::uint16_t cols, std::uint16_t rows,
                                                        std::uint32_t cell_width_px,
                                                        std::uint32_t cell_height_px) {
    // Sizes are raised to at least 2 columns by 1 row before the comparison, so a request for 0x0
    // counts as 2x1, and a repeat of it returns early.
    cols = std::max<std::uint16_t>(cols, 2);
    rows = std::max<std::uint16_t>(rows, 1);
    if (cols == cols_ && rows == rows_ && cell_width_px == cell_width_px_ &&
        cell_height_px == cell_height_px_) {
        return {};
    }
    if (auto resized = terminal_.resize(cols, rows, cell_width_px, cell_height_px); !resized) {
        return std::unexpected(with_cause("VT resize failed", resized.error()));
    }
    if (auto resized = host_->resize(cols, rows, cell_width_px, cell_height_px); !resized) {
        return std::unexpected(std::move(resized.error()));
    }
    // Stored only after both resizes succeeded, so that the same request made again after a
    // failure is not taken for a size already set.
    cols_ = cols;
    rows_ = rows;
    cell_width_px_ = cell_width_px;
    cell_height_px_ = cell_height_px;
    return {};
}

// The update must come first, since the snapshot is built from the render state and not from the
// terminal.
std::expected<RenderSnapshot, TerminalError> TerminalCore::snapshot() {
    if (auto updated = render_.update(terminal_); !updated) {
        return std::unexpected(with_cause("render update failed", updated.error()));
    }
    auto snapshot = render_.snapshot();
    if (!snapshot) {
        return std::unexpected(TerminalError{snapshot.error().to_string(), {}, {}});
    }
    return std::move(*snapshot);
}

std::expected<std::vector<std::string>, TerminalError> TerminalCore::screen_lines() {
    if (auto updated = render_.update(terminal_); !updated) {
        return std::unexpected(with_cause("render update failed", updated.error()));
    }
    auto lines = render_.row_texts();
    if (!lines) {
        return std::unexpected(TerminalError{lines.error().to_string(), {}, {}});
    }
    return std::move(*lines);
}

GridSize TerminalCore::grid_size() const {
    return {terminal_.cols(), terminal_.rows()};
}

} // namespace korvan::vt
