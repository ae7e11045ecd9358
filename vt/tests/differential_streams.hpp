/*
 * Turns random draws into a list of pieces that hold the engine's bytes and libvterm's bytes side
 * by side. StreamBuilder::build() saves the cursor, then has piece() choose one kind of output
 * after another, and add() appends the result. The builder's fields follow the terminal state that
 * the sent bytes lead to, and later choices read them to avoid or rewrite what the two terminals
 * treat differently. A change to what a piece sends must therefore keep those fields in step. Each
 * departure is counted under its Allowance. Adding or removing a draw shifts the later ones, so a
 * known seed then gives another stream.
 */
#pragma once

// The random streams of the differential test: pieces of text in every width class, SGR, cursor
// motion, editing, margins, modes, screens, tabs, queries and resizes, each with the bytes libvterm
// gets for it, which differ only where an allowance says. See differential_test.cpp.

#include "support.hpp"

#include <korvan/base/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::vt::testing {

// splitmix64: the same numbers from a seed on every platform, which std's distributions do not
// promise.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    // The state moves on by a fixed step and wraps at 64 bits, which is well defined for unsigned
    // numbers. The shifts and multiplications work on a copy, so the n-th number depends only on
    // the seed and on n.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A number from lo to hi, both included.
    int between(int lo, int hi) { return lo + static_cast<int>(next() % (hi - lo + 1)); }
    // chance(40) holds for the remainders 0 to 39; 0 never holds and 100 always does.
    bool chance(int percent) { return static_cast<int>(next() % 100) < percent; }
    // The array's length is deduced, so a list can grow without a second place to change. An entry
    // listed twice is drawn twice as often, which some lists below rely on for their weights. The
    // result refers into the array and is valid only as long as the array is.
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[next() % N];
    }

private:
    std::uint64_t state_;
};

