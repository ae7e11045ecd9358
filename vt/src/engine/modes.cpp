// Modes and screens: ANSI and DEC modes, their reports, the switch between the screens, and soft
// and full reset.

#include "engine/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace korvan::vt::engine {

namespace {

// DEC private modes the engine knows (DECRQM answers 0 for any other).
constexpr std::uint16_t kDecModes[] = {1,    3,    5,    6,    7,    8,    9,    12,   25,
                                       40,   45,   47,   66,   67,   69,   1000, 1001, 1002,
                                       1003, 1004, 1005, 1006, 1007, 1015, 1016, 1036, 1039,
                                       1047, 1048, 1049, 2004, 2026, 2027, 2048};
// A number missing here is ignored by set_ansi_mode() and comes back as unknown from mode().
constexpr std::uint16_t kAnsiModes[] = {2, 4, 12, 20};

template <std::size_t N>
constexpr bool contains(const std::uint16_t (&list)[N], std::uint16_t value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

} // namespace

// Answers with 0 for an unknown mode, 1 for set and 2 for reset, looking only at the first
// parameter. DEC mode 25 while set gives ESC [ ? 25 ; 1 $ y; the ANSI form leaves out the question
// mark.
void EmulatorState::report_mode(const Sequence& s, bool dec) {
    const std::uint16_t number = s.raw(0);
    const auto value = mode(dec ? ModeKey::dec(number) : ModeKey::ansi(number));
    const int state = !value ? 0 : *value ? 1 : 2;
    reply(fmt::format("\x1b[{}{};{}$y", dec ? "?" : "", number, state));
}

void EmulatorState::set_ansi_mode(std::uint16_t number, bool value) {
    if (number < kModeSlots && contains(kAnsiModes, number)) {
        ansi_modes_.set(number, value);
    }
}

// Cases that return keep their state elsewhere (the cursor, or which screen is active) or have
// stored it themselves; cases that break go on to the common store at the end. mode() has to read
// each number from the same place it is written here.
void EmulatorState::set_dec_mode(std::uint16_t number, bool value) {
    Screen& screen = *screen_;
    switch (number) {
    case 3: // DECCOLM: the width belongs to the window here; keep the VT100's side effects
        screen.last_valid = false;
        // Stored here because this case returns before the common store.
        dec_modes_.set(3, value);
        screen.reset_margins();
        screen.erase_in_display(2, false);
        screen.move_to(0, 0);
        return;
    case 5: // DECSCNM
        // Compared before the store below overwrites the old value, so setting the mode to what it
        // already is forces no full redraw.
        if (dec_modes_.test(5) != value) {
            full_dirty = true;
        }
        break;
    case 6: // DECOM
        screen.last_valid = false;
        screen.cursor.origin_mode = value;
        screen.move_to(0, 0);
        return;
    case 7: // DECAWM; a pending wrap stays for when it is set again
        // Kept in the cursor, so it travels with the cursor when switch_screen() copies it.
        screen.cursor.autowrap = value;
        return;
    case 47: // alternate screen
        switch_screen(value, false);
        return;
    case 1047: // alternate screen, cleared on leaving
        // Has to run before the switch, while screen_ still tells whether the alternate screen is
        // showing. A reset sent from the primary screen clears nothing.
        if (!value && screen_ == &alternate_) {
            alternate_.clear_all();
        }
        switch_screen(value, false);
        return;
    case 1048: // save / restore cursor
        if (value) {
            screen.save_cursor();
        } else {
            screen.last_valid = false;
            screen.restore_cursor();
        }
        return;
    case 1049: // save cursor, alternate screen, clear it
        // The order matters on leaving: switch_screen() copies the alternate screen's cursor over
        // the primary's, so restoring first would be undone.
        if (value) {
            primary_.save_cursor();
            switch_screen(true, true);
        } else {
            switch_screen(false, false);
            primary_.restore_cursor();
            // switch_screen() returns early when the primary is already active, so it can't be
            // relied on to clear this flag.
            primary_.last_valid = false;
        }
        return;
    case 69: // DECLRMM
        // Without the mode the margins span the full width; right is inclusive, so 80 columns give
        // 79.
        if (!value) {
            screen.left = 0;
            screen.right = screen.cols() - 1;
        }
        break;
    default:
        break;
    }
    if (number < kModeSlots && contains(kDecModes, number)) {
        dec_modes_.set(number, value);
    }
}

// Asking for the screen already showing sends no event and resets no viewport; at most it clears
// the alternate.
void EmulatorState::switch_screen(bool alternate, bool clear_alternate) {
    Screen* const target = alternate ? &alternate_ : &primary_;
    if (target == screen_) {
        if (clear_alternate && alternate) {
            alternate_.clear_all();
            alternate_.last_valid = false;
        }
        return;
    }
    // The two screens share one cursor and pen, the margins and the tab stops: switching carries
    // them over either way. Only 1048 and 1049 save and restore the cursor.
    target->cursor = screen_->cursor;
    // Reads the old screen, so it must come before screen_ is reassigned.
    target->take_layout(*screen_);
    if (alternate && clear_alternate) {
        alternate_.clear_all();
    }
    screen_ = target;
    screen_->all_dirty = true;
    screen_->last_valid = false;
    viewport_offset_ = 0;
    full_dirty = true;
    reported_top_line_ = screen_->top_line();
    reported_oldest_line_ = reported_top_line_ - history_rows();
    graphics_event(GraphicsEvent::screen_switched);
}

// An empty result means the mode is unknown, which differs from false, a known mode that is reset.
std::optional<bool> EmulatorState::mode(ModeKey key) const noexcept {
    const std::uint16_t number = key.number();
    if (key.is_ansi()) {
        if (!contains(kAnsiModes, number)) {
            return std::nullopt;
        }
        return ansi_modes_.test(number);
    }
    if (!contains(kDecModes, number)) {
        return std::nullopt;
    }
    switch (number) {
    case 6:
        return screen_->cursor.origin_mode;
    case 7:
        return screen_->cursor.autowrap;
    case 47:
    case 1047:
    case 1049:
        return screen_ == &alternate_;
    // Saving and restoring are actions that leave no state to report, so it always reads as reset.
    case 1048:
        return false;
    default:
        return dec_modes_.test(number);
    }
}

KeyboardModes EmulatorState::keyboard_modes() const noexcept {
    KeyboardModes modes;
    modes.cursor_keys_application = dec_modes_.test(1);
    modes.keypad_application = dec_modes_.test(66);
    modes.backarrow_sends_backspace = dec_modes_.test(67);
    modes.meta_sends_escape = dec_modes_.test(1036);
    modes.alt_sends_escape = dec_modes_.test(1039);
    modes.modify_other_keys = modify_other_keys_;
    modes.line_feed_new_line = ansi_modes_.test(20);
    // Each screen has its own flag stack, so the answer can change with a screen switch.
    modes.kitty_flags = screen_->keyboard_flags.current();
    return modes;
}

// Touches only the active screen and a few modes; the cells, tab stops and palette stay as they
// are.
void EmulatorState::soft_reset() { // DECSTR
    Screen& screen = *screen_;
    dec_modes_.set(25);
    dec_modes_.reset(1);
    dec_modes_.reset(66);
    ansi_modes_.reset(4);
    screen.cursor.origin_mode = false;
    screen.cursor.pen = Pen{};
    screen.cursor.charsets = {};
    screen.cursor.gl = 0;
    screen.reset_margins();
    screen.saved_cursor = Cursor{};
    screen.has_saved_cursor = false;
    single_shift_ = 0;
}

void EmulatorState::full_reset() { // RIS
    if (screen_ != &primary_) {
        // Assigned directly: both screens are reset below, so there is no cursor or layout to
        // carry over, and listeners get the single reset event at the end.
        screen_ = &primary_;
    }
    for (Screen* screen : {&primary_, &alternate_}) {
        screen->cursor = Cursor{};
        screen->saved_cursor = Cursor{};
        screen->has_saved_cursor = false;
        screen->keyboard_flags = KeyboardFlagStack{};
        screen->reset_margins();
        screen->reset_tab_stops();
        screen->clear_all();
        screen->last_valid = false;
    }
    styles_.note_screens_cleared();
    dec_modes_.reset();
    ansi_modes_.reset();
    // These modes are on by default, so they are set after the wipe above. Autowrap and origin
    // mode aren't among them, as they came back with the fresh Cursor.
    for (const std::uint16_t mode : {8, 25, 1036, 1039}) {
        dec_modes_.set(mode);
    }
    ansi_modes_.set(12);
    modify_other_keys_ = 0;
    single_shift_ = 0;
    cursor_shape_ = CursorShape::block;
    // Colours changed while running fall back to the base set.
    palette = base_palette;
    foreground = base_foreground;
    background = base_background;
    cursor_color = base_cursor_color;
    title_stack_.clear();
    last_printed_ = 0;
    viewport_offset_ = 0;
    full_dirty = true;
    reported_top_line_ = screen_->top_line();
    reported_oldest_line_ = reported_top_line_ - history_rows();
    graphics_event(GraphicsEvent::reset);
}

} // namespace korvan::vt::engine
