#pragma once

// The emulator's whole state behind korvan::vt::Emulator: the parser, both screens and the
// history, modes, colours, strings and the outward callbacks. It implements the parser's actions
// and turns them into the screens' operations. Its definitions sit by idea in state.cpp (core and
// feeding), print.cpp (printing), sgr.cpp, controls.cpp (controls, escapes and CSI), modes.cpp
// (modes and screens), strings.cpp (OSC, DCS, APC) and frame.cpp (size, viewport, frames, text);
// emulator.cpp holds the public face alone.

#include "engine/parser.hpp"
#include "engine/screen.hpp"

#include <korvan/vt/emulator.hpp>

#include <array>
#include <bitset>
#include <memory>
#include <string>
#include <vector>

namespace korvan::vt::engine {

// Mode numbers are kept in a bit set this large; no mode the engine knows is above 2048.
inline constexpr std::size_t kModeSlots = 2049;
// Titles pushed with XTWINOPS 22 beyond this depth drop the oldest.
inline constexpr std::size_t kTitleStackDepth = 16;

class EmulatorState final : public ParserActions {
public:
    EmulatorState(std::uint16_t cols, std::uint16_t rows, std::uint64_t max_scrollback);

    // ParserActions
    void print_ascii(std::string_view run) override;
    void print(char32_t code_point) override;
    void print_run(std::u32string_view code_points) override;
    const char* print_utf8(const char* begin, const char* end) override;
    const char* graphic_rendition(const char* begin, const char* end) override;
    void execute(std::uint8_t control) override;
    void esc_dispatch(const Sequence& sequence, std::uint8_t final_byte) override;
    void csi_dispatch(const Sequence& sequence, std::uint8_t final_byte) override;
    void osc_dispatch(std::string_view payload, bool bel_terminated) override;
    void dcs_dispatch(const Sequence& sequence, std::uint8_t final_byte,
                      std::string_view payload) override;
    void apc_dispatch(std::string_view payload) override;

    void write(std::string_view bytes);
    void resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_width_px,
                std::uint32_t cell_height_px);
    void scroll_viewport_to(std::uint64_t offset_from_bottom);

    std::optional<bool> mode(ModeKey key) const noexcept;
    KeyboardModes keyboard_modes() const noexcept;
    GraphicsContext graphics_context() const noexcept;
    Scrollbar scrollbar() const noexcept;
    void update_frame(ScreenFrame& frame);

    std::optional<GridRef> grid_ref_viewport(ViewportPoint point) const noexcept;
    std::optional<GridRef> grid_ref_active(ActivePoint point) const noexcept;
    std::optional<ScreenPoint> screen_point(GridRef ref) const noexcept;
    std::string plain_text(GridRef start, GridRef end, TextOptions options) const;

    Screen& screen() noexcept { return *screen_; }
    const Screen& screen() const noexcept { return *screen_; }
    std::uint64_t history_rows() const noexcept;

    EmulatorCallbacks callbacks;
    std::unique_ptr<GraphicsSink> graphics;
    std::string title;
    std::string pwd;
    Palette base_palette;
    Palette palette;
    Rgb base_foreground{255, 255, 255};
    Rgb base_background{0, 0, 0};
    std::optional<Rgb> base_cursor_color;
    Rgb foreground{255, 255, 255};
    Rgb background{0, 0, 0};
    std::optional<Rgb> cursor_color;
    bool full_dirty = true; // colours or the viewport changed

private:
    void reply(std::string_view bytes);
    void set_dec_mode(std::uint16_t number, bool value);
    void set_ansi_mode(std::uint16_t number, bool value);
    void switch_screen(bool alternate, bool clear_alternate);
    // Every CSI sequence but SGR.
    void csi_dispatch_other(const Sequence& sequence, std::uint8_t final_byte);
    void select_graphic_rendition(const Sequence& sequence);
    void report_mode(const Sequence& sequence, bool dec);
    void report_status_string(std::string_view request);
    void window_operation(const Sequence& sequence);
    void kitty_keyboard(const Sequence& sequence, std::uint8_t prefix);
    void set_colors_from_osc(int first_index, std::string_view specs, bool bel);
    void set_palette_from_osc(std::string_view specs, bool bel);
    void reset_palette_from_osc(std::string_view indices);
    void repeat_last(std::uint16_t count);
    void full_reset();
    void soft_reset();
    void emit_graphics_events();
    void graphics_event(GraphicsEvent event);
    std::optional<RowView> row_at_line(std::uint64_t line) const noexcept;
    std::string pen_to_sgr() const;
    char32_t map_charset(char32_t code_point);
    // Drops the styles no cell on the screens uses once enough have come; called where no style
    // index is held outside the screens' cells.
    void collect_styles_if_due() {
        if (styles_.wants_collection()) {
            collect_styles();
        }
    }
    void collect_styles();
    // One printable ASCII letter with no charset, single shift or insert mode to mind, as
    // between colour changes: no loop and no run setup around it.
    void print_letter(unsigned char letter);
    // print() after the style collection check, which a run makes once; `run_style` is the
    // pen's style when a run has looked it up already.
    void print_one(char32_t code_point, const std::uint16_t* run_style);