// Where libvterm 0.1.4 departs from xterm, the stream says the same thing to libvterm in a form
// it reads as xterm reads ours, or leaves the sequence out. Where the engine itself departs from
// xterm on purpose (vt/README.md), or where that is not settled, the same is done and the entry
// says so. These are all such cases; the comparison is not relaxed anywhere else.
enum class Allowance : std::uint8_t {
    long_sgr,
    unsaved_cursor,
    cut_between_writes,
    mode_47,
    mode_reports,
    cursor_report_page,
    cursor_report_origin,
    sco_cursor,
    empty_margins,
    edits_and_wrap,
    saved_origin,
    saved_wrap,
    vertical_motion_margins,
    edits_outside_region,
    autowrap_reset,
    line_feed_wrap,
    broken_wide_characters,
    saved_cursor_per_screen,
    cut_utf8,
    left_right_margins,
    margins_cut_wide,
    insert_wide,
    wide_at_edge,
    lone_marks,
    split_marks,
    graphics_runs,
    emoji_sequences,
    flags,
    replacement_count,
};
enum class Whose : std::uint8_t {
    libvterm,  // libvterm departs from xterm
    engine,    // the engine departs from xterm on purpose
    unsettled, // the engine departs from xterm, or may, and it is not settled which is right
};
// An entry repeats its enumerator in which, so that its place in the table can be checked at
// compile time.
struct AllowanceEntry {
    Allowance which;
    Whose whose;
    const char* why;
};
constexpr AllowanceEntry kAllowances[] = {
    {
        Allowance::long_sgr,
        Whose::libvterm,
        "a CSI of more than 16 parameters overruns libvterm's parameter array (it crashes): a "
        "longer SGR reaches it as several",
    },
    {
        Allowance::unsaved_cursor,
        Whose::libvterm,
        "restoring a cursor never saved gives libvterm an all-zero pen, whose colours are RGB "
        "black: "
        "every stream saves the cursor first",
    },
    {
        Allowance::cut_between_writes,
        Whose::libvterm,
        "libvterm shows U+FFFD for a UTF-8 character cut between two writes: libvterm gets the "
        "start of such a character with the write that ends it",
    },
    {
        Allowance::mode_47,
        Whose::libvterm,
        "libvterm has no mode 47 and clears the alternate screen on entering it by 1047, where "
        "xterm "
        "clears it on leaving: 47 reaches libvterm as 1047, and both are followed by ED 2",
    },
    {
        Allowance::mode_reports,
        Whose::libvterm,
        "DECRQM in libvterm knows neither the ANSI modes nor DEC 47 and 1049 (it answers 0): those "
        "queries are left out",
    },
    {
        Allowance::cursor_report_page,
        Whose::libvterm,
        "libvterm answers DECXCPR without the page number that xterm and the VT510 add: ';1' is "
        "put "
        "back into its reply",
    },
    {
        Allowance::cursor_report_origin,
        Whose::libvterm,
        "libvterm reports the absolute position under origin mode, where xterm reports it relative "
        "to the margins: position reports are asked with origin mode reset first",
    },
    {
        Allowance::sco_cursor,
        Whose::libvterm,
        "libvterm has neither SCOSC nor SCORC: it gets DECSC for CSI s (when DECLRMM is off, so "
        "that "
        "CSI s is not DECSLRM) and DECRC for CSI u",
    },
    {
        Allowance::empty_margins,
        Whose::libvterm,
        "DECSTBM and DECSLRM without room between their margins home libvterm's cursor, where "
        "xterm "
        "ignores them: libvterm does not get them",
    },
    {
        Allowance::edits_and_wrap,
        Whose::libvterm,
        "libvterm keeps a pending wrap through ED, EL, ECH, ICH, DCH, IL and DL, which xterm "
        "cancels, and leaves the column alone on IL and DL, where xterm goes to the left margin: "
        "these are followed by a cursor position in the same write",
    },
    {
        Allowance::saved_origin,
        Whose::libvterm,
        "libvterm does not save origin mode with the cursor, as xterm does, and puts a restored "
        "cursor into the scroll region under origin mode: the streams save the cursor with origin "
        "mode reset, and before a restore libvterm gets origin mode reset",
    },
    {
        Allowance::saved_wrap,
        Whose::libvterm,
        "libvterm does not keep a pending wrap with a saved cursor, as xterm does: the streams "
        "save "
        "the cursor right after positioning it",
    },
    {
        Allowance::vertical_motion_margins,
        Whose::libvterm,
        "libvterm lets CUU, CUD, CNL and CPL pass the scroll margins, which stop them in xterm: "
        "while a scroll region is set, the streams move up and down only by position",
    },
    {
        Allowance::edits_outside_region,
        Whose::libvterm,
        "libvterm does ICH and DCH only inside the scroll region, xterm on any row: while a scroll "
        "region is set, they come after a position inside it",
    },
    {
        Allowance::autowrap_reset,
        Whose::libvterm,
        "libvterm still wraps a pending wrap after autowrap was reset, where xterm writes over the "
        "last column: resetting autowrap is followed by a cursor position",
    },
    {
        Allowance::line_feed_wrap,
        Whose::libvterm,
        "libvterm carries out a pending wrap before a line feed that scrolls at the bottom margin, "
        "so the screen moves twice, and keeps it through a reverse index that scrolls; xterm "
        "cancels the wrap: before LF, VT, FF, IND and RI libvterm gets its cursor's column once "
        "more (CHA), which cancels its wrap in place",
    },
    {
        Allowance::broken_wide_characters,
        Whose::libvterm,
        "libvterm keeps the other half of a wide character that was partly overwritten, where "
        "xterm clears it, and a right half it clears keeps the colours it had before the wide "
        "character: a half whose other half is gone is read as the empty cell xterm leaves, and "
        "the background of a cleared right half is not compared",
    },
    {
        Allowance::saved_cursor_per_screen,
        Whose::libvterm,
        "libvterm keeps one saved cursor for both screens, xterm one each: on the alternate screen "
        "the streams neither save nor restore the cursor (DECSC, SCOSC, 1048, and 1049 set)",
    },
    {
        Allowance::cut_utf8,
        Whose::libvterm,
        "libvterm shows the U+FFFD of a cut UTF-8 sequence only with the next character, after any "
        "controls in between; xterm shows it at once: libvterm gets the U+FFFD in its place",
    },
    {
        Allowance::left_right_margins,
        Whose::libvterm,
        "libvterm keeps left and right margins only for scrolling and ICH, DCH: it prints, "
        "returns, "
        "moves, tabs and feeds lines past them, and takes up old margins again when DECLRMM is "
        "set. "
        "While they are narrower than the screen, the streams send no text and no such controls, "
        "and DECLRMM is set only with margins",
    },
    {
        Allowance::margins_cut_wide,
        Whose::unsettled,
        "a scroll inside left and right margins cuts the wide characters across them; "
        "libvterm erases them, the engine moves their halves apart, xterm not compared: the "
        "streams do not scroll while left and right margins are set",
    },
    {
        Allowance::insert_wide,
        Whose::libvterm,
        "in insert mode libvterm makes room for one column before a wide character (xterm two) and "
        "moves the wide characters it meets apart or past the last column, where xterm clears "
        "them: insert mode starts on a cleared screen, which gets no wide characters while it "
        "lasts",
    },
    {
        Allowance::wide_at_edge,
        Whose::libvterm,
        "libvterm leaves the cursor on the first column of a wide character written into the last "
        "two columns, where xterm leaves it on the last, and wraps a wide character that does not "
        "fit with autowrap off: text with wide characters ends with a narrow one and is written "
        "whole, and there is none with autowrap off",
    },
    {
        Allowance::lone_marks,
        Whose::unsettled,
        "a combining mark that follows no character at once (after a cursor move or at the start) "
        "joins nothing here, makes a cell of its own in libvterm and joins the cell under the "
        "cursor in xterm: marks are sent only right after their base",
    },
    {
        Allowance::split_marks,
        Whose::libvterm,
        "a combining character that reaches libvterm in a later write than its base in the last "
        "column takes the base's place there: text with such characters is written whole",
    },
    {
        Allowance::graphics_runs,
        Whose::libvterm,
        "once a charset has been designated, libvterm decodes text by the charset's table and as "
        "UTF-8 in turns: it takes line drawing only in runs that start with ASCII (so its screen "
        "depends on where writes end) and loses a mark after a character in the last column. A "
        "stream designates charsets only in its last piece, and goes back to ASCII within it",
    },
    {
        Allowance::emoji_sequences,
        Whose::engine,
        "an emoji joined by ZWJ to another, or with a skin tone, is one two-column cluster here "
        "(vt/README.md); xterm and libvterm give the joined emoji and the tone cells of their own: "
        "libvterm gets the first emoji alone, and that is what the engine's cell is compared with",
    },
    {
        Allowance::flags,
        Whose::engine,
        "a pair of regional indicators is one wide cell here, moved whole to the next row from "
        "the last column (vt/README.md); xterm and libvterm keep two narrow cells: pairs are not "
        "sent, lone indicators are",
    },
    {
        Allowance::replacement_count,
        Whose::engine,
        "overlong, surrogate and out-of-range UTF-8 forms print one U+FFFD per maximal "
        "ill-formed subpart here (vt/README.md), one per sequence in libvterm and xterm's default: "
        "libvterm gets as many U+FFFD as the engine shows",
    },
};
constexpr std::size_t kAllowanceCount = std::size(kAllowances);

// Each entry stands at its enumerator's index.
constexpr bool allowances_in_order() {
    // Compares positions with enumerator values. An enumerator put in the middle of Allowance
    // without its entry shifts those after it, and the assertion below stops the build.
    for (std::size_t i = 0; i < kAllowanceCount; ++i) {
        if (static_cast<std::size_t>(kAllowances[i].which) != i) {
            return false;
        }
    }
    return true;
}
static_assert(allowances_in_order());

// How often each allowance was taken, for the summary.
struct AllowanceCounts {
    // One slot per table entry, indexed by the enumerator's value. A new enumerator therefore
    // needs its entry in kAllowances before take() may be called with it.
    std::array<std::size_t, kAllowanceCount> taken{};
    void take(Allowance which) { ++taken[static_cast<std::size_t>(which)]; }
};

