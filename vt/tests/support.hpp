/*
 * Gives a test a real Terminal whose answers to queries land in a string. Bytes go in through
 * write; the result is read back as rows of text, as a render snapshot, or as the replies
 * collected since they were last taken. escape_bytes makes such byte strings readable.
 */
#pragma once

// Helpers shared by the engine's tests: a terminal with a captured write-back, and its screen as
// text.

#include <korvan/vt/render_state.hpp>
#include <korvan/vt/terminal.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::vt::testing {

struct TestTerminal {
    // Must stay declared before terminal: members are initialised in this order, and make copies
    // this pointer into the callback. Sharing the string keeps the callback's target in place even
    // if the TestTerminal is moved.
    std::shared_ptr<std::string> replies = std::make_shared<std::string>();
    Terminal terminal;

    explicit TestTerminal(std::uint16_t cols = 80, std::uint16_t rows = 24,
                          std::uint64_t max_scrollback = 10 * 1024 * 1024,
                          bool answer_queries = true)
        : terminal(make(cols, rows, max_scrollback, answer_queries, replies)) {}

    static Terminal make(std::uint16_t cols, std::uint16_t rows, std::uint64_t max_scrollback,
                         bool answer_queries, const std::shared_ptr<std::string>& replies) {
        TerminalCallbacks callbacks;
        if (answer_queries) {
            callbacks.write_back = [replies](std::string_view bytes) { replies->append(bytes); };
        }
        auto created = Terminal::create(cols, rows, max_scrollback, std::move(callbacks));
        if (!created) {
            // ADD_FAILURE only records the message and goes on. With no Terminal to return, the
            // process has to end here.
            ADD_FAILURE() << created.error().debug_string();
            std::abort();
        }
        return std::move(*created);
    }

    void write(std::string_view bytes) { terminal.write(bytes); }

    // The visible rows as the formatter reads them (wide characters once, trailing spaces
    // trimmed), trailing empty rows dropped.
    std::vector<std::string> lines() const {
        const Emulator& emulator = terminal.emulator();
        std::vector<std::string> out;
        for (std::uint16_t row = 0; row < emulator.rows(); ++row) {
            const auto start = emulator.grid_ref(ViewportPoint{row, 0});
            // The end point is the last cell itself, hence cols - 1. Leaving unwrap off keeps a
            // wrapped line as separate rows.
            const auto end = emulator.grid_ref(
                ViewportPoint{row, static_cast<std::uint16_t>(emulator.cols() - 1)});
            out.push_back(emulator.plain_text(*start, *end, {.unwrap = false, .trim = true}));
        }
        // Blank rows between text stay, so "a", "", "b", "" becomes three rows.
        while (!out.empty() && out.back().empty()) {
            out.pop_back();
        }
        return out;
    }

    // Each call builds a new RenderState, so no state from an earlier snapshot affects the result.
    RenderSnapshot snapshot() {
        auto render = RenderState::create();
        EXPECT_TRUE(render.has_value());
        EXPECT_TRUE(render->update(terminal).has_value());
        auto snap = render->snapshot();
        EXPECT_TRUE(snap.has_value());
        return std::move(*snap);
    }

    // Empties the shared string, so the next call returns only what arrived since.
    std::string take_replies() { return std::exchange(*replies, std::string()); }
};

} // namespace korvan::vt::testing

namespace korvan::vt {

// Failures show a cursor as column and row.
inline void PrintTo(const CursorPosition& position, std::ostream* out) {
    *out << "(column " << position.col << ", row " << position.row << ")";
}

} // namespace korvan::vt

namespace korvan::vt::testing {

inline std::string escape_bytes(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // A signed char would make bytes from 0x80 up negative and print them as more than two hex
        // digits.
        const auto b = static_cast<unsigned char>(c);
        if (b == 0x1b) {
            // ESC [ 2 J followed by BEL comes out as \e[2J\x07. A backslash in the input passes
            // unchanged, so the output cannot always be turned back into bytes.
            out += "\\e";
        } else if (b < 0x20 || b >= 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", b);
            out += buffer;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace korvan::vt::testing