    // The width and grapheme break class of recently printed code points, which text keeps
    // repeating, so the Unicode tables are looked up about once per distinct character.
    // Sixteen bytes, so that a slot's address is one shift of the code point.
    struct alignas(16) CharClass {
        char32_t code_point = 0xFFFFFFFF; // none yet
        std::int8_t width = 0;
        std::uint8_t boundclass = 0;
        // The UTF-8 pass's decision in one test: bit s is set where the character, one or two
        // columns wide, starts a cluster of its own after the pass's break state s, leaving
        // `next_state`.
        std::uint8_t next_state = 0;
        std::uint32_t fast_after = 0;
    };
    static constexpr std::size_t kCharClassSlots = 1024;
    const CharClass& char_class(char32_t code_point) noexcept {
        CharClass& slot = char_classes_[code_point % kCharClassSlots];
        if (slot.code_point != code_point) {
            fill_char_class(slot, code_point);
        }
        return slot;
    }
    static void fill_char_class(CharClass& slot, char32_t code_point) noexcept;
    std::array<CharClass, kCharClassSlots> char_classes_{};
    // The UTF-8 pass's view of the same characters, found by their encoded bytes: a hit stands
    // for the decode's checks, the class lookup and the cells' assembly. Only well-formed
    // encodings are ever filled in, so a hit is one.
    struct alignas(32) EncodedClass {
        std::uint32_t bytes = 0;      // the encoding, first byte lowest; 0 (no lead byte) for none
        std::uint32_t fast_after = 0; // as CharClass's
        std::uint64_t head = 0;       // the character's first cell but for the style
        std::uint64_t second = 0;     // its last cell: the tail when wide, else `head` again
        std::int8_t width = 0;
        std::uint8_t boundclass = 0;
        std::uint8_t next_state = 0;
    };
    static constexpr std::size_t kEncodedClassBits = 10;
    // Fills `slot` for the encoding `bytes` that starts `word`; false when it is malformed.
    bool fill_encoded_class(EncodedClass& slot, std::uint32_t word, std::uint32_t bytes) noexcept;
    std::array<EncodedClass, std::size_t{1} << kEncodedClassBits> encoded_classes_{};

    Parser parser_;
    ClusterPool pool_;
    StyleTable styles_;
    History history_;
    Screen primary_;
    Screen alternate_;
    Screen* screen_;
    std::bitset<kModeSlots> dec_modes_;
    std::bitset<kModeSlots> ansi_modes_;
    std::uint8_t single_shift_ = 0; // 2 or 3 after SS2/SS3, for one character
    std::uint8_t modify_other_keys_ = 0;
    CursorShape cursor_shape_ = CursorShape::block;
    std::uint32_t cell_width_px_ = 0;
    std::uint32_t cell_height_px_ = 0;
    std::uint64_t viewport_offset_ = 0; // rows scrolled back from the bottom
    std::vector<std::string> title_stack_;
    char32_t last_printed_ = 0;
    char32_t previous_code_point_ = 0;
    std::int32_t grapheme_state_ = 0;
    // What the graphics state was last told, to report changes once.
    std::uint64_t reported_top_line_ = 0;
    std::uint64_t reported_oldest_line_ = 0;
    // Where the last frame showed the cursor, so moving it dirties both rows.
    std::optional<ViewportPoint> frame_cursor_;
};

} // namespace korvan::vt::engine
