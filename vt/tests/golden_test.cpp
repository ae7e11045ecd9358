// Golden recordings of the engine: bytes in, the grid, the cursor and chosen cells out. Every case
// is also fed split in two at every byte offset, which catches state lost between writes.

#include "support.hpp"

#include <functional>

namespace korvan::vt {
namespace {

using testing::TestTerminal;

// Runs escape-sequence inputs through a terminal and compares the resulting rows, cursor and
// selected cells with recorded answers. The table of cases is built anew for each test, and both
// tests walk it: one writes an input in a single call, the other writes it in two pieces at each
// inner byte offset. Both hand the terminal to the same comparison, so a case has one expected
// result however its bytes arrive. Each run needs its own new terminal, because modes, margins,
// tab stops and the pen set by one input would otherwise leak into the next.
struct CellCheck {
    // Row and column are zero-based indexes into the snapshot, row first, the reverse of the
    // cursor's order. In the five-column spacer head case, {0, 4} is therefore the last cell of
    // the top row.
    std::uint16_t row;
    std::uint16_t col;
    // Returns true when the cell is as expected. It must be set, since calling an empty
    // std::function throws. The cell is passed by reference into the snapshot, so a predicate must
    // not keep it after returning.
    std::function<bool(const RenderCell&)> holds;
    // Printed when the predicate fails, as a bare false would not tell which property was wrong.
    // The pointer owns nothing, so it needs text that outlives the table, such as a string
    // literal.
    const char* what;
};

// The table fills this aggregate by position, so a field added in the middle would shift the
// values of the existing entries. Columns come before rows and share a type: swapping them still
// compiles but gives a terminal of another shape.
struct GoldenCase {
    const char* name;
    std::uint16_t cols;
    std::uint16_t rows;
    // Raw bytes, not necessarily valid UTF-8. A plain literal converts through a C string, so a
    // NUL inside it would cut the input short. The length also sets how many split runs the case
    // gets.
    std::string input;
    // Expected rows from the top, compared as a whole vector. Blank rows above text are written as
    // "", while blank rows at the end are left out, as are blanks at the end of a row: the
    // five-row case "hello\r\nworld" lists two entries. Colour does not make a row count as text,
    // so the blue erase case expects an empty list.
    std::vector<std::string> lines;
    // Zero-based. With a wrap pending the cursor still stands on the last column: "abcde" in five
    // columns expects {4, 0}, not {5, 0} or {0, 1}.
    CursorPosition cursor; // column, row
    // Optional, for what the text rows cannot show, such as width, colour or the pen. The default
    // lets a case stop after the cursor.
    std::vector<CellCheck> cells = {};
};

// Tells whether the foreground is the given palette entry. In the cases here kind 1 goes with an
// indexed colour, kind 2 with a direct RGB one and kind 0 with none set.
bool fg_index(const RenderCell& c, int index) {
    // The kind is tested first, so a colour of another kind cannot match just because its first
    // value equals the index. The index is the palette number, not the SGR code: 31 gives 1, and
    // the bright 91 gives 9.
    return c.style_fg.kind == 1 && c.style_fg.value[0] == index;
}

// Joins count copies of piece. The count is in pieces, not bytes or columns: repeated("\xcc\x81",
// 3) is six bytes that take no column of their own. A count of zero gives an empty string.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

// Returns the whole table by value. Each test iterates over the temporary directly, and the
// range-based for keeps it alive until the loop ends. An entry added here is run by both tests, so
// it must hold for the whole input and for each split.
std::vector<GoldenCase> golden_cases() {
    // A std::string, so that + can join it to literals; two bare literals cannot be added. Some
    // literals in the table are broken in two because a hex escape takes in every hex digit that
    // follows: "\x9b" directly followed by b would be read as one oversized escape.
    const std::string esc = "\x1b";
    // Positions in these sequences are one-based and row first, unlike the expected cursor. In the
    // clamping case 2;3H puts A at row 1, column 2, and 99;99H puts B at row 3, column 9. After
    // 1;1H, 5C moves to column 5 for the letter C, leaving the cursor at 6; 2D goes back to 4 for
    // D, which ends at {5, 0}.
    const std::string csi = "\x1b[";
    // The tab case shows how to work out an entry. The first tab goes to the default stop at 8,
    // where A is written. 3g clears all stops, then 5C and ESC H set a single one at 5. After a
    // carriage return, a tab puts B at 5; the next two find no further stop and rest on column 19,
    // where C is written. Back tab returns to 5, D replaces B, and the cursor ends at 6.
    std::vector<GoldenCase> cases = {
        {"text and line breaks", 20, 5, "hello\r\nworld", {"hello", "world"}, {5, 1}},
        {"autowrap defers the wrap to the next character", 5, 3, "abcde", {"abcde"}, {4, 0}},
        {"autowrap continues on the next row", 5, 3, "abcdefg", {"abcde", "fg"}, {2, 1}},
        {"carriage return cancels a pending wrap", 5, 3, "abcde\rX", {"Xbcde"}, {1, 0}},
        {"without autowrap the last column is overwritten",
         5,
         3,
         csi + "?7labcdefgh",
         {"abcdh"},
         {4, 0}},
        {"cursor positioning clamps to the screen",
         10,
         4,
         csi + "2;3HA" + csi + "99;99HB" + csi + "1;1H" + csi + "5CC" + csi + "2DD",
         {"    DC", "  A", "", "         B"},
         {5, 0}},
        {"erase in line to the right, to the left and whole",
         10,
         3,
         "0123456789\r\n0123456789\r\n0123456789" + csi + "1;5H" + csi + "K" + csi + "2;5H" + csi +
             "1K" + csi + "3;5H" + csi + "2K",
         {"0123", "     56789"},
         {4, 2}},
        {"erase in display below and above",
         5,
         4,
         "aaaaa\r\nbbbbb\r\nccccc\r\nddddd" + csi + "2;3H" + csi + "J",
         {"aaaaa", "bb"},
         {2, 1}},
        {"erase in display above the cursor",
         5,
         3,
         "aaaaa\r\nbbbbb\r\nccccc" + csi + "2;3H" + csi + "1J",
         {"", "   bb", "ccccc"},
         {2, 1}},
        {"insert and delete characters",
         10,
         2,
         "abcdef" + csi + "1;3H" + csi + "2@XY" + csi + "1;1H" + csi + "P",
         {"bXYcdef"},
         {0, 0}},
        {"erase characters leaves the rest in place",
         10,
         2,
         "abcdef" + csi + "1;2H" + csi + "3X",
         {"a   ef"},
         {1, 0}},
        {"insert and delete lines inside the scrolling region",
         5,
         5,
         "1\r\n2\r\n3\r\n4\r\n5" + csi + "2;4r" + csi + "3;1H" + csi + "L" + csi + "2;1H" + csi +
             "2M",
         {"1", "3", "", "", "5"},
         {0, 1}},
        {"line feed at the bottom margin scrolls only the region",
         5,
         5,
         "1\r\n2\r\n3\r\n4\r\n5" + csi + "2;4r" + csi + "4;1H\nX",
         {"1", "3", "4", "X", "5"},
         {1, 3}},
        {"reverse index at the top scrolls down",
         5,
         3,
         "a\r\nb\r\nc" + csi + "H" + esc + "MZ",
         {"Z", "a", "b"},
         {1, 0}},
        {"scroll up and down",
         5,
         4,
         "1\r\n2\r\n3\r\n4" + csi + "S" + csi + "2T",
         {"", "", "2", "3"},
         {1, 3}},
        {"left and right margins confine insertion and scrolling",
         8,
         3,
         "abcdefgh\r\nABCDEFGH" + csi + "?69h" + csi + "3;6s" + csi + "1;3H" + csi + "@" + csi +
             "3;6r" + csi + "1;3H" + csi + "S",
         {"abCDEFgh", "AB    GH"},
         {2, 0}},
        {"origin mode addresses the region",
         6,
         5,
         csi + "2;4r" + csi + "?6h" + csi + "1;1HA" + csi + "9;1HB",
         {"", "A", "", "B"},
         {1, 3}},
        {"tab stops: default, set, clear and back tab",
         20,
         2,
         "\tA" + csi + "3g" + "\r" + csi + "5C" + esc + "H\r\tB\t\tC" + csi + "Z" + "D",
         {"     D  A          C"},
         {6, 0}},
        {"wide characters take two cells",
         10,
         2,
         "\xe4\xbd\xa0\xe5\xa5\xbd!",
         {"\xe4\xbd\xa0\xe5\xa5\xbd!"},
         {5, 0},
         {{0, 0, [](const RenderCell& c) { return c.wide == 1; }, "wide head"},
          {0, 1, [](const RenderCell& c) { return c.wide == 2 && c.text.empty(); }, "spacer"}}},
        {"a wide character at the last column wraps and leaves a spacer head",
         5,
         2,
         "abcd\xe4\xbd\xa0",
         {"abcd", "\xe4\xbd\xa0"},
         {2, 1},
         {{0, 4, [](const RenderCell& c) { return c.wide == 3; }, "spacer head"}}},
        {"overwriting half of a wide character clears the other half",
         6,
         2,
         "\xe4\xbd\xa0\xe5\xa5\xbd" + csi + "1;2Hx",
         {" x\xe5\xa5\xbd"},
         {2, 0}},
        {"combining marks join the previous cell",
         6,
         2,
         "e\xcc\x81x",
         {"e\xcc\x81x"},
         {2, 0},
         {{0, 0, [](const RenderCell& c) { return c.text == "e\xcc\x81"; }, "cluster"}}},
        {"a cluster keeps its first 32 code points and drops further marks",
         6,
         2,
         "a" + repeated("\xcc\x81", 40) + "x",
         {"a" + repeated("\xcc\x81", 31) + "x"},
         {2, 0},
         {{0, 0, [](const RenderCell& c) { return c.text == "a" + repeated("\xcc\x81", 31); },
           "cluster"}}},
        {"a long cluster overwritten leaves nothing of it to the next cluster",
         6,
         2,
         "a" + repeated("\xcc\x81", 6) + csi + "1;1He\xcc\x81",
         {"e\xcc\x81"},
         {1, 0},
         {{0, 0, [](const RenderCell& c) { return c.text == "e\xcc\x81"; }, "cluster"}}},
        {"an emoji sequence joined by ZWJ is one cluster",
         8,
         2,
         "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb|",
         {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb|"},
         {3, 0},
         {{0, 0,
           [](const RenderCell& c) {
               // All three code points, 4 + 3 + 4 bytes, sit in the head cell. The cluster takes
               // columns 0 and 1 and the bar column 2, hence cursor column 3. The split runs also
               // cut between the code points, so joining has to work across two writes.
               return c.text == "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb" && c.wide == 1;
           },
           "cluster"}}},
        {"emoji after a letter and after each other stand alone; a skin tone joins its emoji",
         12,
         2,
         "a\xf0\x9f\x98\x80\xf0\x9f\x9a\x80\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd|",
         {"a\xf0\x9f\x98\x80\xf0\x9f\x9a\x80\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd|"},
         {8, 0},
         {{0, 1, [](const RenderCell& c) { return c.text == "\xf0\x9f\x98\x80" && c.wide == 1; },
           "first emoji"},
          {0, 3, [](const RenderCell& c) { return c.text == "\xf0\x9f\x9a\x80" && c.wide == 1; },
           "second emoji"},
          {0, 5,
           [](const RenderCell& c) {
               // The letter is in column 0 and the two emoji start at 1 and 3, so this one starts
               // at 5. The skin tone adds its bytes to that cell but no width: the bar lands in
               // column 7 and the cursor at 8.
               return c.text == "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd" && c.wide == 1;
           },
           "emoji with its skin tone"}}},
        {"an emoji after a prepended letter joins it",
         8,
         2,
         "a\xe0\xb5\x8e\xf0\x9f\x98\x80|",
         {"a\xe0\xb5\x8e\xf0\x9f\x98\x80|"},
         {3, 0},
         {{0, 1, [](const RenderCell& c) { return c.text == "\xe0\xb5\x8e\xf0\x9f\x98\x80"; },
           "cluster"}}},
        {"a flag of two regional indicators takes two columns",
         12,
         2,
         "flag \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa|",
         {"flag \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa|"},
         {8, 0},
         {{0, 5,
           [](const RenderCell& c) {
               // "flag " fills columns 0 to 4, so the pair starts at 5 with its tail at 6. Both
               // four-byte indicators must be in one head cell; the bar then stands at 7 and the
               // cursor at 8.
               return c.text == "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa" && c.wide == 1;
           },
           "flag cell"},
          {0, 6, [](const RenderCell& c) { return c.wide == 2; }, "its tail"}}},
        {"a flag completed in the last column moves to the next row",
         6,
         3,
         "abcde\xf0\x9f\x87\xa9\xf0\x9f\x87\xaax",
         {"abcde", "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaax"},
         {3, 1},
         {{0, 5, [](const RenderCell& c) { return c.wide == 3 && c.text.empty(); }, "head"},
          {1, 0, [](const RenderCell& c) { return c.wide == 1; }, "wide flag"}}},
        {"a C1 control spelt in UTF-8 is dropped",
         10,
         2,
         "a\xc2\x9b"
         "b\xc2\x85",
         {"ab"},
         {2, 0},
         {{0, 0, [](const RenderCell& c) { return c.text == "a"; }, "no mark on a"},
          {0, 1, [](const RenderCell& c) { return c.text == "b"; }, "no mark on b"}}},
        {"invalid UTF-8 becomes replacement characters",
         10,
         2,
         "a\xff"
         "b\xe4\xbd"
         "c\xed\xa0\x80",
         {"a\xef\xbf\xbd"
          "b\xef\xbf\xbd"
          "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
         {8, 0}},
        {"DEC special graphics draw lines, ASCII comes back",
         10,
         2,
         esc + "(0lqk" + esc + "(Bq",
         {"\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90q"},
         {4, 0}},
        {"shift out selects G1", 10, 2, esc + ")0a\x0eq\x0fq", {"a\xe2\x94\x80q"}, {3, 0}},
        {"SGR styles and colours in both forms",
         12,
         2,
         csi + "1;3;4:3;31mA" + csi + "0;38:2::1:2:3;48;5;200mB" + csi + "38;2;9;8;7;58;5;1;9mC" +
             csi + "0;21;91;7mD" + csi + "0;48;5;353mE",
         {"ABCDE"},
         {5, 0},
         {{0, 0,
           [](const RenderCell& c) {
               // In 4:3 the colon ties the 3 to the underline, giving the curly style, stored as
               // 2. With a semicolon the 3 would be a separate italic code.
               return c.bold && c.italic && c.underlined && c.underline == 2 && fg_index(c, 1);
           },
           "bold italic curly red"},
          {0, 1,
           [](const RenderCell& c) {
               // The leading 0 drops the bold left from A. In 38:2::1:2:3 the empty field is the
               // colour space, so red, green and blue are 1, 2 and 3. The semicolon form 48;5;200
               // follows in the same sequence and must still be read as a background.
               return !c.bold && c.style_fg.kind == 2 && c.fg == Rgb{1, 2, 3} &&
                      c.style_bg.kind == 1 && c.style_bg.value[0] == 200;
           },
           "colon truecolour, 256 background"},
          {0, 2,
           [](const RenderCell& c) {
               // The sequence goes on with 58;5;1;9. The underline colour takes 5 and 1 as its
               // arguments, and strikethrough shows that the 9 after them is still read as an
               // attribute of its own.
               return c.fg == Rgb{9, 8, 7} && c.strikethrough;
           },
           "semicolon truecolour"},
          {0, 3,
           [](const RenderCell& c) { return c.underline == 1 && fg_index(c, 9) && c.inverse; },
           "double underline, bright red, inverse"},
          {0, 4, [](const RenderCell& c) { return c.style_bg.kind == 0 && !c.bg; },
           "out-of-range index ignored"}}},
        {"erase takes the current background",
         4,
         2,
         csi + "44m" + csi + "2J" + csi + "0m",
         {},
         {0, 0},
         {{1, 3,
           [](const RenderCell& c) { return c.style_bg.kind == 1 && c.style_bg.value[0] == 4; },
           "blue erase"}}},
        {"save and restore cursor with its pen",
         10,
         3,
         csi + "2;2H" + csi + "1m" + esc + "7" + csi + "0m" + csi + "3;5Hx" + esc + "8y",
         {"", " y", "    x"},
         {2, 1},
         {{1, 1, [](const RenderCell& c) { return c.bold; }, "bold restored"}}},
        {"the alternate screen keeps the primary's content",
         10,
         3,
         "primary" + csi + "?1049h" + "alt" + csi + "?1049l" + "!",
         {"primary!"},
         {8, 0}},
        {"alternate screen content while it is shown",
         10,
         3,
         "primary" + csi + "?1049h" + csi + "Halt",
         {"alt"},
         {3, 0}},
        {"repeat the last character", 10, 2, "ab" + csi + "3b", {"abbbb"}, {5, 0}},
        {"repeat after combining marks repeats the base characters",
         12,
         2,
         "\xc3\xa9"
         "e\xcc\x81" +
             csi + "2b\r\n\xe4\xbd\xa0\xcc\x81" + csi + "b",
         {"\xc3\xa9"
          "e\xcc\x81"
          "ee",
          "\xe4\xbd\xa0\xcc\x81\xe4\xbd\xa0"},
         {4, 1}},
        {"screen alignment fills with E", 3, 2, "xy" + esc + "#8", {"EEE", "EEE"}, {0, 0}},
        {"insert mode shifts the line",
         10,
         2,
         "abc" + csi + "1;2H" + csi + "4hXY" + csi + "4lZ",
         {"aXYZc"},
         {4, 0}},
        {"cancel aborts a sequence",
         10,
         2,
         csi +
             "3\x18"
             "A" +
             csi + "C!",
         {"A !"},
         {3, 0}},
        {"next line and index",
         10,
         3,
         "ab" + esc + "Ecd" + esc + "De",
         {"ab", "cd", "  e"},
         {3, 2}},
        {"backspace stops at the left edge", 10, 2, "ab\b\b\bX", {"Xb"}, {1, 0}},
        {"line feed with new-line mode returns the carriage",
         10,
         3,
         csi + "20hab\ncd",
         {"ab", "cd"},
         {2, 1}},
        {"strings do not print",
         10,
         2,
         "a" + esc + "]0;title\x07" + "b" + esc + "P$qm" + esc + "\\c" + esc + "_Gx" + esc + "\\d" +
             esc + "^pm" + esc + "\\e",
         {"abcde"},
         {5, 0}},
        {"selective erase leaves protected cells",
         10,
         2,
         "ab" + csi + "1\"qcd" + csi + "0\"qef" + csi + "?2J" + csi + "2;1Hxy" + csi + "1;1H" +
             csi + "?K",
         {"  cd", "xy"},
         {0, 0}},
        {"the alternate screen of 1047 is cleared on leaving",
         10,
         2,
         csi + "?1047hone" + csi + "?1047l" + csi + "?47h" + csi + "H" + "x",
         {"x"},
         {1, 0}},
        {"mode 47 shares the cursor with the primary screen",
         10,
         6,
         "A" + csi + "?47h" + csi + "5;5H" + csi + "?47l" + "B",
         {"A", "", "", "", "    B"},
         {5, 4}},
        {"mode 1047 shares the pen with the primary screen",
         10,
         2,
         csi + "?1047h" + csi + "31m" + csi + "?1047l" + "X",
         {"X"},
         {1, 0},
         {{0, 0, [](const RenderCell& c) { return fg_index(c, 1); }, "red"}}},
        {"mode 1048 restores the cursor across a screen switch",
         10,
         4,
         "ab" + csi + "?1048h" + csi + "?47h" + csi + "3;3H" + csi + "?47l" + csi + "?1048l" + "c",
         {"abc"},
         {3, 0}},
        {"SCOSC and SCORC save and restore the position",
         10,
         3,
         csi + "2;4H" + csi + "s" + csi + "3;1Hz" + csi + "uy",
         {"", "   y", "z"},
         {4, 1}},
        {"soft reset returns the pen and origin mode",
         10,
         3,
         csi + "2;3r" + csi + "?6h" + csi + "1m" + csi + "!p" + csi + "3;1Hq",
         {"", "", "q"},
         {1, 2},
         {{2, 0, [](const RenderCell& c) { return !c.bold; }, "pen reset"}}},
        {"parameters past the cap are dropped",
         10,
         2,
         [&] {
             // The lambda is called on the spot while the table is being built, so capturing csi
             // by reference is fine. It is there because the input needs a loop.
             std::string many = csi;
             for (int i = 0; i < 32; ++i) {
                 // Each zero only resets the pen, so the 32 fillers change nothing visible. The 1
                 // added after them is the 33rd parameter: were it kept, A would be bold.
                 many += "0;";
             }
             // The second sequence tests huge numbers. From column 1 the move right stops at
             // column 9, so b lands there after eight blanks. The cursor stays at 9 with a wrap
             // pending.
             return many + "1mA" + csi + "65535;99999999Cb";
         }(),
         {"A        b"},
         {10 - 1, 0},
         {{0, 0, [](const RenderCell& c) { return !c.bold; }, "33rd parameter ignored"}}},
        {"cursor next and previous line",
         10,
         4,
         "abc" + csi + "2E" + "x" + csi + "F" + "y",
         {"abc", "y", "x"},
         {1, 1}},
        {"column and row absolute",
         10,
         4,
         csi + "3d" + csi + "4G" + "x" + csi + "2`" + "y",
         {"", "", " y x"},
         {2, 2}},
        {"reverse index clears a pending wrap",
         20,
         3,
         csi + "2;1H" + repeated("x", 20) + esc + "My",
         {repeated(" ", 19) + "y", repeated("x", 20)},
         {19, 0}},
        {"scroll margins set on the primary screen hold on the alternate one",
         10,
         5,
         csi + "2;3r" + csi + "?1049h" + csi + "Ha\r\nb\r\nc\r\nd" + csi + "3;1H" + csi + "A" +
             esc + "M",
         {"a", "", "c"},
         {0, 1}},
        {"scroll margins set on the alternate screen hold on the primary one",
         10,
         5,
         csi + "?1049h" + csi + "2;3r" + csi + "?1049l" + csi + "Ha\r\nb\r\nc\r\nd" + csi + "3;1H" +
             csi + "A" + esc + "M",
         {"a", "", "c"},
         {0, 1}},
        {"a wide character wrapping from the last column leaves what stands there",
         20,
         3,
         csi + "20Gx" + csi + "20G\xe4\xb8\xad",
         {repeated(" ", 19) + "x", "\xe4\xb8\xad"},
         {2, 1},
         {{0, 19, [](const RenderCell& c) { return c.text == "x" && c.wide == 0; }, "x kept"},
          {1, 0, [](const RenderCell& c) { return c.wide == 1; }, "wide on the next row"}}},
        {"a wide character wrapping from the right half of another leaves it whole",
         20,
         3,
         csi + "19G\xe4\xb8\xad" + csi + "20G\xe4\xb8\xad",
         {repeated(" ", 18) + "\xe4\xb8\xad", "\xe4\xb8\xad"},
         {2, 1},
         {{0, 18, [](const RenderCell& c) { return c.text == "\xe4\xb8\xad" && c.wide == 1; },
           "first kept"},
          {0, 19, [](const RenderCell& c) { return c.wide == 2; }, "its tail kept"}}},
        {"restoring the cursor leaves autowrap as it is",
         7,
         2,
         esc + "7" + csi + "?7l" + esc + "8abcdefgh",
         {"abcdefh"},
         {6, 0}},
        {"a tab in the last column keeps the pending wrap",
         7,
         3,
         "abcdefg\ty",
         {"abcdefg", "y"},
         {1, 1}},
        {"a forward tab by count in the last column keeps the pending wrap",
         7,
         3,
         "abcdefg" + csi + "2Iy",
         {"abcdefg", "y"},
         {1, 1}},
        {"line position relative passes the bottom margin",
         6,
         5,
         csi + "2;4r" + csi + "4;1H" + csi + "ex",
         {"", "", "", "", "x"},
         {1, 4}},
        {"tab stops cleared on the alternate screen stay cleared on the primary one",
         20,
         3,
         csi + "?1049h" + csi + "3g" + csi + "?1049l\tx",
         {repeated(" ", 19) + "x"},
         {19, 0}},
        {"tab stops cleared on the primary screen stay cleared on the alternate one",
         20,
         3,
         csi + "3g" + csi + "?1049h\tx",
         {repeated(" ", 19) + "x"},
         {19, 0}},
        {"resetting autowrap keeps a pending wrap for when it is set again",
         3,
         3,
         "abc" + csi + "?7l" + csi + "?7hd",
         {"abc", "d"},
         {1, 1}},
        {"with autowrap reset, a pending wrap writes over the last column",
         3,
         3,
         "abc" + csi + "?7ld",
         {"abd"},
         {2, 0}},
        {"a combining mark after SGR, DECSC or BEL still joins the character before it",
         10,
         2,
         "a" + csi + "1m\xcc\x81" + "b" + esc + "7\xcc\x88" + "c\x07\xcc\xa3",
         {"a\xcc\x81"
          "b\xcc\x88"
          "c\xcc\xa3"},
         {3, 0},
         {{0, 0, [](const RenderCell& c) { return c.text == "a\xcc\x81" && !c.bold; }, "a"},
          {0, 1, [](const RenderCell& c) { return c.text == "b\xcc\x88" && c.bold; }, "b"},
          {0, 2, [](const RenderCell& c) { return c.text == "c\xcc\xa3"; }, "c"}}},
        {"inserting on the right half of a wide character clears the whole character",
         8,
         2,
         "a\xe4\xb8\xadz" + csi + "3G" + csi + "@" + csi + "2Gxy" + csi + "4Gw",
         {"axywz"},
         {4, 0}},
        {"character position relative passes the right margin",
         8,
         2,
         csi + "?69h" + csi + "2;4s" + csi + "1;3H" + csi + "3ax",
         {"     x"},
         {6, 0}},
    };
    // LF, VT, FF and IND in the last column: the next character goes below the last one written.
    const std::pair<const char*, const char*> line_feeds[] = {
        {"LF clears a pending wrap", "\n"},
        {"VT clears a pending wrap", "\x0b"},
        {"FF clears a pending wrap", "\x0c"},
        {"IND clears a pending wrap", "\x1b"
                                      "D"},
    };
    // The four controls share one expected result, so only the name and the bytes differ. The
    // names are literals, so the pointers stored in the cases stay valid after the local array is
    // gone.
    for (const auto& [name, control] : line_feeds) {
        // Twenty x fill the top row and leave a wrap pending at column 19. The control moves down
        // to row 1 in the same column, and y must be written there. If the wrap were still
        // pending, y would go on to row 2, column 0.
        cases.push_back({name,
                         20,
                         3,
                         repeated("x", 20) + control + "y",
                         {repeated("x", 20), repeated(" ", 19) + "y"},
                         {19, 1}});
    }
    // Nothing in the result refers to the locals: inputs and rows are strings of their own, and
    // the cell predicates capture nothing.
    return cases;
}

// Compares a terminal that has already received its input with the case; how names the way the
// bytes were fed. It has to return void, because the ASSERT macros below leave the function with a
// plain return.
void check(TestTerminal& t, const GoldenCase& c, const std::string& how) {
    // Adds the case name and the feeding mode to each failure reported until this function
    // returns. Without it, a failure in the loops would not say which entry or split it came from.
    SCOPED_TRACE(std::string(c.name) + " (" + how + ")");
    // EXPECT lets the function go on, so a wrong grid still reports the cursor and the cells as
    // well.
    EXPECT_EQ(t.lines(), c.lines);
    EXPECT_EQ(t.terminal.cursor_position(), c.cursor);
    // Cases without cell checks skip taking a snapshot, which matters because the split test comes
    // here once for each byte offset.
    if (c.cells.empty()) {
        return;
    }
    // Taken once and held for the whole loop, as the predicates receive references into it.
    const RenderSnapshot snapshot = t.snapshot();
    for (const CellCheck& cell : c.cells) {
        // Must stop here rather than go on, since the next lines index by this row. It leaves only
        // this function; the calling test carries on unless it looks for failures itself.
        ASSERT_LT(cell.row, snapshot.lines.size());
        // Checked after the row, because it reads that row's size. A column outside the row then
        // fails the test instead of reading past its end.
        ASSERT_LT(cell.col, snapshot.lines[cell.row].size());
        EXPECT_TRUE(cell.holds(snapshot.lines[cell.row][cell.col])) << cell.what;
    }
}

// Feeds each input in a single write. It does not stop at a failing case, so one run lists all the
// entries that are wrong.
TEST(Golden, WholeInput) {
    for (const GoldenCase& c : golden_cases()) {
        TestTerminal t(c.cols, c.rows);
        t.write(c.input);
        check(t, c, "whole");
    }
}

// Repeats each case with its input cut in two, so that escape sequences, parameters and UTF-8
// characters get broken at each possible place. For a three-byte character, splits after its first
// and second byte leave the decoder waiting for the rest, and the result must be the same as for
// the whole input.
TEST(Golden, SplitAtEveryOffset) {
    for (const GoldenCase& c : golden_cases()) {
        // Starting at 1 and stopping before the size keeps both pieces non-empty: the 12 bytes of
        // "hello\r\nworld" give 11 runs. An input of one byte or none gives no run, and as nothing
        // is subtracted from the unsigned size, it cannot wrap round.
        for (std::size_t split = 1; split < c.input.size(); ++split) {
            // Made inside the inner loop, as the previous split has already drawn on its own
            // terminal and may have changed its modes.
            TestTerminal t(c.cols, c.rows);
            // Cutting a view copies no bytes. Both pieces point into the case's input, which
            // outlives the two writes.
            t.write(std::string_view(c.input).substr(0, split));
            t.write(std::string_view(c.input).substr(split));
            // The offset goes into the trace, so a failure can be reproduced by cutting the input
            // at that byte.
            check(t, c, "split at " + std::to_string(split));
            // True after any failed EXPECT or ASSERT in this test, including those inside check,
            // whose early return is not visible here. The return ends the whole test, so later
            // cases are not tried. The leading :: picks GoogleTest's global namespace, whatever
            // nested namespace shares the name.
            if (::testing::Test::HasFailure()) {
                return; // one failing split says enough
            }
        }
    }
}

} // namespace
} // namespace korvan::vt