// One piece of a stream: bytes for both terminals (libvterm's differ only where an allowance
// says), or a resize.
struct Piece {
    // Bytes for the engine, sent as they stand. Empty in a resize piece, whose follow-up bytes
    // come as a piece of their own.
    std::string ours;
    // Bytes for libvterm. Empty while ours is not means that libvterm does not get the sequence at
    // all, as with margins that leave no room.
    std::string reference;
    std::uint16_t cols = 0; // non-zero: resize to cols x rows
    std::uint16_t rows = 0;
    bool whole = false;     // never cut inside (see the allowances that write pieces whole)
    bool line_feed = false; // libvterm gets its column first (see Allowance::line_feed_wrap)
};

inline std::string utf8(char32_t code_point) {
    std::string out;
    base::append_utf8(out, code_point);
    return out;
}

// Builds one random stream for a screen of the given size.
class StreamBuilder {
public:
    // The generator and the counts are held by reference: both must outlive the builder, and both
    // go on from where they stood, so one of each can serve several streams in turn.
    StreamBuilder(Random& random, std::uint16_t cols, std::uint16_t rows,
                  AllowanceCounts& allowances, bool trace)
        : random_(random), cols_(cols), rows_(rows), allowances_(allowances), trace_(trace) {}

    // Good for one stream only, because the pieces are moved out at the end and the state fields
    // are not set back.
    std::vector<Piece> build() {
        allowances_.take(Allowance::unsaved_cursor);
        // The literal is split because a hex escape takes in every hex digit that follows: joined
        // up, the 7 would become part of the escape's value instead of the second byte of DECSC.
        // The same goes for the other split literals before 8, D and E.
        both("\x1b"
             "7");
        const int pieces = random_.between(20, 120);
        for (int i = 0; i < pieces; ++i) {
            piece();
        }
        // Comes after the last piece, since a designated charset changes how libvterm decodes all
        // later text. The call goes through text(), so nothing is sent if the stream ends with
        // narrow margins.
        if (random_.chance(60)) {
            charsets();
        }
        return std::move(pieces_);
    }

private:
    // Sends the same bytes to both terminals at once, and unlike text() it does not hold them back
    // under narrow margins. Printed characters should go through text() unless the caller has
    // checked the margins.
    void both(const std::string& bytes) { add(bytes, bytes); }
    // Printed text, which waits while left and right margins are set (see kAllowances).
    void text(const std::string& ours, const std::string& reference, bool whole = false) {
        // Dropped, not kept for later: the text is lost from both terminals alike, so they stay
        // comparable. A caller cannot count on a piece having been appended.
        if (narrow_margins_) {
            allowances_.take(Allowance::left_right_margins);
            return;
        }
        add(ours, reference, whole);
    }
    void text(const std::string& bytes) { text(bytes, bytes); }
    // All pieces with bytes are appended here; only resize() pushes a piece without bytes itself.
    // An empty reference is traced as a tab with nothing behind it.
    void add(const std::string& ours, const std::string& reference, bool whole = false) {
        if (trace_) {
            // One piece a line, libvterm's bytes after a tab where they differ.
            std::fprintf(stderr, "%s%s%s\n", escape_bytes(ours).c_str(),
                         ours == reference ? "" : "\t",
                         ours == reference ? "" : escape_bytes(reference).c_str());
        }
        pieces_.push_back({ours, reference, 0, 0, whole, false});
    }
    std::string csi(const std::string& body) { return "\x1b[" + body; }
    // Half of the draws fall around the right edge, where wrapping happens: 38 to 41 on a
    // 40-column screen. The other half covers 0 to 42, so it also includes 0, which counts as 1,
    // and columns past the screen, which the terminal clamps.
    int column() {
        return random_.chance(50) ? random_.between(cols_ - 2, cols_ + 1)
                                  : random_.between(0, cols_ + 2);
    }
    int row() { return random_.between(0, rows_ + 2); }
    // A count parameter: often absent or 0 (which mean 1), sometimes past the screen.
    std::string count() {
        // Three of the six branches mean a plain 1, as an absent number, a 0 or a written 1. On a
        // 40x12 screen the fourth branch goes up to 40 and the fifth up to 300, far past either
        // edge.
        switch (random_.between(0, 5)) {
        case 0:
            return "";
        case 1:
            return "0";
        case 2:
            return std::to_string(random_.between(1, 3));
        case 3:
            return std::to_string(random_.between(1, std::max(cols_, rows_)));
        case 4:
            return std::to_string(random_.between(1, 300));
        default:
            return "1";
        }
    }

    void piece() {
        if (narrow_margins_) {
            // What libvterm does as xterm does under left and right margins (see kAllowances).
            allowances_.take(Allowance::left_right_margins);
            // Margins are drawn in two of eight cases because margins() is the one way out of this
            // state: by resetting DECLRMM, or by setting margins that span the whole width. Save,
            // restore, screen switches and resizes are not drawn until then.
            switch (random_.between(0, 7)) {
            case 0:
            case 1:
                margins();
                break;
            case 2:
                // sgr() may go on to print, but text() drops those letters, so just the rendition
                // changes.
                sgr();
                break;
            case 3:
                both(csi(fmt::format("{};{}H", row(), column())));
                break;
            case 4:
                // No SU or SD (see kAllowances: margins_cut_wide).
                allowances_.take(Allowance::margins_cut_wide);
                // The braced list lives until the end of this statement, long enough because the
                // picked string is joined within it. For K and J the number selects the part to
                // erase and is not a count, so an absent one or a 0 erases from the cursor on.
                edit(csi(count() + random_.pick({"@", "P", "X", "K", "J"})));
                break;
            case 5:
                queries();
                break;
            default:
                modes();
                break;
            }
            return;
        }
        // Twenty equal draws, where the number of cases sets the weight: plain text has three of
        // its own, and tabs or queries one each.
        switch (random_.between(0, 19)) {
        case 0:
        case 1:
        case 2:
            ascii();
            break;
        case 3:
        case 4:
            unicode();
            break;
        case 5:
            invalid_utf8();
            break;
        case 6:
        case 7:
            sgr();
            break;
        case 8:
        case 9:
            motion();
            break;
        case 10:
            controls();
            break;
        case 11:
            editing();
            break;
        case 12:
            margins();
            break;
        case 13:
            modes();
            break;
        case 14:
            screens();
            break;
        case 15:
            tabs();
            break;
        case 16:
            queries();
            break;
        case 17:
            // Takes the place that a charset change in mid-stream would have. Plain text goes out
            // instead and the omission is counted.
            allowances_.take(Allowance::graphics_runs);
            ascii();
            break;
        case 18:
            save_restore();
            break;
        default:
            // One draw in twenty, then 40 in 100, makes about one piece in fifty a resize. A
            // resize starts again from a cleared screen, so more of them would leave less built-up
            // state to compare.
            if (random_.chance(40)) {
                resize();
            } else {
                ascii();
            }
            break;
        }
    }

