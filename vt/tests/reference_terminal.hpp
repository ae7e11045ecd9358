#pragma once

// libvterm behind the smallest interface the benchmark and the differential test need: feed
// bytes, resize, keep scrolled-off rows within a byte budget, read the visible text, the cells,
// the cursor and the replies. Used only as a reference to measure and compare against.

#include <korvan/base/utf8.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <vterm.h>

namespace korvan::vt::testing {

class ReferenceTerminal {
public:
    ReferenceTerminal(int cols, int rows, std::size_t scrollback_bytes)
        : cols_(cols), rows_(rows), budget_(scrollback_bytes) {
        vt_ = vterm_new(rows, cols);
        vterm_set_utf8(vt_, 1);
        // Replies to queries are kept until taken.
        vterm_output_set_callback(
            vt_,
            [](const char* bytes, std::size_t length, void* user) {
                static_cast<ReferenceTerminal*>(user)->replies_.append(bytes, length);
            },
            this);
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

    void resize(int cols, int rows) {
        cols_ = cols;
        rows_ = rows;
        vterm_set_size(vt_, rows, cols);
    }

    int cols() const { return cols_; }
    int rows() const { return rows_; }

    VTermScreenCell cell(int row, int col) const {
        VTermScreenCell out{};
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &out);
        return out;
    }

    VTermPos cursor() const {
        VTermPos position{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &position);
        return position;
    }

    std::string take_replies() { return std::exchange(replies_, std::string()); }

    // Called with every rectangle libvterm redraws, once its cells are up to date; the
    // differential test watches for right halves of wide characters with it.
    void on_damage(std::function<void(const VTermRect&)> callback) {
        damage_ = std::move(callback);
        callbacks_.damage = [](VTermRect rect, void* user) {
            static_cast<ReferenceTerminal*>(user)->damage_(rect);
            return 1;
        };
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
    }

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
    std::string replies_;
    std::function<void(const VTermRect&)> damage_;
};

} // namespace korvan::vt::testing
