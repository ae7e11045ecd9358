// The same bytes give the same screen here and in libvterm, for the features both have.
//
// Captured sessions of `ls --color`, vim and htop (recorded with script(1) at 80x24) and a
// synthetic stream of editing and scrolling sequences are compared as visible text after every
// chunk, so a difference shows where it starts.
//
// Random streams, seeded, are compared cell by cell (text, width, attributes, colours), with the
// cursor and the replies to queries, after every write: text in every width class (ASCII runs
// across the fast paths' lengths, multi-byte and invalid UTF-8, wide and combining characters at
// the last columns, regional indicators, ZWJ and VS16), SGR storms, cursor motion, erase and
// insert, margins, origin mode, the alternate screens, tabs, charsets, queries, and resizes
// between writes, on small screens so that the edges come often. Each stream is written whole,
// cut at random or a byte at a time.
//
// `make test` runs a few hundred streams from a fixed seed. To run more:
//   KORVAN_VT_DIFF_STREAMS=5000 KORVAN_VT_DIFF_SEED=7 build/dev/vt/vt_differential_test
// and to replay one stream of a failure, with its bytes on stderr:
//   KORVAN_VT_DIFF_SEED=7 KORVAN_VT_DIFF_ONLY=1234 build/dev/vt/vt_differential_test
//
// Where libvterm departs from xterm (or the engine does, on purpose or not settled), the stream
// says the same thing to libvterm in a form it reads as xterm reads ours, or leaves the sequence
// out: kAllowances in differential_streams.hpp lists every such case with the reason, each run
// prints how often each was taken, and nothing else is relaxed.

#include "differential_streams.hpp"
#include "reference_terminal.hpp"
#include "support.hpp"

#include <korvan/base/utf8.hpp>
#include <korvan/vt/emulator.hpp>

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