    // Printable ASCII in lengths around the print paths' limits: one letter, up to four, a
    // sixteen-byte look, and runs that cross row ends.
    void ascii() {
        static constexpr int kLengths[] = {1, 1, 2, 3, 4, 5, 15, 16, 17, 31, 32, 33, 0};
        int length = random_.pick(kLengths);
        // The 0 in the list is no length but asks for a random one of up to three rows, which is
        // 120 characters at 40 columns.
        if (length == 0) {
            length = random_.between(1, 3 * cols_);
        }
        std::string text;
        for (int i = 0; i < length; ++i) {
            text.push_back(
                static_cast<char>(random_.chance(15) ? ' ' : random_.between(0x21, 0x7E)));
        }
        // Needs this-> because the local string hides the member function of the same name.
        this->text(text);
    }

    void unicode() {
        // Narrow letters of other scripts, wide ones, marks, joiners, selectors and flags.
        static constexpr char32_t kNarrow[] = {U'é', U'ß', U'α', U'ж', U'ø', U'→', U'─', U'ñ'};
        static constexpr char32_t kWide[] = {U'中', U'文', U'한', U'Ａ', 0x1F600, 0x1F680, 0x1F44D};
        static constexpr char32_t kMarks[] = {0x0301, 0x0308, 0x0323, 0x20DD};
        // The lower bound is kept at 1 for a two-column screen, where cols_ - 2 would be 0. At 40
        // columns the cursor goes to 38, 39 or 40.
        if (random_.chance(40)) {
            // At the last columns, where wrapping and joining meet.
            both(csi(std::to_string(random_.between(std::max(1, cols_ - 2), cols_)) + "G"));
        }
        std::string ours;
        std::string reference;
        // Appends to both strings. Only the emoji sequences below write to them separately, so
        // whatever goes through here is the same for both terminals.
        const auto put = [&](const std::string& text) {
            ours += text;
            reference += text;
        };
        const int length = random_.between(1, 8);
        bool after_base = false; // a mark may follow
        bool has_wide = false;
        bool has_joiner = false; // a mark, ZWJ or VS16
        for (int i = 0; i < length; ++i) {
            int kind = random_.between(0, 10);
            // after_base turns true with the first character and stays so, which means only a mark
            // drawn first is replaced by a narrow letter. Later marks have a base before them and
            // may also stack on one another.
            if (kind == 4 && !after_base) {
                allowances_.take(Allowance::lone_marks);
                kind = 0;
            }
            const bool wide = kind == 2 || kind == 3 || kind == 6;
            // A wide character that may not be sent becomes a narrow letter, so the piece keeps
            // its number of characters. Insert mode is tested first, so with autowrap off as well
            // the substitution is counted as insert_wide.
            if (wide && insert_mode_) {
                allowances_.take(Allowance::insert_wide);
                kind = 0;
            } else if (wide && !autowrap_) {
                allowances_.take(Allowance::wide_at_edge);
                kind = 0;
            } else if (wide) {
                has_wide = true;
            }
            // Kind 6 also holds a joiner or a skin tone but is not listed: it has already set
            // has_wide, and either flag is enough to keep the piece whole.
            has_joiner = has_joiner || kind == 4 || kind == 7 || kind == 8;
            after_base = true;
            switch (kind) {
            case 0:
            case 1:
                put(utf8(random_.pick(kNarrow)));
                break;
            case 2:
            case 3:
                put(utf8(random_.pick(kWide)));
                break;
            case 4:
                put(utf8(random_.pick(kMarks)));
                break;
            case 5:
                // A lone regional indicator; the letter after it keeps it from pairing with the
                // next one.
                allowances_.take(Allowance::flags);
                // The 26 regional indicators are consecutive from U+1F1E6. Without the letter, two
                // draws of this kind in a row would form a flag, which the engine shows as one
                // wide cell.
                put(utf8(0x1F1E6 + random_.between(0, 25)) +
                    static_cast<char>(random_.between('a', 'z')));
                break;
            case 6: // an emoji sequence joined by ZWJ, or an emoji with a skin tone
                allowances_.take(Allowance::emoji_sequences);
                if (random_.chance(50)) {
                    // The engine gets three code points that form one cluster, libvterm the first
                    // of them alone. In the branch below, the skin tone is left out of libvterm's
                    // bytes in the same way.
                    ours += utf8(0x1F469) + utf8(0x200D) + utf8(0x1F4BB);
                    reference += utf8(0x1F469);
                } else {
                    ours += utf8(0x1F44D) + utf8(0x1F3FD);
                    reference += utf8(0x1F44D);
                }
                break;
            case 7: // VS16 after a character with text presentation
                put(utf8(0x2764) + utf8(0xFE0F));
                break;
            case 8: // ZWJ between letters, which joins nothing to the second
                put(utf8(U'α') + utf8(0x200D) + utf8(U'β'));
                break;
            default:
                put(std::string(1, static_cast<char>(random_.between(0x21, 0x7E))));
                break;
            }
        }
        if (has_wide) {
            allowances_.take(Allowance::wide_at_edge);
            // The narrow letter moves both cursors past the wide character, so that a wide one at
            // the row's end does not leave them on different columns.
            put("z");
        }
        if (has_joiner) {
            allowances_.take(Allowance::split_marks);
        }
        text(ours, reference, has_wide || has_joiner);
    }

