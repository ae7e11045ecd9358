#pragma once

// libvterm behind the smallest interface the benchmark and the differential test need: feed
// bytes, keep scrolled-off rows within a byte budget, read the visible text. Used only as a
// reference to measure and compare against.

#include <korvan/base/utf8.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>
#include <vterm.h>

namespace korvan::vt::testing {

class ReferenceTerminal {
public:
    ReferenceTerminal(int cols, int rows, std::size_t scrollback_bytes)
        : cols_(cols), rows_(rows), budget_(scrollback_bytes) {
        vt_ = vterm_new(rows, cols);
        vterm_set_utf8(vt_, 1);
        // Replies to queries go nowhere.
        vterm_output_set_callback(
            vt_, [](const char*, std::size_t, void*) {}, nullptr);
        screen_ = vterm_obtain_screen(vt_);
        callbacks_.sb_pushline = &ReferenceTerminal::push_line;
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        vterm_screen_enable_altscreen(screen_, 1);
        vterm_screen_reset(screen_, 1);
    }
    ~ReferenceTerminal() { vterm_free(vt_); }
    ReferenceTerminal(const ReferenceTerminal&) = delete;
    ReferenceTerminal& operator=(const ReferenceTerminal&) = delete;

    void write(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

    // The visible rows as text, trailing spaces trimmed, trailing empty rows dropped.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (int row = 0; row < rows_; ++row) {
            std::string text;
            for (int col = 0; col < cols_; ++col) {
                VTermScreenCell cell{};
                vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
                if (cell.chars[0] == 0) {
                    text.push_back(' ');
                } else {
                    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
                        base::append_utf8(text, cell.chars[i]);
                    }
                }
                if (cell.width == 2) {
                    ++col;
                }
            }
            while (!text.empty() && text.back() == ' ') {
                text.pop_back();
            }
            out.push_back(std::move(text));
        }
        while (!out.empty() && out.back().empty()) {
            out.pop_back();
        }
        return out;
    }

    std::size_t history_rows() const { return history_.size(); }

private:
    static int push_line(int cols, const VTermScreenCell* cells, void* user) {
        auto& self = *static_cast<ReferenceTerminal*>(user);
        self.history_.emplace_back(cells, cells + cols);
        self.bytes_ += static_cast<std::size_t>(cols) * sizeof(VTermScreenCell);
        while (self.bytes_ > self.budget_ && !self.history_.empty()) {
            self.bytes_ -= self.history_.front().size() * sizeof(VTermScreenCell);
            self.history_.pop_front();
        }
        return 1;
    }

    int cols_;
    int rows_;
    std::size_t budget_;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    VTermScreenCallbacks callbacks_{};
    std::deque<std::vector<VTermScreenCell>> history_;
    std::size_t bytes_ = 0;
};

} // namespace korvan::vt::testing