namespace korvan::vt {
namespace {

using testing::Allowance;
using testing::AllowanceCounts;
using testing::AllowanceEntry;
using testing::escape_bytes;
using testing::kAllowances;
using testing::Piece;
using testing::Random;
using testing::ReferenceTerminal;
using testing::StreamBuilder;
using testing::TestTerminal;

// ---- captured sessions ----

std::string read_corpus(const std::string& name) {
    std::ifstream in(std::string(KORVAN_VT_CORPUS_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string synthetic_stream() {
    std::string s;
    s += "\x1b[2J\x1b[Hplain text\r\n\x1b[1;32mgreen\x1b[0m and \x1b[38;5;200mindexed\x1b[m\r\n";
    s += "\x1b[5;15r\x1b[15;1H";
    for (int i = 0; i < 40; ++i) {
        s += "scrolled line " + std::to_string(i) + "\r\n";
    }
    s += "\x1b[r\x1b[3;10H\x1b[5@INSERTED\x1b[2P\x1b[4X\x1b[K";
    s += "\x1b[10;1H\x1b[3L\x1b[12;1H\x1b[2M\x1b[1;40Hwide \xe4\xbd\xa0\xe5\xa5\xbd end";
    s += "\x1b[20;75Hwrap-around text that continues";
    s += "\x1b(0\x1b[22;1Hlqqqk\x1b(B\x1b[23;1H\ttab\tstops\x1b[3g\x1b[24;1Hcafe\xcc\x81";
    s += "\x1b[?1049h\x1b[Halternate\x1b[?1049l\x1b[1;1H\x1b[1J\x1b[2;5H\x1b[2K";
    return s;
}

void compare(const std::string& name, const std::string& bytes) {
    SCOPED_TRACE(name);
    TestTerminal ours(80, 24, 10 * 1024 * 1024);
    ReferenceTerminal reference(80, 24, 10 * 1024 * 1024);
    constexpr std::size_t kChunk = 256;
    std::size_t most_rows = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        const std::string_view chunk = std::string_view(bytes).substr(at, kChunk);
        ours.write(chunk);
        reference.write(chunk);
        const auto expected = reference.lines();
        const auto actual = ours.lines();
        most_rows = std::max(most_rows, expected.size());
        if (actual != expected) {
            ADD_FAILURE() << "after byte " << at + chunk.size() << " (chunk \""
                          << escape_bytes(chunk) << "\")";
            EXPECT_EQ(actual, expected);
            return;
        }
    }
    EXPECT_GT(most_rows, 5u) << "the stream should show text to compare";
}

TEST(Differential, CapturedSessionsAndSyntheticStream) {
    compare("ls --color", read_corpus("ls.typescript"));
    compare("vim", read_corpus("vim.typescript"));
    compare("htop", read_corpus("htop.typescript"));
    compare("synthetic", synthetic_stream());
}

// ---- random streams ----

constexpr std::uint64_t kDefaultSeed = 20240611;
constexpr std::size_t kDefaultStreams = 300;

std::uint64_t number_from_environment(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// A cell as both terminals can say it.
struct CellState {
    enum Kind : std::uint8_t { empty, text, continuation } kind = empty;
    std::u32string code_points;
    int width = 1;
    bool bold = false;
    bool italic = false;
    int underline = 0; // 0 none, 1 single, 2 double, 3 curly
    bool blink = false;
    bool reverse = false;
    bool strike = false;
    int fg_kind = 0; // 0 default, 1 palette, 2 direct
    std::uint32_t fg = 0;
    int bg_kind = 0;
    std::uint32_t bg = 0;
    bool any_background = false; // an empty cell whose background is not compared

    // An empty cell shows only its background; a continuation nothing of its own.
    bool same_as(const CellState& other) const {
        if (kind != other.kind) {
            return false;
        }
        if (kind == continuation) {
            return true;
        }
        if (kind == empty && (any_background || other.any_background)) {
            return true;
        }
        if (bg_kind != other.bg_kind || bg != other.bg) {
            return false;
        }
        if (kind == empty) {
            return true;
        }
        return code_points == other.code_points && width == other.width && bold == other.bold &&
               italic == other.italic && underline == other.underline && blink == other.blink &&
               reverse == other.reverse && strike == other.strike && fg_kind == other.fg_kind &&
               fg == other.fg;
    }

    std::string describe() const {
        if (kind == continuation) {
            return "(right half)";
        }
        std::string text_part;
        for (const char32_t c : code_points) {
            text_part += fmt::format("U+{:04X} ", static_cast<std::uint32_t>(c));
        }
        const auto color = [](int color_kind, std::uint32_t value) {
            return color_kind == 0   ? std::string("default")
                   : color_kind == 1 ? fmt::format("index {}", value)
                                     : fmt::format("#{:06x}", value);
        };
        return fmt::format(
            "{}{} width {} bold {} italic {} underline {} blink {} reverse {} strike "
            "{} fg {} bg {}",
            kind == empty ? "empty " : "", text_part, width, bold, italic, underline, blink,
            reverse, strike, color(fg_kind, fg), color(bg_kind, bg));
    }
};

CellState our_cell(const FrameRow& row, std::uint16_t col) {
    const Cell& cell = row.cells[col];
    CellState out;
    const auto color = [](CellColor c, int& kind, std::uint32_t& value) {
        kind = static_cast<int>(c.tag());
        value = c.tag() == ColorTag::palette ? c.index() : c.bits & 0xFFFFFF;
    };
    color(cell.bg, out.bg_kind, out.bg);
    if (cell.wide == WideKind::spacer_tail) {
        if (col > 0 && row.cells[col - 1].wide == WideKind::wide) {
            out.kind = CellState::continuation;
        } else {
            // A right half moved away from its left one, as a scroll inside left and right
            // margins can leave it; libvterm leaves such halves too (see
            // Allowance::broken_wide_characters).
            out.any_background = true;
        }
        return out;
    }
    char32_t single = 0;
    const std::u32string_view code_points = row.code_points(col, single);
    if (code_points.empty() || cell.wide == WideKind::spacer_head) {
        return out;
    }
    out.kind = CellState::text;
    out.code_points = code_points;
    if (out.code_points.front() >= 0x1F000) {
        // What an emoji joined here that libvterm keeps apart (see kAllowances): ZWJ and the
        // pictograph after it, a skin tone.
        std::u32string kept;
        for (std::size_t i = 0; i < out.code_points.size(); ++i) {
            const char32_t c = out.code_points[i];
            if (c == 0x200D && i + 1 < out.code_points.size() &&
                out.code_points[i + 1] >= 0x1F000) {
                ++i;
            } else if (c < 0x1F3FB || c > 0x1F3FF) {
                kept.push_back(c);
            }
        }
        out.code_points = kept;
    }
    out.width = cell.wide == WideKind::wide ? 2 : 1;
    out.bold = (cell.attributes & attribute::bold) != 0;
    out.italic = (cell.attributes & attribute::italic) != 0;
    out.underline = static_cast<int>(cell.underline());
    out.blink = (cell.attributes & attribute::blink) != 0;
    out.reverse = (cell.attributes & attribute::inverse) != 0;
    out.strike = (cell.attributes & attribute::strikethrough) != 0;
    color(cell.fg, out.fg_kind, out.fg);
    return out;
}

CellState reference_cell(const VTermScreenCell& cell) {
    CellState out;
    const auto color = [](const VTermColor& c, bool is_default, int& kind, std::uint32_t& value) {
        if (is_default) {
            kind = 0;
        } else if (VTERM_COLOR_IS_INDEXED(&c)) {
            kind = 1;
            value = c.indexed.idx;
        } else {
            kind = 2;
            value =
                (std::uint32_t{c.rgb.red} << 16) | (std::uint32_t{c.rgb.green} << 8) | c.rgb.blue;
        }
    };
    color(cell.bg, VTERM_COLOR_IS_DEFAULT_BG(&cell.bg), out.bg_kind, out.bg);
    if (cell.chars[0] == 0xFFFFFFFF) {
        out.kind = CellState::continuation;
        return out;
    }
    if (cell.chars[0] == 0) {
        return out;
    }
    out.kind = CellState::text;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        out.code_points.push_back(cell.chars[i]);
    }
    out.width = cell.width;
    out.bold = cell.attrs.bold != 0;
    out.italic = cell.attrs.italic != 0;
    out.underline = static_cast<int>(cell.attrs.underline);
    out.blink = cell.attrs.blink != 0;
    out.reverse = cell.attrs.reverse != 0;
    out.strike = cell.attrs.strike != 0;
    color(cell.fg, VTERM_COLOR_IS_DEFAULT_FG(&cell.fg), out.fg_kind, out.fg);
    return out;
}

// The engine and libvterm side by side, compared after every write.
class Pair {
public:
    Pair(std::uint16_t cols, std::uint16_t rows, AllowanceCounts& allowances)
        : ours_(cols, rows, 1 << 20), reference_(cols, rows, 1 << 20), allowances_(allowances) {
        ours_.set_callbacks(
            {.write_back = [this](std::string_view bytes) { replies_.append(bytes); },
             .bell = {},
             .title_changed = {}});
        // Right halves as they appear, also within one write (see
        // Allowance::broken_wide_characters).
        reference_.on_damage([this](const VTermRect& rect) {
            for (int row = rect.start_row; row < rect.end_row; ++row) {
                for (int col = rect.start_col; col < rect.end_col; ++col) {
                    if (reference_.cell(row, col).chars[0] == 0xFFFFFFFF) {
                        right_halves_.insert(row * 0x10000 + col);
                    }
                }
            }
        });
    }

    void write(std::string_view ours, std::string_view reference) {
        ours_.write(ours);
        // A character cut between writes reaches libvterm whole (see
        // Allowance::cut_between_writes).
        held_.append(reference);
        std::size_t complete = held_.size();
        for (std::size_t back = 1; back <= std::min<std::size_t>(3, held_.size()); ++back) {
            const auto byte = static_cast<unsigned char>(held_[held_.size() - back]);
            if (byte >= 0xC2 && byte <= 0xF4) {
                const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
                if (back < length) {
                    complete = held_.size() - back;
                }
                break;
            }
            if (byte < 0x80 || byte > 0xBF) {
                break;
            }
        }
        if (complete != held_.size()) {
            allowances_.take(Allowance::cut_between_writes);
        }
        reference_.write(std::string_view(held_).substr(0, complete));
        held_.erase(0, complete);
    }
    void resize(std::uint16_t cols, std::uint16_t rows) {
        ours_.resize(cols, rows, 0, 0);
        reference_.resize(cols, rows);
        right_halves_.clear();
    }

    // CHA to libvterm's cursor column (see Allowance::line_feed_wrap).
    std::string reference_column() const {
        return fmt::format("\x1b[{}G", reference_.cursor().col + 1);
    }

    // What differs first, or nothing.
    std::optional<std::string> difference() {
        ours_.update_frame(frame_);
        if (frame_.cols != reference_.cols() || frame_.rows != reference_.rows()) {
            return fmt::format("size {}x{}, libvterm {}x{}", frame_.cols, frame_.rows,
                               reference_.cols(), reference_.rows());
        }
        std::set<int> right_halves;
        for (std::uint16_t row = 0; row < frame_.rows; ++row) {
            std::vector<CellState> theirs_row = reference_row(row);
            for (std::uint16_t col = 0; col < frame_.cols; ++col) {
                CellState& theirs = theirs_row[col];
                if (theirs.kind == CellState::continuation) {
                    right_halves.insert(row * 0x10000 + col);
                }
                if (right_halves_.count(row * 0x10000 + col) != 0 &&
                    theirs.kind == CellState::empty) {
                    // See Allowance::broken_wide_characters: libvterm clears a right half
                    // whose left half went, but keeps the colours it held before its wide
                    // character came.
                    allowances_.take(Allowance::broken_wide_characters);
                    theirs.any_background = true;
                }
                const CellState mine = our_cell(frame_.lines[row], col);
                if (!mine.same_as(theirs)) {
                    return fmt::format("row {} column {}: ours {}, libvterm {}\n{}", row + 1,
                                       col + 1, mine.describe(), theirs.describe(), screens());
                }
            }
        }
        right_halves_ = std::move(right_halves);
        const ActivePoint cursor = ours_.cursor();
        const VTermPos theirs = reference_.cursor();
        if (cursor.row != theirs.row || cursor.col != theirs.col) {
            return fmt::format("cursor at row {} column {}, libvterm row {} column {}\n{}",
                               cursor.row + 1, cursor.col + 1, theirs.row + 1, theirs.col + 1,
                               screens());
        }
        const std::string their_replies = with_page(reference_.take_replies());
        if (std::exchange(replies_, std::string()) != their_replies) {
            return fmt::format("replies differ, libvterm \"{}\"", escape_bytes(their_replies));
        }
        return std::nullopt;
    }

private:
    // libvterm's row as xterm would show it (see Allowance::broken_wide_characters).
    std::vector<CellState> reference_row(std::uint16_t row) const {
        std::vector<CellState> cells;
        for (std::uint16_t col = 0; col < frame_.cols; ++col) {
            cells.push_back(reference_cell(reference_.cell(row, col)));
        }
        for (std::size_t col = 0; col < cells.size(); ++col) {
            CellState& cell = cells[col];
            if (cell.kind == CellState::continuation &&
                (col == 0 || cells[col - 1].kind != CellState::text || cells[col - 1].width != 2)) {
                // A right half whose left half was erased.
                cell.kind = CellState::empty;
                cell.any_background = true;
                continue;
            }
            if (cell.kind != CellState::text) {
                continue;
            }
            const int natural =
                utf8proc_charwidth(static_cast<utf8proc_int32_t>(cell.code_points[0]));
            if (cell.width == 2 && natural < 2 && col + 1 < cells.size()) {
                // A narrow character over the left half: the right half stayed.
                cell.width = 1;
                cells[col + 1].kind = CellState::empty;
                cells[col + 1].any_background = true;
                ++col;
            } else if (cell.width == 1 && natural == 2) {
                // A left half whose right half was overwritten.
                CellState empty;
                empty.bg_kind = cell.bg_kind;
                empty.bg = cell.bg;
                cell = empty;
            }
        }
        return cells;
    }

    // libvterm's DECXCPR replies with the page number xterm gives (see kAllowances).
    std::string with_page(const std::string& replies) {
        std::string out;
        std::size_t at = 0;
        while (at < replies.size()) {
            const std::size_t start = replies.find("\x1b[?", at);
            if (start == std::string::npos) {
                break;
            }
            std::size_t end = start + 3;
            int fields = 1;
            while (
                end < replies.size() &&
                (std::isdigit(static_cast<unsigned char>(replies[end])) || replies[end] == ';')) {
                fields += replies[end] == ';' ? 1 : 0;
                ++end;
            }
            out += replies.substr(at, end - at);
            if (end < replies.size() && replies[end] == 'R' && fields == 2) {
                allowances_.take(Allowance::cursor_report_page);
                out += ";1";
            }
            at = end;
        }
        return out + replies.substr(std::min(at, replies.size()));
    }

    // Both screens' text, for a failure's message.
    std::string screens() const {
        std::string out;
        for (std::uint16_t row = 0; row < frame_.rows; ++row) {
            std::string mine;
            std::string theirs;
            for (std::uint16_t col = 0; col < frame_.cols; ++col) {
                const CellState a = our_cell(frame_.lines[row], col);
                const CellState b = reference_row(row)[col];
                for (const CellState* cell : {&a, &b}) {
                    std::string& text = cell == &a ? mine : theirs;
                    if (cell->kind == CellState::empty) {
                        text.push_back('.');
                    }
                    for (const char32_t c : cell->code_points) {
                        base::append_utf8(text, c);
                    }
                }
            }
            out += fmt::format("  |{}|   |{}|\n", mine, theirs);
        }
        return out;
    }

    Emulator ours_;
    ReferenceTerminal reference_;
    AllowanceCounts& allowances_;
    std::string held_; // the start of a character whose end libvterm has not been given yet
    // Where libvterm has shown right halves of wide characters since the last comparison, as
    // row * 0x10000 + column.
    std::set<int> right_halves_;
    ScreenFrame frame_;
    std::string replies_;
};

enum class Feeding { whole, random_cuts, byte_at_a_time };

// Runs one stream; the first difference, with where it showed, or nothing.
std::optional<std::string> run_stream(std::uint64_t seed, std::uint64_t index, bool trace,
                                      AllowanceCounts& allowances) {
    Random random(seed ^ (index * 0x9E3779B97F4A7C15ull));
    const auto cols = static_cast<std::uint16_t>(random.between(2, 40));
    const auto rows = static_cast<std::uint16_t>(random.between(1, 12));
    const auto feeding = static_cast<Feeding>(random.between(0, 2));
    if (trace) {
        std::fprintf(stderr, "<size %dx%d>\n", cols, rows);
    }
    StreamBuilder builder(random, cols, rows, allowances, trace);
    const std::vector<Piece> pieces = builder.build();
    Pair pair(cols, rows, allowances);
    std::string written; // what the engine got so far, for the message
    std::string ours;
    std::string reference;
    // Writes what has gathered and compares.
    const auto flush = [&]() -> std::optional<std::string> {
        if (trace) {
            // The writes after the pieces, each on a line of its own after '#'.
            std::fprintf(stderr, "#%s\t%s\n", escape_bytes(ours).c_str(),
                         escape_bytes(reference).c_str());
        }
        pair.write(ours, reference);
        written += ours;
        ours.clear();
        reference.clear();
        auto difference = pair.difference();
        if (!difference) {
            return std::nullopt;
        }
        const std::size_t shown = std::min<std::size_t>(written.size(), 400);
        return fmt::format("stream {} ({}x{}): {}\n  after \"...{}\"", index, cols, rows,
                           *difference,
                           escape_bytes(std::string_view(written).substr(written.size() - shown)));
    };
    const auto cut_here = [&] { return feeding == Feeding::byte_at_a_time || random.chance(8); };
    for (const Piece& piece : pieces) {
        if (piece.cols != 0) {
            if (auto difference = flush()) {
                return difference;
            }
            if (trace) {
                std::fprintf(stderr, "#<resize %dx%d>\n", piece.cols, piece.rows);
            }
            pair.resize(piece.cols, piece.rows);
            written += fmt::format("<resize {}x{}>", piece.cols, piece.rows);
            continue;
        }
        if (piece.line_feed) {
            // In a write of its own, with libvterm's column before it.
            if (auto difference = flush()) {
                return difference;
            }
            ours = piece.ours;
            reference = pair.reference_column() + piece.reference;
            if (auto difference = flush()) {
                return difference;
            }
            continue;
        }
        if (piece.ours != piece.reference || piece.whole || feeding == Feeding::whole) {
            // Where an allowance gave libvterm other bytes, the piece goes whole.
            ours += piece.ours;
            reference += piece.reference;
            if (feeding != Feeding::whole && cut_here()) {
                if (auto difference = flush()) {
                    return difference;
                }
            }
            continue;
        }
        for (const char byte : piece.ours) {
            ours.push_back(byte);
            reference.push_back(byte);
            if (cut_here()) {
                if (auto difference = flush()) {
                    return difference;
                }
            }
        }
    }
    return flush();
}

TEST(Differential, RandomStreamsMatchLibvterm) {
    const std::uint64_t seed = number_from_environment("KORVAN_VT_DIFF_SEED", kDefaultSeed);
    const std::uint64_t streams =
        number_from_environment("KORVAN_VT_DIFF_STREAMS", kDefaultStreams);
    const char* only = std::getenv("KORVAN_VT_DIFF_ONLY");
    std::size_t differing = 0;
    std::vector<std::string> shown;
    AllowanceCounts allowances;
    const auto run = [&](std::uint64_t index, bool trace) {
        if (auto difference = run_stream(seed, index, trace, allowances)) {
            ++differing;
            if (shown.size() < 3) {
                shown.push_back(std::move(*difference));
            }
        }
    };
    if (only != nullptr && *only != '\0') {
        run(std::strtoull(only, nullptr, 10), true);
    } else {
        for (std::uint64_t index = 0; index < streams; ++index) {
            run(index, false);
        }
    }
    std::printf("differential: %llu streams from seed %llu, %zu differ from libvterm\n",
                static_cast<unsigned long long>(only != nullptr ? 1 : streams),
                static_cast<unsigned long long>(seed), differing);
    for (const AllowanceEntry& entry : kAllowances) {
        static constexpr const char* kWhose[] = {"libvterm", "engine", "unsettled"};
        std::printf("  %zu times (%s): %s\n",
                    allowances.taken[static_cast<std::size_t>(entry.which)],
                    kWhose[static_cast<std::size_t>(entry.whose)], entry.why);
    }
    EXPECT_EQ(differing, 0u);
    for (const std::string& text : shown) {
        ADD_FAILURE() << text;
    }
}

} // namespace
} // namespace korvan::vt