    void invalid_utf8() {
        // Lone continuations, overlong forms, surrogates, out of range, cut sequences. (No lone
        // 0x90, 0x98 or 0x9C-0x9F: the terminal binding makes string introducers of those on
        // purpose; the engine itself is fed here, but the streams keep to what a program sends
        // through it.)
        struct Form {
            const char* bytes;
            // 0 where both show the same; else the U+FFFD the engine shows, which libvterm gets
            int replacements;
            Allowance why;
        };
        constexpr Allowance cut = Allowance::cut_utf8;
        constexpr Allowance count = Allowance::replacement_count;
        // The number is the count of ill-formed subparts. C0 AF has 2, as C0 can start no
        // character and AF is then a lone continuation; E4 BD has 1, as both bytes are the
        // beginning of a three-byte character that is then cut off.
        static constexpr Form kForms[] = {
            {"\x80", 0, cut},
            {"\xbf", 0, cut},
            {"\xc0\xaf", 2, count},
            {"\xe0\x80\xaf", 3, count},
            {"\xed\xa0\x80", 3, count},
            {"\xf4\x90\x80\x80", 4, count},
            {"\xff", 0, cut},
            {"\xfe", 0, cut},
            {"\xe4\xbd", 1, cut},
            {"\xf0\x9f\x98", 1, cut},
            {"\xc3", 1, cut},
            {"\xc3\xc3\xa9", 0, cut},
            {"\xe4\xbd\xa0\x80", 0, cut},
        };
        const Form* form = &random_.pick(kForms);
        // Compares the bytes, not the pointers: two equal literals need not share an address.
        if (form->bytes == std::string_view("\xe4\xbd\xa0\x80") && (insert_mode_ || !autowrap_)) {
            // Its first character is wide (see Allowance::insert_wide and wide_at_edge).
            allowances_.take(insert_mode_ ? Allowance::insert_wide : Allowance::wide_at_edge);
            // The first form, a lone continuation byte, takes its place; it shows as one narrow
            // U+FFFD in both terminals.
            form = &kForms[0];
        }
        // Something after it, which ends a cut sequence in both.
        static constexpr const char* kAfter[] = {"x", "\r", "\x1b[C"};
        const std::string after = random_.pick(kAfter);
        if (form->replacements == 0) {
            // The one with a wide character ends with a narrow U+FFFD: whole, it is safe at the
            // row's end.
            text(form->bytes + after, form->bytes + after, true);
            return;
        }
        // From here libvterm gets the finished characters instead of the broken bytes. For C3
        // followed by x the engine reads C3 78, while libvterm reads EF BF BD 78, which is U+FFFD
        // and then x.
        allowances_.take(form->why);
        std::string replacements;
        for (int i = 0; i < form->replacements; ++i) {
            replacements += utf8(0xFFFD);
        }
        text(form->bytes + after, replacements + after);
    }

    void sgr() {
        // The empty entry is an absent parameter, which SGR reads as 0, a full reset. Entries with
        // a colon are one code with a sub-parameter, such as 4:3 for a styled underline.
        static constexpr const char* kCodes[] = {
            "0",  "1",  "3",  "4",  "4:0", "4:1", "4:2", "4:3", "5", "7",  "9",  "21",
            "22", "23", "24", "25", "27",  "29",  "39",  "49",  "",  "31", "42", "97",
        };
        // Each group is one rendition: a code, or an extended colour with its values.
        std::vector<std::string> groups;
        // One to six renditions go into one sequence. Half of the draws take a code from the list,
        // the others a basic, bright, indexed or RGB colour.
        const int count = random_.between(1, 6);
        for (int i = 0; i < count; ++i) {
            switch (random_.between(0, 9)) {
            case 0:
                groups.push_back(fmt::format("{}", random_.between(30, 37)));
                break;
            case 1:
                groups.push_back(fmt::format("{}", random_.between(40, 47)));
                break;
            case 2:
                groups.push_back(fmt::format("{}", random_.chance(50) ? random_.between(90, 97)
                                                                      : random_.between(100, 107)));
                break;
            case 3:
                groups.push_back(
                    fmt::format("{};5;{}", random_.chance(50) ? 38 : 48, random_.between(0, 255)));
                break;
            case 4:
                groups.push_back(fmt::format("{};2;{};{};{}", random_.chance(50) ? 38 : 48,
                                             random_.between(0, 255), random_.between(0, 255),
                                             random_.between(0, 255)));
                break;
            default:
                groups.push_back(random_.pick(kCodes));
                break;
            }
        }
        // Gives 1 for an empty group or a plain code, 2 for 4:3, 3 for an indexed colour and 5 for
        // an RGB one.
        const auto parameters = [](const std::string& group) {
            // Sub-parameters count as parameters too.
            return 1 +
                   static_cast<std::size_t>(std::count_if(
                       group.begin(), group.end(), [](char c) { return c == ';' || c == ':'; }));
        };
        std::string ours;
        std::string reference;
        std::size_t in_reference = 0; // parameters in libvterm's current sequence
        std::size_t total = 0;
        for (const std::string& group : groups) {
            // total is 0 only before the first group, since even an empty group counts as one
            // parameter. Testing the string for emptiness instead would lose the separator after
            // an empty first group.
            ours += (total == 0 ? "" : ";") + group;
            total += parameters(group);
            // Splits between groups, never inside one, because an extended colour torn apart would
            // be read as unrelated codes. With four RGB colours the first three make 15
            // parameters; the fourth would bring 20, so the sequence is closed with m and a new
            // one is opened for it. The largest group has 5 and always fits a fresh sequence.
            if (in_reference + parameters(group) > 16) {
                reference += "m\x1b[";
                in_reference = 0;
            } else if (in_reference > 0) {
                reference += ';';
            }
            reference += group;
            in_reference += parameters(group);
        }
        // Up to 16 parameters the two strings are equal, because the loop has not split anything,
        // and no allowance is counted.
        if (total > 16) {
            allowances_.take(Allowance::long_sgr);
            add(csi(ours + "m"), csi(reference + "m"));
        } else {
            both(csi(ours + "m"));
        }
        // Text shows the new rendition at once. Otherwise it stays in force and colours whatever a
        // later piece prints or erases.
        if (random_.chance(70)) {
            ascii();
        }
    }

    void motion() {
        static constexpr const char* kRelative[] = {"A", "B", "C", "D", "E", "F", "a", "e"};
        switch (random_.between(0, 5)) {
        case 0:
        case 1: {
            std::string final_byte = random_.pick(kRelative);
            // Only these four finals are stopped by the scroll margins in xterm. C, D and a move
            // sideways, and e goes down without regard to the margins, so it can stand in for them
            // with the same count.
            if (scroll_region_ &&
                std::string_view("ABEF").find(final_byte) != std::string_view::npos) {
                allowances_.take(Allowance::vertical_motion_margins);
                final_byte = "e";
            }
            both(csi(count() + final_byte));
            break;
        }
        case 2:
            both(csi(fmt::format("{};{}H", row(), column())));
            break;
        case 3:
            both(csi(fmt::format("{}{}", column(), random_.chance(50) ? "G" : "`")));
            break;
        case 4:
            both(csi(fmt::format("{}d", row())));
            break;
        default:
            both(csi(fmt::format("{};{}f", row(), column())));
            break;
        }
    }

    void controls() {
        static constexpr const char* kControls[] = {"\r",
                                                    "\n",
                                                    "\x0b",
                                                    "\x0c",
                                                    "\b",
                                                    "\r\n",
                                                    "\x1b"
                                                    "D",
                                                    "\x1b"
                                                    "E",
                                                    "\x1b"
                                                    "M"};
        const std::string control = random_.pick(kControls);
        both(control);
        // Marks the controls before which libvterm must lose a pending wrap. CR LF is not among
        // them: its CR has already moved the cursor to the start of the row when the LF comes.
        if (control == "\n" || control == "\x0b" || control == "\x0c" ||
            control == "\x1b"
                       "D" ||
            control == "\x1b"
                       "M") {
            allowances_.take(Allowance::line_feed_wrap);
            // Reaches the piece just sent, because both() always appends one. With text() that
            // would not hold, as it may drop what it is given.
            pieces_.back().line_feed = true;
        }
    }

    void editing() {
        static constexpr const char* kCounted[] = {"@", "P", "X", "L", "M", "S", "T"};
        switch (random_.between(0, 4)) {
        case 0:
            edit(csi(fmt::format("{}J", random_.between(0, 2))));
            break;
        case 1:
            edit(csi(fmt::format("{}K", random_.between(0, 2))));
            break;
        case 2:
        case 3:
            edit(csi(count() + random_.pick(kCounted)));
            break;
        default: // selective erase of unprotected cells
            // The letters travel through edit(), which does not hold printed text back as text()
            // does, so the margins are checked here.
            if (!narrow_margins_) {
                // Parameter 1 protects the two letters that follow, so the selective erase has to
                // spare them; with 0 they can be erased. Protection is switched off again before
                // the erase, so that text of later pieces is not protected too.
                edit(csi(fmt::format("{}\"q", random_.between(0, 1))) + "pq" + csi("0\"q") +
                     csi(fmt::format("?{}{}", random_.between(0, 2),
                                     random_.chance(50) ? "J" : "K")));
            }
            break;
        }
    }

    // An editing sequence, and a cursor position after it (see Allowance::edits_and_wrap).
    void edit(const std::string& sequence) {
        // The sequence must not be empty, as its last byte is read to tell which edit it is.
        // Everything goes out as one whole piece, so the cursors, which differ after the edit, are
        // brought together before a write can end.
        allowances_.take(Allowance::edits_and_wrap);
        std::string before;
        // Puts the cursor on a row of the region for ICH and DCH. Under origin mode the row counts
        // from the top margin and is clamped to the bottom one, so it still lies inside.
        if (scroll_region_ && (sequence.back() == '@' || sequence.back() == 'P')) {
            allowances_.take(Allowance::edits_outside_region);
            before =
                csi(fmt::format("{};{}H", random_.between(region_top_, region_bottom_), column()));
        }
        const std::string position = csi(fmt::format("{};{}H", row(), column()));
        add(before + sequence + position, before + sequence + position, true);
    }

    void margins() {
        switch (random_.between(0, 4)) {
        case 0:
            scroll_region_ = false;
            // A one-row screen has no room between its margins even when they are reset to the
            // edges, so there libvterm is spared the sequence.
            if (rows_ > 1) {
                both(csi("r"));
            } else {
                allowances_.take(Allowance::empty_margins);
                add(csi("r"), "");
            }
            break;
        case 1:
        case 2: {
            const int top = random_.between(1, rows_);
            const int bottom = random_.between(top, rows_ + 1);
            const std::string region = csi(fmt::format("{};{}r", top, bottom));
            // The bottom may be drawn one past the screen and is clamped before the test. On 12
            // rows, 3;13 is a region from 3 to 12, while 12;13 shrinks to 12;12 and has no room.
            // The engine still gets such a sequence and should ignore it, so the fields keep the
            // region set before.
            if (top < std::min<int>(bottom, rows_)) {
                both(region);
                // Margins at both edges are sent but do not count as a region, because they
                // restrict nothing: 1;13 on 12 rows leaves this false.
                scroll_region_ = top > 1 || bottom < rows_;
                region_top_ = top;
                region_bottom_ = std::min<int>(bottom, rows_);
            } else {
                allowances_.take(Allowance::empty_margins);
                add(region, "");
            }
            break;
        }
        case 3: {
            const int left = random_.between(1, cols_);
            const int right = random_.between(left, cols_ + 1);
            const std::string margins = csi(fmt::format("{};{}s", left, right));
            // Without room and with DECLRMM off nothing is sent, because CSI s would then save the
            // cursor instead of setting margins.
            if (left < std::min<int>(right, cols_)) {
                // DECLRMM is set with margins at once: libvterm would take up the margins it
                // had before it was last reset (see Allowance::left_right_margins).
                const std::string set = (left_right_margins_ ? "" : csi("?69h")) + margins;
                add(set, set, true);
                left_right_margins_ = true;
                // On 40 columns, 1;41 leaves this false while DECLRMM stays on: text may flow
                // again, but CSI s still means margins. save_restore() depends on that difference.
                narrow_margins_ = left > 1 || right < cols_;
            } else if (left_right_margins_) {
                allowances_.take(Allowance::empty_margins);
                add(margins, "");
            }
            break;
        }
        default:
            // Resetting DECLRMM drops the left and right margins with it, so both fields are
            // cleared together.
            both(csi("?69l"));
            left_right_margins_ = false;
            narrow_margins_ = false;
            break;
        }
    }

    void modes() {
        // Origin mode and autowrap are listed twice, so each is drawn in two cases of five and
        // insert mode in one.
        static constexpr const char* kModes[] = {"?6", "?7", "4", "?6", "?7"};
        const std::string mode = random_.pick(kModes);
        const bool set = random_.chance(50);
        std::string after;
        if (mode == "4") {
            // Clears only on the change from off to on, when the screen may still hold wide
            // characters. Once insert mode is on, unicode() and invalid_utf8() send none, so
            // setting it again needs no clearing.
            if (set && !insert_mode_) {
                allowances_.take(Allowance::insert_wide);
                allowances_.take(Allowance::edits_and_wrap);
                after = csi("2J") + csi(fmt::format("{};{}H", row(), column()));
            }
            insert_mode_ = set;
        } else if (mode == "?6") {
            origin_ = set;
        } else if (mode == "?7") {
            autowrap_ = set;
            if (!set) {
                allowances_.take(Allowance::autowrap_reset);
                after = csi(fmt::format("{};{}H", row(), column()));
            }
        }
        // Kept whole only when something follows the mode, since a write that ended between the
        // two would show the state that the follow-up is there to remove.
        add(csi(mode + (set ? "h" : "l")) + after, csi(mode + (set ? "h" : "l")) + after,
            !after.empty());
    }

    void screens() {
        static constexpr const char* kScreens[] = {"?47", "?1047", "?1049", "?1049", "?1048"};
        const std::string mode = random_.pick(kScreens);
        const bool set = random_.chance(50);
        // Leaving the alternate screen with 1049 is still allowed here, though it restores a
        // cursor: it goes back to the primary screen, whose cursor was the one saved.
        if (on_alternate_ && (mode == "?1048" || (mode == "?1049" && set))) {
            allowances_.take(Allowance::saved_cursor_per_screen);
            return;
        }
        // Mode 1048 only saves or restores the cursor and switches no screen, so the field must
        // not follow it.
        if (mode != "?1048") {
            on_alternate_ = set;
        }
        std::string before; // a position before a save (see Allowance::saved_wrap)
        if ((mode == "?1049" || mode == "?1048") && set) {
            // Must come before origin_ is read: the call resets origin mode and the field with it,
            // so the saved value is false.
            before = position_for_save();
            saved_origin_ = origin_;
        }
        if ((mode == "?1049" || mode == "?1048") && !set) {
            // Leaving by 1049 shows the primary screen again, which may hold wide characters from
            // before insert mode was set, so it is cleared. 1048 stays on the same screen and
            // needs no clearing.
            const std::string clear = mode == "?1049" && insert_mode_
                                          ? csi("2J") + csi(fmt::format("{};{}H", row(), column()))
                                          : "";
            restore(csi(mode + "l") + clear, csi(mode + "l") + clear);
            return;
        }
        // Resetting 1049 or 1048 has returned above, so what comes here is leaving by 47 or 1047,
        // or saving by 1049 or 1048. Of these only 47 needs another number for libvterm.
        if (!set || mode == "?1049" || mode == "?1048") {
            // The primary screen may hold wide characters (see Allowance::insert_wide).
            const std::string clear =
                !set && insert_mode_ ? csi("2J") + csi(fmt::format("{};{}H", row(), column())) : "";
            add(before + csi(mode + (set ? "h" : "l")) + clear,
                before + csi((mode == "?47" ? "?1047" : mode) + (set ? "h" : "l")) + clear,
                !clear.empty());
            return;
        }
        // What remains is entering by 47 or 1047. The engine gets the mode that was drawn,
        // libvterm always 1047, and the clearing that follows leaves both with an empty alternate
        // screen.
        allowances_.take(Allowance::mode_47);
        allowances_.take(Allowance::edits_and_wrap);
        const std::string position = csi(fmt::format("{};{}H", row(), column()));
        add(csi(mode + "h") + csi("2J") + position, csi("?1047h") + csi("2J") + position, true);
    }

    void tabs() {
        switch (random_.between(0, 5)) {
        case 0:
            both("\x1bH");
            break;
        case 1:
            // Mostly clears just the stop at the cursor. Clearing all of them too often would
            // leave the tab moves below with no stops but the screen's edge.
            both(csi(random_.chance(70) ? "g" : "3g"));
            break;
        case 2:
            both(csi(count() + "I"));
            break;
        case 3:
            both(csi(count() + "Z"));
            break;
        default:
            both("\t");
            break;
        }
    }

    void queries() {
        static constexpr const char* kQueries[] = {"5n", "6n", "?6n"};
        // Holds DEC modes only, and leaves out 47 and 1049, so that a reply can be compared as it
        // is.
        static constexpr const char* kDecModes[] = {"1",  "5",    "6",    "7",
                                                    "25", "1000", "1047", "2004"};
        if (random_.chance(50)) {
            allowances_.take(Allowance::cursor_report_origin);
            // The query itself changes state: it switches origin mode off in both terminals, and
            // origin_ has to follow, or a later save would send or leave out the wrong reset.
            both(csi("?6l") + csi(random_.pick(kQueries)));
            origin_ = false;
        } else {
            allowances_.take(Allowance::mode_reports);
            both(csi(fmt::format("?{}$p", random_.pick(kDecModes))));
        }
    }

    void charsets() {
        // Three ways to a charset: line drawing designated as G0; line drawing as G1, entered with
        // SO and left with SI; and the UK set, in which # shows as a pound sign. Each ends with
        // ASCII designated again, and the last prints another # to show that the switch back
        // worked.
        switch (random_.between(0, 2)) {
        case 0:
            text("\x1b(0lqkxjmntuvw\x1b(B");
            break;
        case 1:
            text("\x1b)0\x0elqk\x0f\x1b)B");
            break;
        default:
            text("\x1b(Aab#\x1b(B#");
            break;
        }
    }

    void save_restore() {
        // Restores are skipped along with saves: libvterm would bring back the cursor saved on the
        // primary screen, where xterm has one of its own for the alternate screen.
        if (on_alternate_) {
            allowances_.take(Allowance::saved_cursor_per_screen);
            return;
        }
        switch (random_.between(0, 3)) {
        case 0:
            both(position_for_save() + "\x1b"
                                       "7");
            saved_origin_ = origin_;
            break;
        case 1:
            restore("\x1b"
                    "8",
                    "\x1b"
                    "8");
            break;
        case 2:
            // The same bytes mean two things. With DECLRMM on, CSI s without parameters puts the
            // margins back to the edges, and the mode itself stays on; with it off, CSI s saves
            // the cursor.
            if (left_right_margins_) {
                both(csi("s")); // DECSLRM with both margins at the edges
                narrow_margins_ = false;
            } else {
                allowances_.take(Allowance::sco_cursor);
                const std::string position = position_for_save();
                // Read after position_for_save(), which may have changed it.
                saved_origin_ = origin_;
                add(position + csi("s"), position + "\x1b"
                                                    "7");
            }
            break;
        default:
            allowances_.take(Allowance::sco_cursor);
            restore(csi("u"), "\x1b"
                              "8");
            break;
        }
    }

    // What a save comes after, in the same write: origin mode reset (see
    // Allowance::saved_origin) and a cursor position (see Allowance::saved_wrap).
    std::string position_for_save() {
        // Changes origin_ as well as returning bytes, so the result must be sent, and sent before
        // the save. With origin mode off, the position in it counts from the screen's corner and
        // not from the margins.
        allowances_.take(Allowance::saved_wrap);
        std::string out = origin_ ? csi("?6l") : "";
        origin_ = false;
        return out + csi(fmt::format("{};{}H", row(), column()));
    }

    // A sequence that restores the cursor, and origin mode with it.
    void restore(const std::string& ours, const std::string& reference) {
        allowances_.take(Allowance::saved_origin);
        // The engine is to bring origin mode back by itself, while libvterm is told the saved
        // value first. If the engine failed to restore it, later positions would differ between
        // the two.
        add(ours, csi(saved_origin_ ? "?6h" : "?6l") + reference, true);
        origin_ = saved_origin_;
    }

    void resize() {
        // The fields change before anything is built, so the positions and tab stops below already
        // fit the new size. At least two columns are kept, which leaves room for a wide character
        // and keeps column() from drawing a negative number.
        cols_ = static_cast<std::uint16_t>(random_.between(2, 40));
        rows_ = static_cast<std::uint16_t>(random_.between(1, 12));
        if (trace_) {
            std::fprintf(stderr, "<resize %dx%d>\n", cols_, rows_);
        }
        // The new size goes in a piece without bytes; the resync must follow as a second piece,
        // since it is meant for the resized screen.
        pieces_.push_back({{}, {}, cols_, rows_, false, false});
        // Our primary screen re-wraps its lines on resize where xterm and libvterm crop them, and
        // resets the tab stops: the streams go on from a cleared screen and default tab stops.
        std::string resync = csi("?1049l") + csi("r") + csi("?69l") + csi("?6l") + csi("H") +
                             csi("2J") +
                             "\x1b"
                             "7" +
                             csi("3g");
        // All stops have just been cleared, and one is set in each eighth column: on 40 columns at
        // 9, 17, 25 and 33.
        for (int col = 9; col <= cols_; col += 8) {
            resync += csi(fmt::format("{}G", col)) + "\x1bH";
        }
        // The last position undoes the cursor moves made to set the stops. Sent whole, so that no
        // comparison falls into the middle of the clean-up.
        add(resync + csi("H"), resync + csi("H"), true);
        // Mirrors what the resync has reset. The cursor was saved anew after origin mode was
        // switched off, hence saved_origin_ too. Insert mode and autowrap are not touched by it,
        // so their fields keep their values.
        left_right_margins_ = false;
        narrow_margins_ = false;
        scroll_region_ = false;
        on_alternate_ = false;
        origin_ = false;
        saved_origin_ = false;
    }

    Random& random_;
    // The size at this point of the stream, not the one it began with: resize() replaces both.
    std::uint16_t cols_;
    std::uint16_t rows_;
    AllowanceCounts& allowances_;
    bool trace_;
    bool left_right_margins_ = false; // DECLRMM, which only these streams set
    bool on_alternate_ = false;       // which screen shows, which only these streams switch
    // True only while left_right_margins_ is true as well; code that clears the mode has to clear
    // both.
    bool narrow_margins_ = false;     // left and right margins inside the screen's edges
    bool insert_mode_ = false;        // IRM
    bool autowrap_ = true;            // DECAWM
    bool scroll_region_ = false;      // top and bottom margins inside the screen's edges
    // Read only while scroll_region_ is true. Resetting the region leaves the old rows in place
    // here.
    int region_top_ = 1;              // and where they are, counted from 1
    int region_bottom_ = 1;
    bool origin_ = false; // DECOM, and as the main screen's saved cursor has it
    // Changes only where a sequence saves the cursor or a resize starts afresh, and restore()
    // copies it back into origin_.
    bool saved_origin_ = false;
    std::vector<Piece> pieces_;
};

} // namespace korvan::vt::testing
